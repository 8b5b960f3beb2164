// The fake system of the run's tests: scripted frames that a fake kernel puts
// in the receive ring (or hands to the plain receive), sent frames and printed
// text out.
#include "tests/run/fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace runtest {

// All the state of the fake kernel sits here because the entries of fakeSys capture nothing and
// can reach only globals. Tests set its fields, runWith hands over the script, and the system
// calls then consume that script through fake.next, moving fake.nowUs forward as they go. With the
// ring mapped, frames arrive from clock readings (whileLooking) and from poll (waitInRing);
// without it, the receive call takes them straight from the script. A field left over from one
// test would change the next, so RunTest::SetUp replaces the whole object.
Fake fake;

bool ringMode()
{
    return fake.ring.mapped && !fake.ring.unmapped;
}

// Sets errno itself, so a caller only has to return its failure value. Once fakeFd is closed it
// counts as bad too, which makes any later use of the socket fail with EBADF.
bool badFd(int fd)
{
    if (fd == fakeFd && !fake.closed)
        return false;
    errno = EBADF;
    return true;
}

int fail(int err)
{
    errno = err;
    return -1;
}

// The realtime clock's reading, in nanoseconds, of a moment on the
// monotonic clock, as the fake's realtime clock stands now.
long long realNsAt(long long us)
{
    // The product stays in range: the offset of 1766000000000000 us becomes about 1.8e18 ns, and a
    // long long holds about 9.2e18. With no step, 5000000 us gives 1766000005000000000 ns.
    return (us + realOffsetUs + fake.realStepUs) * 1000;
}

// Puts the next arrival of the script in the ring, with the stamp that the
// socket's settings give it.
void deliver(bool inPoll)
{
    // Takes the entry without checking its kind or the script's end; the callers make sure that it
    // is a frame.
    const Arrival& a = fake.script[fake.next++];
    fake.realStepUs += a.realStepFirstUs;
    fake::StampKind kind = fake::StampKind::none;
    long long stampNs = 0;
    // A slot gets one stamp, and the NIC's goes before the kernel's. Once PACKET_TIMESTAMP has
    // been refused, a frame with only a NIC stamp arrives with none.
    if (a.nicNs != 0 && !fake.ringKernelStampsOnly) {
        kind = fake::StampKind::nic;
        stampNs = a.nicNs;
    } else if (a.stamped) {
        kind = fake::StampKind::kernel;
        // The stamp follows the arrival time, not the clock's present reading, so a frame that is
        // read late still shows when it came.
        stampNs = realNsAt(a.atUs);
    }
    // The lateness counts only when the frame ends a poll. An arrival at 5000100 with lateUs 3
    // puts the clock at 5000103 after a poll, but at 5000100 after a look. The maximum keeps the
    // clock from running backwards when the arrival is already past.
    fake.nowUs = std::max(fake.nowUs, a.atUs + (inPoll ? a.lateUs : 0));
    fake::fillSlot(&fake.ring, a.bytes.data(), static_cast<int>(a.bytes.size()), static_cast<int>(a.bytes.size()), kind,
                   stampNs, realNsAt(fake.nowUs));
    // Added after the slot is filled, so this frame keeps the old realtime and only later readings
    // and stamps see the step.
    fake.realStepUs += a.realStepUs;
    if (a.stopOnReturn)
        ::raise(SIGINT);
}

// Whether the next frame has come by now, as the kernel sees it.
bool due()
{
    if (fake.next >= fake.script.size())
        return false;
    const Arrival& a = fake.script[fake.next];
    // A frame with afterBlockUs set is never due, whatever its atUs says, since it may come only
    // once the program waits in poll.
    return !a.stop && !a.silence && a.waitErr == 0 && a.afterBlockUs < 0 && a.atUs <= fake.nowUs;
}

bool frameNext()
{
    if (fake.next >= fake.script.size())
        return false;
    const Arrival& a = fake.script[fake.next];
    // Unlike due(), this ignores the clock and afterBlockUs: it tells only that the next entry is
    // a frame, not a stop, a silence or a failing wait.
    return !a.stop && !a.silence && a.waitErr == 0;
}

// Delivers the next frame and those queued behind it; records how the
// program came to take them.
void deliverGroup(bool inPoll)
{
    // Two or more clock readings since the last group count as having looked before blocking. A
    // single reading still gives 'b'.
    fake.blocked += !inPoll ? 'p' : fake.lookReads >= 2 ? 'w' : 'b';
    fake.lookReads = 0;
    // A late first frame can bring others with it. If it came at 100 with lateUs 50, the poll
    // leaves the clock at 150, and an unqueued frame of 120 is then due and goes into the ring as
    // well.
    deliver(inPoll);
    // The kernel puts every frame in the ring as it comes: those queued
    // behind this one, and any others that came by now.
    while (frameNext() && (fake.script[fake.next].queued || due()))
        deliver(inPoll);
}

// A reading of the monotonic clock while the program holds no slot, after
// the first frame left: the program looks at the ring. Time moves on
// towards the next frame, which the kernel then puts in the ring; or a
// stop comes, as the script says.
void whileLooking()
{
    // Without these conditions the clock readings made during start-up, or while a frame is being
    // handled, would use up the script.
    if (!ringMode() || fake.calls.find('s') == std::string::npos || !fake::allKernels(fake.ring))
        return;
    ++fake.lookReads;
    // A frame that is already due goes in without moving the clock or counting as an empty look.
    if (due()) {
        deliverGroup(false);
        return;
    }
    const Arrival* a = fake.next < fake.script.size() ? &fake.script[fake.next] : nullptr;
    // A stop marked stopWhileBlocked stays in the script for waitInRing to take; until then the
    // looks just let time pass.
    if (a != nullptr && a->stop && !a->stopWhileBlocked) {
        ++fake.next;
        fake.stoppedBlocking = false;
        ::raise(SIGINT);
        return;
    }
    ++fake.polls;
    // The pointer is not null where it is read, because frameNext() is true only while the script
    // has an entry left.
    const bool coming = frameNext() && a->afterBlockUs < 0;
    // The step is cut short at the arrival, so the look finds the frame at its exact time. With
    // the clock at 5000000 and a frame at 5000010, the first reading moves to 5000007 and the
    // second to 5000010, where the frame is delivered.
    fake.nowUs = coming ? std::min(fake.nowUs + fakePollUs, a->atUs) : fake.nowUs + fakePollUs;
    if (due())
        deliverGroup(false);
}

// What a blocking wait for the next arrival meets first, where the test
// asks for waits to be honoured: the process halted (SIGSTOP), a signal
// that cuts it, the wait's limit, or the frame.
enum class Waited { frame, interrupted, timedOut };

Waited waitFor(const Arrival* a)
{
    // Without honourWaits the wait succeeds at once, however far off the arrival is, and taking
    // the frame moves the clock to it.
    if (!fake.honourWaits)
        return Waited::frame;
    // A halt goes before everything else, even a frame that is already there. Each entry serves
    // one wait, and one whose time has passed still interrupts but leaves the clock alone.
    if (!fake.haltedUntilUs.empty()) {
        fake.nowUs = std::max(fake.nowUs, fake.haltedUntilUs.front());
        fake.haltedUntilUs.erase(fake.haltedUntilUs.begin());
        return Waited::interrupted;
    }
    // The end of the script and a failing wait are also reported as a frame, because the receive
    // call deals with both after this returns.
    if (a == nullptr || a->waitErr != 0 || a->atUs <= fake.nowUs)
        return Waited::frame;
    const long long limit = fake.nowUs + fake.waitUs;
    // With no cut left, a value just past the limit makes the test below fail without a special
    // case.
    const long long cut = fake.cutsAtUs.empty() ? limit + 1 : fake.cutsAtUs.front();
    // A cut must come before the frame, but may fall right on the limit. With the clock at 100, a
    // limit of 50 and a frame at 200, a cut at 150 interrupts at 150 and is used up; a cut at 160
    // gives a timeout at 150 and stays for the next wait.
    if (cut < a->atUs && cut <= limit) {
        fake.nowUs = std::max(fake.nowUs, cut);
        fake.cutsAtUs.erase(fake.cutsAtUs.begin());
        return Waited::interrupted;
    }
    // A frame that comes exactly at the limit is still received.
    if (limit < a->atUs) {
        fake.nowUs = limit;
        return Waited::timedOut;
    }
    return Waited::frame;
}

// The program waits in poll() for a frame, for up to timeoutMs.
int waitInRing(pollfd* fd, int timeoutMs)
{
    fake.pollMs.push_back(timeoutMs);
    // Kept in microseconds for waitFor and for a scripted silence, so a poll of 1000 ms becomes
    // 1000000.
    fake.waitUs = timeoutMs * 1000ll;
    fake.calls += 'r';
    const Arrival* a = fake.next < fake.script.size() ? &fake.script[fake.next] : nullptr;
    if (a == nullptr) {
        // Past the script the run waits for ever; the test ends it with a stop.
        ::raise(SIGINT);
        return fail(EINTR);
    }
    if (a->stop) {
        ++fake.next;
        fake.stoppedBlocking = true;
        ::raise(SIGINT);
        return fail(EINTR);
    }
    if (a->silence) {
        ++fake.next;
        fake.nowUs += fake.waitUs;
        return 0;
    }
    // EINTR is an error of poll itself. Any other waitErr belongs to the socket: poll succeeds
    // with POLLERR, and the program has to fetch the error through SO_ERROR.
    if (a->waitErr == EINTR) {
        ++fake.next;
        return fail(EINTR);
    }
    if (a->waitErr != 0) {
        fake.sockErr = a->waitErr;
        ++fake.next;
        fd->revents = POLLERR;
        return 1;
    }
    // The arrival time is fixed only now, from the moment the wait begins: with the clock at
    // 5000100 and afterBlockUs 5 it is 5000105. If the wait is cut short, the next one counts
    // afresh.
    if (a->afterBlockUs >= 0)
        fake.script[fake.next].atUs = fake.nowUs + a->afterBlockUs;
    switch (waitFor(a)) {
    case Waited::interrupted:
        return fail(EINTR);
    case Waited::timedOut:
        return 0;
    case Waited::frame:
        break;
    }
    // Recorded before the delivery moves the clock, so it holds the start of the wait. Waits that
    // end without a frame leave no entry.
    fake.blockedAtUs.push_back(fake.nowUs);
    deliverGroup(true);
    fd->revents = POLLIN;
    return 1;
}

// The entries are matched to the members of fpga::Sys by position, so their order has to follow
// that declaration.
const fpga::Sys fakeSys = {
    [](int domain, int type, int protocol) {
        if (domain == AF_NETLINK)
            return routeFd;
        // The start-up before the open takes a while.
        fake.nowUs = std::max(fake.nowUs, startUs);
        EXPECT_EQ(domain, AF_PACKET);
        EXPECT_EQ(type, SOCK_RAW);
        // A packet socket opened with protocol 0 receives nothing until the bind names a protocol,
        // so no frame of another interface can slip in before it.
        EXPECT_EQ(protocol, 0);
        return fake.failStep == fpga::openSocket ? fail(fake.failErr) : fakeFd;
    },
    [](int fd, unsigned long request, void* arg) {
        if (fd == routeFd)
            return 0;
        if (badFd(fd))
            return -1;
        EXPECT_EQ(request, static_cast<unsigned long>(SIOCGIFINDEX));
        auto* req = static_cast<ifreq*>(arg);
        EXPECT_STREQ(req->ifr_name, "eth0");
        if (fake.failStep == fpga::openIndex)
            return fail(fake.failErr);
        req->ifr_ifindex = fakeIndex;
        return 0;
    },
    [](int fd, const sockaddr* addr, socklen_t len) {
        if (badFd(fd))
            return -1;
        EXPECT_EQ(len, sizeof(sockaddr_ll));
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(addr);
        EXPECT_EQ(ll->sll_family, AF_PACKET);
        EXPECT_EQ(ll->sll_protocol, htons(ETH_P_ALL));
        EXPECT_EQ(ll->sll_ifindex, fakeIndex);
        return fake.failStep == fpga::openBind ? fail(fake.failErr) : 0;
    },
    [](int fd, int level, int name, const void* value, socklen_t len) {
        if (badFd(fd))
            return -1;
        if (level == SOL_PACKET && name == PACKET_VERSION) {
            if (fake.refuseRing)
                return fail(ENOPROTOOPT);
            if (fake.failStep == fpga::openRingVersion)
                return fail(fake.failErr);
            // askRing returns an error number rather than setting errno, so it is turned into the
            // usual -1 here.
            const int err = fake::askRing(&fake.ring, name, value, len);
            return err != 0 ? fail(err) : 0;
        }
        if (level == SOL_PACKET && name == PACKET_RX_RING) {
            // A request for zero blocks gives the ring back. It is let through even when the
            // ring's set-up is scripted to fail, so only the asking is refused.
            if (fake.failStep == fpga::openRing && static_cast<const tpacket_req*>(value)->tp_block_nr != 0)
                return fail(fake.failErr);
            const int err = fake::askRing(&fake.ring, name, value, len);
            return err != 0 ? fail(err) : 0;
        }
        if (level == SOL_PACKET && name == PACKET_TIMESTAMP) {
            EXPECT_TRUE(ringMode());
            EXPECT_EQ(*static_cast<const int*>(value), SOF_TIMESTAMPING_RAW_HARDWARE);
            if (fake.failStep == fpga::openRingStamps) {
                // Noted before the refusal is returned, since deliver() reads it to leave out the
                // NIC's stamps.
                fake.ringKernelStampsOnly = true;
                return fail(fake.failErr);
            }
            return 0;
        }
        if (level == SOL_PACKET) {
            // The host's fixed address, on eth0, for as long as the socket lives.
            EXPECT_EQ(name, PACKET_ADD_MEMBERSHIP);
            EXPECT_EQ(len, sizeof(packet_mreq));
            const auto* member = static_cast<const packet_mreq*>(value);
            EXPECT_EQ(member->mr_ifindex, fakeIndex);
            EXPECT_EQ(member->mr_type, PACKET_MR_UNICAST);
            EXPECT_EQ(member->mr_alen, 6);
            const unsigned char host[6] = {0, 0, 0, 0, 0, 2};
            EXPECT_EQ(std::memcmp(member->mr_address, host, sizeof host), 0);
            // Set even when the request is then refused: it marks that the call was made, which
            // the capability call uses to check the order.
            fake.member = true;
            return fake.failStep == fpga::openMember ? fail(fake.failErr) : 0;
        }
        EXPECT_EQ(level, SOL_SOCKET);
        if (name == SO_RCVTIMEO) {
            const auto* after = static_cast<const timeval*>(value);
            const long long us = after->tv_sec * 1000000ll + after->tv_usec;
            // A zero timeout would mean waiting for ever, so the limit has to be above zero, and
            // at most one second.
            EXPECT_GT(us, 0);
            EXPECT_LE(us, 1000000);
            if (fake.failStep == silenceStep)
                return fail(fake.failErr);
            fake.waitUs = us;
            return 0;
        }
        // Read as an int only after SO_RCVTIMEO has been dealt with, because that option passes a
        // timeval.
        const int size = *static_cast<const int*>(value);
        if (name == SO_TIMESTAMPING) {
            EXPECT_EQ(size, SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE |
                                SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
            // openKernelStamps refuses this option as well as SO_TIMESTAMPNS, so neither kind of
            // stamp is granted. openStamps refuses only this one and leaves the kernel's stamps to
            // be had.
            const bool refused = fake.failStep == fpga::openStamps || fake.failStep == fpga::openKernelStamps;
            return refused ? fail(fake.failErr) : 0;
        }
        if (name == SO_TIMESTAMPNS) {
            EXPECT_EQ(size, 1);
            if (fake.failStep == fpga::openKernelStamps)
                return fail(fake.failErr);
            fake.kernelStampsOnly = true;
            return 0;
        }
        if (name == SO_RCVBUF) {
            EXPECT_EQ(size, 4000);
            return fake.failStep == fpga::openRcvbuf ? fail(fake.failErr) : 0;
        }
        EXPECT_EQ(name, SO_SNDBUF);
        EXPECT_EQ(size, 15000);
        return fake.failStep == fpga::openSndbuf ? fail(fake.failErr) : 0;
    },
    [](int fd) {
        // The closed descriptor is remembered so that the open of /dev/null can hand back the same
        // number.
        if (fd == fake.readOnlyStd && !fake.reopened) {
            fake.closedStd = fd;
            return 0;
        }
        if (fd == routeFd)
            return 0;
        if (badFd(fd))
            return -1;
        fake.closed = true;
        ++fake.closes;
        return 0;
    },
    [](int fd, const void* buf, size_t len, int) -> ssize_t {
        if (badFd(fd))
            return -1;
        // Counted before the send can fail, so a failed first send also lets whileLooking start
        // moving the script.
        fake.calls += 's';
        if (static_cast<int>(fake.sent.size()) == fake.stopAtSend)
            ::raise(SIGINT);
        if (fake.failSend)
            return fail(ENOBUFS);
        const auto* bytes = static_cast<const unsigned char*>(buf);
        // The bytes are copied, so the program may reuse its buffer without changing what the test
        // sees. A stop raised just above does not keep the frame from being recorded.
        fake.sent.emplace_back(bytes, bytes + len);
        return static_cast<ssize_t>(len);
    },
    [](int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout) -> int {
        if (badFd(fd))
            return -1;
        EXPECT_FALSE(ringMode()) << "a receive call beside the ring";
        EXPECT_TRUE(flags == MSG_DONTWAIT || flags == MSG_WAITFORONE) << flags;
        EXPECT_EQ(timeout, nullptr);
        const bool blocking = flags == MSG_WAITFORONE;
        const Arrival* a = fake.next < fake.script.size() ? &fake.script[fake.next] : nullptr;
        if (a != nullptr && a->stop && (blocking || !a->stopWhileBlocked)) {
            ++fake.next;
            fake.stoppedBlocking = blocking;
            ::raise(SIGINT);
            // A blocking receive comes back with EINTR; a look found nothing.
            return fail(blocking ? EINTR : EAGAIN);
        }
        // A look that finds nothing yet: time moves on towards the next frame.
        if (!blocking && a != nullptr && a->waitErr == 0 && (a->stop || a->silence || a->atUs > fake.nowUs)) {
            ++fake.polls;
            fake.lookedEmpty = true;
            // As with the ring, the step ends at the arrival at the latest. A stop or a silence
            // has no arrival to aim for, so the full step is taken.
            fake.nowUs = a->stop || a->silence ? fake.nowUs + fakePollUs : std::min(fake.nowUs + fakePollUs, a->atUs);
            return fail(EAGAIN);
        }
        if (blocking && a != nullptr && a->silence) {
            ++fake.next;
            fake.nowUs += 1000000;
            return fail(EAGAIN);
        }
        if (blocking) {
            switch (waitFor(a)) {
            case Waited::interrupted:
                return fail(EINTR);
            case Waited::timedOut:
                // A receive whose time limit passes fails with EAGAIN, where poll returns 0 for
                // the same event.
                return fail(EAGAIN);
            case Waited::frame:
                break;
            }
        }
        if (blocking)
            fake.blockedAtUs.push_back(fake.nowUs);
        fake.calls += 'r';
        // lookedEmpty holds whether a look came back empty since the last receive that got this
        // far, which separates 'w' from 'b'.
        fake.blocked += !blocking ? 'p' : fake.lookedEmpty ? 'w' : 'b';
        fake.lookedEmpty = false;
        fake.limits.push_back(n);
        // Past the script the run waits for ever; the test ends it with a stop.
        if (fake.next == fake.script.size()) {
            ::raise(SIGINT);
            return fail(EINTR);
        }
        if (fake.script[fake.next].waitErr != 0)
            return fail(fake.script[fake.next++].waitErr);
        unsigned int taken = 0;
        bool stop = false;
        do {
            const Arrival& a = fake.script[fake.next++];
            msghdr* msg = &msgs[taken].msg_hdr;
            // A frame longer than the buffer is cut, and msg_len then gives the length copied
            // rather than the frame's own.
            const size_t len = std::min(msg->msg_iov[0].iov_len, a.bytes.size());
            std::memcpy(msg->msg_iov[0].iov_base, a.bytes.data(), len);
            msgs[taken].msg_len = static_cast<unsigned int>(len);
            fake.nowUs = std::max(fake.nowUs, a.atUs + a.lateUs);
            fake.realStepUs += a.realStepFirstUs;
            const long long real = a.atUs + realOffsetUs + fake.realStepUs;
            // Microseconds are split into seconds and nanoseconds: 1766000005000123 gives
            // 1766000005 s and 123000 ns.
            const timespec kernel = {real / 1000000, real % 1000000 * 1000};
            const timespec nic = {a.nicNs / 1000000000, a.nicNs % 1000000000};
            fake.realStepUs += a.realStepUs;
            // Only remembered here, so the signal comes after the whole group is taken and not
            // between two queued frames.
            stop = stop || a.stopOnReturn;
            cmsghdr* c = CMSG_FIRSTHDR(msg);
            if (!a.stamped && a.nicNs == 0) {
                // A length of zero tells the program that no control message came with the frame.
                msg->msg_controllen = 0;
            } else if (fake.kernelStampsOnly) {
                EXPECT_GE(msg->msg_controllen, CMSG_SPACE(sizeof(timespec)));
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_TIMESTAMPNS;
                c->cmsg_len = CMSG_LEN(sizeof(timespec));
                std::memcpy(CMSG_DATA(c), &kernel, sizeof kernel);
                msg->msg_controllen = CMSG_SPACE(sizeof(timespec));
            } else {
                // The kernel's stamp first, the NIC's raw one last, each 0 where there is none.
                EXPECT_GE(msg->msg_controllen, CMSG_SPACE(sizeof(scm_timestamping)));
                scm_timestamping stamps{};
                if (a.stamped)
                    stamps.ts[0] = kernel;
                stamps.ts[2] = nic;
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_TIMESTAMPING;
                c->cmsg_len = CMSG_LEN(sizeof stamps);
                std::memcpy(CMSG_DATA(c), &stamps, sizeof stamps);
                msg->msg_controllen = CMSG_SPACE(sizeof stamps);
            }
            ++taken;
        } while (taken < n && fake.next < fake.script.size() && fake.script[fake.next].queued);
        if (stop)
            ::raise(SIGINT);
        return static_cast<int>(taken);
    },
    [](pollfd* fds, nfds_t n, int timeoutMs) {
        EXPECT_EQ(n, 1u);
        // The requested event tells the two uses apart: POLLIN is the wait for a frame in the
        // ring, while a wait to send is answered as ready at once and takes no time.
        if (fds[0].events == POLLIN) {
            EXPECT_TRUE(ringMode());
            EXPECT_EQ(fds[0].fd, fakeFd);
            EXPECT_GT(timeoutMs, 0);
            return waitInRing(fds, timeoutMs);
        }
        EXPECT_EQ(fds[0].events, POLLOUT);
        fds[0].revents = POLLOUT;
        return 1;
    },
    [](clockid_t clock, timespec* now) {
        if (fake.failClock)
            return fail(EINVAL);
        // Runs before the time is read, so this reading already includes the step and any frame it
        // brought. Realtime readings leave the script alone.
        if (clock == CLOCK_MONOTONIC)
            whileLooking();
        const long long us = clock == CLOCK_REALTIME ? fake.nowUs + realOffsetUs + fake.realStepUs : fake.nowUs;
        EXPECT_TRUE(clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC);
        now->tv_sec = us / 1000000;
        now->tv_nsec = us % 1000000 * 1000;
        return 0;
    },
    [](int sig, const struct sigaction* act, struct sigaction* old) {
        // The handlers are really installed, so each raise() in these fakes runs the program's own
        // handler before the faked call returns.
        return fake.failSignals ? fail(EINVAL) : ::sigaction(sig, act, old);
    },
    [](int fd, const void* buf, size_t len) -> ssize_t {
        EXPECT_EQ(fd, STDOUT_FILENO);
        fake.calls += 'w';
        ++fake.writes;
        if (fake.failWrite)
            return fail(ENOSPC);
        if (fake.writes == fake.stopAtWrite) {
            // The stop comes while this write waits for room: it has taken
            // `partly` bytes by then, or nothing.
            ::raise(SIGINT);
            if (fake.partly == 0)
                return fail(EINTR);
            // A short count is returned, as a real write does when a signal comes after some bytes
            // were taken; the program has to write the rest itself.
            return ::write(fd, buf, std::min(len, fake.partly));
        }
        if (fake.blockFrom != 0 && fake.writes >= fake.blockFrom) {
            // Output that never drains: each tick cuts the blocked write short.
            fake.nowUs += proc::stopTickMs * 1000;
            return fail(EINTR);
        }
        return ::write(fd, buf, len);
    },
    [](int fd, int cmd) {
        EXPECT_EQ(cmd, F_GETFL);
        EXPECT_TRUE(fd >= 0 && fd <= 2);
        if (fd == fake.closedStd && fake.opened == -1)
            return fail(EBADF);
        return fd == fake.readOnlyStd && !fake.reopened ? O_RDONLY : O_RDWR;
    },
    [](const char* path, int flags) {
        EXPECT_STREQ(path, "/dev/null");
        EXPECT_EQ(flags, O_RDWR);
        if (fake.failStep == openNull)
            return fail(fake.failErr);
        fake.reopened = fake.closedStd == fake.readOnlyStd;
        // A real open returns the lowest free descriptor; here it is simply the one that was
        // closed, so /dev/null takes its place.
        return fake.opened = fake.closedStd;
    },
    [](int fd, int level, int name, void* value, socklen_t* len) {
        if (badFd(fd))
            return -1;
        if (level == SOL_SOCKET && name == SO_ERROR) {
            EXPECT_TRUE(ringMode());
            *static_cast<int*>(value) = fake.sockErr;
            // Reading SO_ERROR clears the pending error, so a second reading gives 0.
            fake.sockErr = 0;
            return 0;
        }
        EXPECT_EQ(level, SOL_PACKET);
        EXPECT_EQ(name, PACKET_STATISTICS);
        EXPECT_EQ(*len, sizeof(tpacket_stats));
        if (fake.failStats)
            return fail(EOPNOTSUPP);
        // The kernel's count starts again from zero at each reading.
        auto* stats = static_cast<tpacket_stats*>(value);
        stats->tp_packets = 0;
        stats->tp_drops = fake.drops + fake.ring.drops;
        fake.drops = 0;
        fake.ring.drops = 0;
        return 0;
    },
    [](__user_cap_header_struct* header, const __user_cap_data_struct* data) {
        EXPECT_EQ(header->version, static_cast<unsigned>(_LINUX_CAPABILITY_VERSION_3));
        EXPECT_EQ(header->pid, 0);
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
            EXPECT_TRUE(data[i].effective == 0 && data[i].permitted == 0 && data[i].inheritable == 0);
        // After the open: the socket's calls are all made by then.
        fake.capsDroppedAfter = fake.member;
        return fake.failCaps ? fail(EPERM) : 0;
    },
    [](int which, const itimerval* value, itimerval*) {
        EXPECT_EQ(which, ITIMER_REAL);
        // The start needs both the first delay and the interval to be one tick; a zero first delay
        // would disarm the timer instead. Other settings are accepted but set neither flag.
        if (value->it_interval.tv_usec == proc::stopTickMs * 1000 && value->it_value.tv_usec == proc::stopTickMs * 1000)
            fake.tickStarted = true;
        else if (value->it_interval.tv_sec == 0 && value->it_interval.tv_usec == 0 && value->it_value.tv_usec == 0)
            fake.tickStopped = true;
        return 0;
    },
    [](int fd, const void*, size_t len, int, const sockaddr*, socklen_t) -> ssize_t {
        EXPECT_EQ(fd, routeFd);
        return static_cast<ssize_t>(len);
    },
    [](int fd, msghdr* msg, int) -> ssize_t {
        EXPECT_EQ(fd, routeFd);
        // The dump's end, with no route before it.
        const nlmsghdr done = {NLMSG_LENGTH(sizeof(int)), NLMSG_DONE, NLM_F_MULTI, 1, 0};
        // The end message carries an int error code, here 0 for success. With the 16-byte header
        // the message is 20 bytes long, which is also what the call returns.
        const int none = 0;
        auto* data = static_cast<unsigned char*>(msg->msg_iov[0].iov_base);
        std::memcpy(data, &done, sizeof done);
        std::memcpy(data + NLMSG_HDRLEN, &none, sizeof none);
        return done.nlmsg_len;
    },
    [](void* addr, size_t len, int prot, int flags, int fd, off_t offset) -> void* {
        EXPECT_EQ(addr, nullptr);
        EXPECT_EQ(prot, PROT_READ | PROT_WRITE);
        EXPECT_EQ(flags, MAP_SHARED);
        EXPECT_EQ(offset, 0);
        if (badFd(fd))
            return MAP_FAILED;
        if (fake.failStep == fpga::openRingMap) {
            // Set by hand because mmap reports failure with MAP_FAILED, so the -1 of fail() does
            // not fit.
            errno = fake.failErr;
            return MAP_FAILED;
        }
        return fake::mapRing(&fake.ring, len);
    },
    [](void* addr, size_t len) { return fake::unmapRing(&fake.ring, addr, len); },
};

// Builds an Ethernet header to the host's address, then the counter in three bytes, lowest first:
// 74565 (0x012345) is stored as 45 23 01. The rest is fill. The length must be at least 17, since
// the header and counter are written without a check.
std::vector<unsigned char> reply(int counter, unsigned char fill, int len)
{
    std::vector<unsigned char> f(len, fill);
    const unsigned char head[] = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0};
    std::copy(head, head + sizeof head, f.begin());
    f[14] = counter & 0xff;
    f[15] = (counter >> 8) & 0xff;
    f[16] = (counter >> 16) & 0xff;
    return f;
}

std::vector<unsigned char> foreign(int len)
{
    std::vector<unsigned char> f = reply(99, 0, len);
    // Changes the last byte of the source address from 1 to 2, so the frame differs from a board's
    // reply in its sender and not in its layout.
    f[11] = 2;
    return f;
}

// Replaces only the script; the other settings stay as the test made them. fake.next is not
// rewound, so a second run in one test needs a fresh Fake first.
Outcome runWith(std::vector<Arrival> script)
{
    fake.script = std::move(script);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.status = app::exchange(&fakeSys);
    // The handlers must be read before releaseStops() puts the defaults back. One signal not left
    // ignored is enough to make the result false.
    for (const int sig : {SIGINT, SIGTERM, SIGALRM}) {
        struct sigaction now { };
        sigaction(sig, nullptr, &now);
        o.stopsIgnoredAfter = o.stopsIgnoredAfter && now.sa_handler == SIG_IGN;
    }
    releaseStops();
    const std::string out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    // Eight burst lines, the title and eight rows.
    size_t cut = 0;
    for (int line = 0; line < 17 && cut != std::string::npos; ++line)
        cut = out.find('\n', cut) + 1;
    o.startup = out.substr(0, cut);
    o.out = out.substr(cut);
    return o;
}

// The run catches the stop signals of this test process, and leaves them
// ignored.
void releaseStops()
{
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
}

const std::string zeroRecords = [] {
    std::string s = "received:\n";
    for (int i = 0; i < 8; ++i)
        s += "000 00 0" + std::string(36, '0') + "\n";
    return s;
}();

// Adds no line break after the status, so the status text has to bring its own.
std::string answered(const std::string& status, const std::string& records, int len)
{
    return "received data length: " + std::to_string(len) + "\n" + status + records;
}

const std::string summary0 = "the total number of wrong frames is:0\n";
const std::string summary1 = "the total number of wrong frames is:1\n";

Arrival onNic(int counter, long long atUs, long long nicNs, bool stamped)
{
    Arrival a{reply(counter), atUs, 0, 3, stamped};
    a.nicNs = nicNs;
    return a;
}

std::vector<Arrival> paced(std::initializer_list<std::pair<int, long long>> spans)
{
    std::vector<Arrival> script;
    long long at = startUs;
    for (const auto& [count, afterUs] : spans)
        for (int i = 0; i < count; ++i) {
            // Counters run on from 1 across all spans. Spans {2, 20} and {1, onOwn} give arrivals
            // at 5000020 and 5000040, then one with atUs 0 and afterBlockUs 5, whose real time is
            // set when the program waits.
            script.push_back({reply(static_cast<int>(script.size()) + 1), afterUs > 0 ? at += afterUs : 0, 0});
            script.back().afterBlockUs = afterUs > 0 ? -1 : -afterUs;
        }
    return script;
}

// Where the receives from `from` on start looking for good.
size_t looksFrom(const std::string& receives, size_t from)
{
    // The answer is the place after the last receive that was not a look, but never before `from`:
    // "bbwppp" gives 3 from 0, and 5 from 5. When the text ends in another letter, the result is
    // its length, meaning that the looks never settled.
    const size_t last = receives.find_last_not_of('p');
    return last == std::string::npos || last + 1 < from ? from : last + 1;
}
// A reply's text with the usual status, timed `gap` us after the one before.
std::string inOrder(int gap, int counter)
{
    char status[80];
    // The fourth column is the counter's low four bits: counter 17 after a gap of 20 shows 20, 16,
    // 17, 1 and 17.
    std::snprintf(status, sizeof status, "%5d\t%5d\t%5d\t%d\t%5d\n", gap, counter - 1, counter, counter & 0xf, counter);
    return answered(status);
}

}
