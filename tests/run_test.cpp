// The whole run against a fake system: scripted frames in, sent frames and
// printed text out.
#include "app/run.h"
#include "tests/fake/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <sys/mman.h>
#include <net/if.h>
#include <sys/time.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr int fakeFd = 7;
constexpr int fakeIndex = 3;
constexpr long long startUs = 5000000;
constexpr int openNull = 100;  // failStep: opening /dev/null fails
constexpr int silenceStep = 101;  // failStep: the receive's time limit cannot be set

// The monotonic clock's reading of the realtime clock's epoch.
constexpr long long realOffsetUs = 1766000000000000;

struct Arrival {
    std::vector<unsigned char> bytes;
    long long atUs;          // when the kernel queued it
    int waitErr;             // when set, the wait fails with it instead
    long long lateUs = 0;    // how much later the run gets to read it
    bool stamped = false;    // whether it carries the kernel's timestamp
    bool queued = false;     // already queued behind the one before: taken by the same receive
    bool stop = false;       // instead, a stop signal comes while the run waits
    bool stopWhileBlocked = false;  // ... once it has stopped looking and blocks
    bool silence = false;    // instead, the blocking receive's time limit passes
    long long nicNs = 0;     // the NIC's stamp, on its own clock; 0 for none
    long long realStepUs = 0;  // the realtime clock steps by this once the frame is stamped
    bool stopOnReturn = false;  // a stop comes as the receive that takes it returns
    // When set, a board on the program's own processor sends it: it comes
    // this long after the program stops looking and waits, never while it looks.
    long long afterBlockUs = -1;
};

// How far the clock moves while a look without blocking finds nothing.
constexpr long long fakePollUs = 7;

struct Fake {
    int failStep = -1;
    int failErr = 0;
    bool failSend = false;
    bool failWrite = false;
    int closedStd = -1;      // standard descriptor that starts closed
    int opened = -1;         // what open gave /dev/null
    bool failClock = false;
    bool failSignals = false;
    int stopAtSend = -1;     // a stop signal comes while this send (0 = the first frame's) is made
    bool closed = false;
    int closes = 0;
    std::vector<Arrival> script;
    size_t next = 0;
    long long nowUs = startUs - 20000;
    std::vector<std::vector<unsigned char>> sent;
    std::string calls;  // r for each receive, s for each send, w for each write
    // For each receive that took frames: p if a look took them, w if the
    // looks found nothing and a blocking receive took them, b if it
    // blocked without looking.
    std::string blocked;
    bool lookedEmpty = false;
    int polls = 0;      // looks that found nothing
    std::vector<long long> blockedAtUs;  // the clock when each blocking receive began
    bool stoppedBlocking = false;  // whether a scripted stop came during a blocking receive
    bool member = false;  // whether the socket asked for the host's address
    unsigned drops = 0;   // what the kernel dropped since the last reading
    bool failStats = false;
    int readOnlyStd = -1;    // standard descriptor that starts open for reading only
    bool reopened = false;
    bool capsDroppedAfter = false;  // capabilities given up, after the socket was set up
    bool failCaps = false;
    int writes = 0;           // writes made
    int stopAtWrite = 0;      // a stop signal comes during this write (1 = the first)
    size_t partly = 0;        // ... which has taken this much by then
    int blockFrom = 0;        // from this write on, output never drains
    bool tickStarted = false;
    bool tickStopped = false;
    std::vector<unsigned int> limits;  // how many frames each receive could take
    bool kernelStampsOnly = false;  // SO_TIMESTAMPING was refused, SO_TIMESTAMPNS taken
    long long realStepUs = 0;       // how far the realtime clock has stepped
    // When set, a blocking receive ends as the kernel's would: at the time
    // limit that the run set last, or at the next of cutsAtUs, when a
    // signal that is not a stop cuts it short.
    bool honourWaits = false;
    long long waitUs = 0;
    std::vector<long long> cutsAtUs;
    // ... or at the first of these, when the process was stopped inside it
    // (SIGSTOP) until then, whatever came meanwhile.
    std::vector<long long> haltedUntilUs;
    // The receive ring, as the kernel keeps it.
    fake::KernelRing ring;
    bool refuseRing = false;       // PACKET_VERSION is refused: the plain receive
    bool ringKernelStampsOnly = false;  // PACKET_TIMESTAMP was refused
    int sockErr = 0;               // what SO_ERROR says
    int lookReads = 0;             // clock readings while the program waits, since the last frame
    std::vector<int> pollMs;       // the time limit of each wait in poll()
};

Fake fake;

bool ringMode()
{
    return fake.ring.mapped && !fake.ring.unmapped;
}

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
    return (us + realOffsetUs + fake.realStepUs) * 1000;
}

// Puts the next arrival of the script in the ring, with the stamp that the
// socket's settings give it.
void deliver(bool inPoll)
{
    const Arrival& a = fake.script[fake.next++];
    fake::StampKind kind = fake::StampKind::none;
    long long stampNs = 0;
    if (a.nicNs != 0 && !fake.ringKernelStampsOnly) {
        kind = fake::StampKind::nic;
        stampNs = a.nicNs;
    } else if (a.stamped) {
        kind = fake::StampKind::kernel;
        stampNs = realNsAt(a.atUs);
    }
    fake.nowUs = std::max(fake.nowUs, a.atUs + (inPoll ? a.lateUs : 0));
    fake::fillSlot(&fake.ring, a.bytes.data(), static_cast<int>(a.bytes.size()), static_cast<int>(a.bytes.size()), kind,
                   stampNs, realNsAt(fake.nowUs));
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
    return !a.stop && !a.silence && a.waitErr == 0 && a.afterBlockUs < 0 && a.atUs <= fake.nowUs;
}

bool frameNext()
{
    if (fake.next >= fake.script.size())
        return false;
    const Arrival& a = fake.script[fake.next];
    return !a.stop && !a.silence && a.waitErr == 0;
}

// Delivers the next frame and those queued behind it; records how the
// program came to take them.
void deliverGroup(bool inPoll)
{
    fake.blocked += !inPoll ? 'p' : fake.lookReads >= 2 ? 'w' : 'b';
    fake.lookReads = 0;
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
    if (!ringMode() || fake.calls.find('s') == std::string::npos || !fake::allKernels(fake.ring))
        return;
    ++fake.lookReads;
    if (due()) {
        deliverGroup(false);
        return;
    }
    const Arrival* a = fake.next < fake.script.size() ? &fake.script[fake.next] : nullptr;
    if (a != nullptr && a->stop && !a->stopWhileBlocked) {
        ++fake.next;
        fake.stoppedBlocking = false;
        ::raise(SIGINT);
        return;
    }
    ++fake.polls;
    const bool coming = frameNext() && a->afterBlockUs < 0;
    fake.nowUs = coming ? std::min(fake.nowUs + fakePollUs, a->atUs) : fake.nowUs + fakePollUs;
    if (due())
        deliverGroup(false);
}

// The program waits in poll() for a frame, for up to timeoutMs.
int waitInRing(pollfd* fd, int timeoutMs)
{
    fake.pollMs.push_back(timeoutMs);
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
    if (a->afterBlockUs >= 0)
        fake.script[fake.next].atUs = fake.nowUs + a->afterBlockUs;
    if (fake.honourWaits && !fake.haltedUntilUs.empty()) {
        fake.nowUs = std::max(fake.nowUs, fake.haltedUntilUs.front());
        fake.haltedUntilUs.erase(fake.haltedUntilUs.begin());
        return fail(EINTR);
    }
    if (fake.honourWaits && a->atUs > fake.nowUs) {
        const long long limit = fake.nowUs + fake.waitUs;
        const long long cut = fake.cutsAtUs.empty() ? limit + 1 : fake.cutsAtUs.front();
        if (cut < a->atUs && cut <= limit) {
            fake.nowUs = std::max(fake.nowUs, cut);
            fake.cutsAtUs.erase(fake.cutsAtUs.begin());
            return fail(EINTR);
        }
        if (limit < a->atUs) {
            fake.nowUs = limit;
            return 0;
        }
    }
    fake.blockedAtUs.push_back(fake.nowUs);
    deliverGroup(true);
    fd->revents = POLLIN;
    return 1;
}

const fpga::Sys fakeSys = {
    [](int domain, int type, int protocol) {
        // The start-up before the open takes a while.
        fake.nowUs = std::max(fake.nowUs, startUs);
        EXPECT_EQ(domain, AF_PACKET);
        EXPECT_EQ(type, SOCK_RAW);
        EXPECT_EQ(protocol, 0);
        return fake.failStep == fpga::openSocket ? fail(fake.failErr) : fakeFd;
    },
    [](int fd, unsigned long request, void* arg) {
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
            const int err = fake::askRing(&fake.ring, name, value, len);
            return err != 0 ? fail(err) : 0;
        }
        if (level == SOL_PACKET && name == PACKET_RX_RING) {
            if (fake.failStep == fpga::openRing && static_cast<const tpacket_req*>(value)->tp_block_nr != 0)
                return fail(fake.failErr);
            const int err = fake::askRing(&fake.ring, name, value, len);
            return err != 0 ? fail(err) : 0;
        }
        if (level == SOL_PACKET && name == PACKET_TIMESTAMP) {
            EXPECT_TRUE(ringMode());
            EXPECT_EQ(*static_cast<const int*>(value), SOF_TIMESTAMPING_RAW_HARDWARE);
            if (fake.failStep == fpga::openRingStamps) {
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
            fake.member = true;
            return fake.failStep == fpga::openMember ? fail(fake.failErr) : 0;
        }
        EXPECT_EQ(level, SOL_SOCKET);
        if (name == SO_RCVTIMEO) {
            const auto* after = static_cast<const timeval*>(value);
            const long long us = after->tv_sec * 1000000ll + after->tv_usec;
            EXPECT_GT(us, 0);
            EXPECT_LE(us, 1000000);
            if (fake.failStep == silenceStep)
                return fail(fake.failErr);
            fake.waitUs = us;
            return 0;
        }
        const int size = *static_cast<const int*>(value);
        if (name == SO_TIMESTAMPING) {
            EXPECT_EQ(size, SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE |
                                SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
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
        if (fd == fake.readOnlyStd && !fake.reopened) {
            fake.closedStd = fd;
            return 0;
        }
        if (badFd(fd))
            return -1;
        fake.closed = true;
        ++fake.closes;
        return 0;
    },
    [](int fd, const void* buf, size_t len, int) -> ssize_t {
        if (badFd(fd))
            return -1;
        fake.calls += 's';
        if (static_cast<int>(fake.sent.size()) == fake.stopAtSend)
            ::raise(SIGINT);
        if (fake.failSend)
            return fail(ENOBUFS);
        const auto* bytes = static_cast<const unsigned char*>(buf);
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
            fake.nowUs = a->stop || a->silence ? fake.nowUs + fakePollUs : std::min(fake.nowUs + fakePollUs, a->atUs);
            return fail(EAGAIN);
        }
        if (blocking && a != nullptr && a->silence) {
            ++fake.next;
            fake.nowUs += 1000000;
            return fail(EAGAIN);
        }
        if (blocking && fake.honourWaits && !fake.haltedUntilUs.empty()) {
            fake.nowUs = std::max(fake.nowUs, fake.haltedUntilUs.front());
            fake.haltedUntilUs.erase(fake.haltedUntilUs.begin());
            return fail(EINTR);
        }
        if (blocking && fake.honourWaits && a != nullptr && a->waitErr == 0 && a->atUs > fake.nowUs) {
            const long long limit = fake.nowUs + fake.waitUs;
            const long long cut = fake.cutsAtUs.empty() ? limit + 1 : fake.cutsAtUs.front();
            if (cut < a->atUs && cut <= limit) {
                fake.nowUs = std::max(fake.nowUs, cut);
                fake.cutsAtUs.erase(fake.cutsAtUs.begin());
                return fail(EINTR);
            }
            if (limit < a->atUs) {
                fake.nowUs = limit;
                return fail(EAGAIN);
            }
        }
        if (blocking)
            fake.blockedAtUs.push_back(fake.nowUs);
        fake.calls += 'r';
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
            const size_t len = std::min(msg->msg_iov[0].iov_len, a.bytes.size());
            std::memcpy(msg->msg_iov[0].iov_base, a.bytes.data(), len);
            msgs[taken].msg_len = static_cast<unsigned int>(len);
            fake.nowUs = std::max(fake.nowUs, a.atUs + a.lateUs);
            const long long real = a.atUs + realOffsetUs + fake.realStepUs;
            const timespec kernel = {real / 1000000, real % 1000000 * 1000};
            const timespec nic = {a.nicNs / 1000000000, a.nicNs % 1000000000};
            fake.realStepUs += a.realStepUs;
            stop = stop || a.stopOnReturn;
            cmsghdr* c = CMSG_FIRSTHDR(msg);
            if (!a.stamped && a.nicNs == 0) {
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
                scm_timestamping stamps {};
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
        if (clock == CLOCK_MONOTONIC)
            whileLooking();
        const long long us = clock == CLOCK_REALTIME ? fake.nowUs + realOffsetUs + fake.realStepUs : fake.nowUs;
        EXPECT_TRUE(clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC);
        now->tv_sec = us / 1000000;
        now->tv_nsec = us % 1000000 * 1000;
        return 0;
    },
    [](int sig, const struct sigaction* act, struct sigaction* old) {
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
        return fake.opened = fake.closedStd;
    },
    [](int fd, int level, int name, void* value, socklen_t* len) {
        if (badFd(fd))
            return -1;
        if (level == SOL_SOCKET && name == SO_ERROR) {
            EXPECT_TRUE(ringMode());
            *static_cast<int*>(value) = fake.sockErr;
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
        if (value->it_interval.tv_usec == proc::stopTickMs * 1000 && value->it_value.tv_usec == proc::stopTickMs * 1000)
            fake.tickStarted = true;
        else if (value->it_interval.tv_sec == 0 && value->it_interval.tv_usec == 0 && value->it_value.tv_usec == 0)
            fake.tickStopped = true;
        return 0;
    },
    [](void* addr, size_t len, int prot, int flags, int fd, off_t offset) -> void* {
        EXPECT_EQ(addr, nullptr);
        EXPECT_EQ(prot, PROT_READ | PROT_WRITE);
        EXPECT_EQ(flags, MAP_SHARED);
        EXPECT_EQ(offset, 0);
        if (badFd(fd))
            return MAP_FAILED;
        if (fake.failStep == fpga::openRingMap) {
            errno = fake.failErr;
            return MAP_FAILED;
        }
        return fake::mapRing(&fake.ring, len);
    },
    [](void* addr, size_t len) { return fake::unmapRing(&fake.ring, addr, len); },
};

std::vector<unsigned char> reply(int counter, unsigned char fill = 0, int len = fpga::rcvlen)
{
    std::vector<unsigned char> f(len, fill);
    const unsigned char head[] = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0};
    std::copy(head, head + sizeof head, f.begin());
    f[14] = counter & 0xff;
    f[15] = (counter >> 8) & 0xff;
    f[16] = (counter >> 16) & 0xff;
    return f;
}

std::vector<unsigned char> foreign(int len = fpga::rcvlen)
{
    std::vector<unsigned char> f = reply(99, 0, len);
    f[11] = 2;
    return f;
}

struct Outcome {
    int status;
    std::string startup;
    std::string out;  // everything after the start-up text
    std::string err;
    bool stopsIgnoredAfter = true;  // how the run left SIGINT and SIGTERM
};

void releaseStops();

Outcome runWith(std::vector<Arrival> script)
{
    fake.script = std::move(script);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.status = app::exchange(&fakeSys);
    for (const int sig : {SIGINT, SIGTERM, SIGALRM}) {
        struct sigaction now {};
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

class RunTest : public testing::Test {
protected:
    void SetUp() override { fake = Fake{}; }
    void TearDown() override { releaseStops(); }
};

const std::string zeroRecords = [] {
    std::string s = "received:\n";
    for (int i = 0; i < 8; ++i)
        s += "000 00 0" + std::string(36, '0') + "\n";
    return s;
}();

std::string answered(const std::string& status, const std::string& records = zeroRecords, int len = 177)
{
    return "received data length: " + std::to_string(len) + "\n" + status + records;
}

const std::string summary0 = "the total number of wrong frames is:0\n";
const std::string summary1 = "the total number of wrong frames is:1\n";

TEST_F(RunTest, StartsWithTheBurstsAndThePayload)
{
    const Outcome o = runWith({});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, summary0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.startup.find("original data format:\n"), 8u * 149);
    ASSERT_EQ(fake.sent.size(), 1u);
    const auto& first = fake.sent[0];
    ASSERT_EQ(first.size(), 165u);
    const unsigned char head[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(head, head + sizeof head, first.begin()));
}

TEST_F(RunTest, StarsEveryBreakInTheBoardCounter)
{
    const Outcome o = runWith({
        {reply(1), startUs + 250, 0},
        {reply(2), startUs + 1250, 0},
        {reply(3), startUs + 1501250, 0},
        {reply(5), startUs + 1501300, 0},
        {reply(6), startUs + 1501400, 0},
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, answered("  250\t    0\t    1\t1\t    1\n") +
                         answered(" 1000\t    1\t    2\t2\t    2\n") +
                         answered("1500000\t    2\t    3\t3\t    3\n") +
                         answered("   50\t    3\t    5\t5\t    4\t*\n") +
                         answered("  100\t    5\t    6\t6\t    5\n") + summary1);
    ASSERT_EQ(fake.sent.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fake.sent[i][14], i);
        EXPECT_TRUE(std::equal(fake.sent[0].begin() + 17, fake.sent[0].end(), fake.sent[i].begin() + 17));
    }
}

TEST_F(RunTest, GapsRunFromTheKernelsTimestamps)
{
    // Read late by varying amounts: stamped frames keep their arrival times,
    // an unstamped one is timed when it is read. The same where only the
    // older request for the kernel's stamps is granted.
    for (const bool refused : {false, true}) {
        fake = Fake{};
        if (refused) {
            fake.failStep = fpga::openStamps;
            fake.failErr = EINVAL;
        }
        const Outcome o = runWith({
            {reply(1), startUs + 250, 0, 40, true},
            {reply(2), startUs + 1250, 0, 900, true},
            {reply(3), startUs + 2300, 0, 7, true},
            {reply(4), startUs + 2400, 0, 30, false},
        });
        EXPECT_EQ(fake.kernelStampsOnly, refused);
        EXPECT_EQ(o.err, refused ? "setsockopt(SO_TIMESTAMPING): Invalid argument\n" : "");
        EXPECT_EQ(o.out, answered("  250\t    0\t    1\t1\t    1\n") +
                             answered(" 1000\t    1\t    2\t2\t    2\n") +
                             answered(" 1050\t    2\t    3\t3\t    3\n") +
                             answered("  130\t    3\t    4\t4\t    4\n") + summary0);
    }
}

// A NIC clock far from the system's: the epoch of a clock that started at 0.
constexpr long long nicBaseNs = 37000000123;

Arrival onNic(int counter, long long atUs, long long nicNs, bool stamped = true)
{
    Arrival a{reply(counter), atUs, 0, 3, stamped};
    a.nicNs = nicNs;
    return a;
}

TEST_F(RunTest, GapsBetweenTwoRepliesStampedByTheNicRunOnTheNicsClock)
{
    // The NIC's gaps differ from the kernel's (its stamps are truncated to
    // whole microseconds); a reply without the NIC's stamp (or with one no
    // clock can give), and the one after it, are timed on the monotonic
    // clock, as is the first, which is timed from the send. A reply carries
    // one stamp: one with the NIC's is timed on the monotonic clock as it is
    // read, 3 us late.
    const Outcome o = runWith({
        onNic(1, startUs + 250, nicBaseNs),
        onNic(2, startUs + 1250, nicBaseNs + 987654),
        {reply(3), startUs + 2300, 0, 5, true},
        onNic(4, startUs + 2400, nicBaseNs + 2000000),
        onNic(5, startUs + 3400, nicBaseNs + 3000999, false),
        onNic(6, startUs + 4400, nicBaseNs + 4000000),
        onNic(7, startUs + 5400, -4000000),
        onNic(8, startUs + 6400, nicBaseNs + 6000000),
    });
    EXPECT_EQ(o.out, answered("  253\t    0\t    1\t1\t    1\n") +
                         answered("  987\t    1\t    2\t2\t    2\n") +
                         answered(" 1047\t    2\t    3\t3\t    3\n") +
                         answered("  103\t    3\t    4\t4\t    4\n") +
                         answered(" 1000\t    4\t    5\t5\t    5\n") +
                         answered("  999\t    5\t    6\t6\t    6\n") +
                         answered(" 1000\t    6\t    7\t7\t    7\n") +
                         answered(" 1000\t    7\t    8\t8\t    8\n") + summary0);
    EXPECT_EQ(o.err, "3 gaps timed by the NIC's clock, 5 by the kernel's\n");
}

TEST_F(RunTest, AStepOfEitherClockShowsInNoGapButTheOneItLandsIn)
{
    // Replies 1000 us apart, each read 3 us after it came. A clock steps
    // once the third reply is stamped, before the run reads it: the third
    // reply's gap is at most what the program's clock saw, and the fourth's
    // carries nothing of the step.
    const struct {
        const char* what;
        long long realStepUs;
        long long nicStepNs;
        const char* thirdGap;
        const char* end;
    } cases[] = {
        {"realtime forward", 5000000, 0, " 1003", "3 gaps timed by the NIC's clock, 1 by the kernel's\n"},
        {"realtime back", -5000000, 0, " 1003", "3 gaps timed by the NIC's clock, 1 by the kernel's\n"},
        {"realtime forward, less than a gap", 300, 0, " 1003", "3 gaps timed by the NIC's clock, 1 by the kernel's\n"},
        {"realtime back, less than a gap", -300, 0, " 1003", "3 gaps timed by the NIC's clock, 1 by the kernel's\n"},
        {"NIC forward", 0, 5000000000, " 1000", "2 gaps timed by the NIC's clock, 2 by the kernel's\n"},
        {"NIC back", 0, -5000000000, " 1000", "2 gaps timed by the NIC's clock, 2 by the kernel's\n"},
    };
    for (const auto& c : cases) {
        for (const bool nic : {false, true}) {
            if (!nic && c.nicStepNs != 0)
                continue;
            fake = Fake{};
            std::vector<Arrival> script;
            for (int i = 1; i <= 4; ++i) {
                const long long nicNs = nic ? nicBaseNs + 1000000ll * i + (i >= 3 ? c.nicStepNs : 0) : 0;
                script.push_back(onNic(i, startUs + 1000 * i, nicNs));
            }
            // Without the NIC, the kernel's stamp is the only one: the step
            // of the realtime clock is what the third gap is bounded by.
            script[2].realStepUs = c.realStepUs;
            const Outcome o = runWith(script);
            // The kernel's stamp of the third reply is carried over across
            // the step, the NIC's refused: it is timed as it was read, 3 us
            // late, as the second was (a reply carries one stamp, and the
            // NIC's is on no clock the program can carry over). The first
            // reply, timed from the send, is read 3 us late too where it
            // carries the NIC's stamp.
            const std::string third = " 1000";
            const std::string fourth = " 1000";
            EXPECT_EQ(o.out, answered(nic ? " 1003\t    0\t    1\t1\t    1\n" : " 1000\t    0\t    1\t1\t    1\n") +
                                 answered(" 1000\t    1\t    2\t2\t    2\n") +
                                 answered(third + "\t    2\t    3\t3\t    3\n") +
                                 answered(fourth + "\t    3\t    4\t4\t    4\n") + summary0)
                << c.what << (nic ? " with the NIC's stamps" : "");
            EXPECT_EQ(o.err, nic ? c.end : "") << c.what;
        }
    }
}

TEST_F(RunTest, SequenceVerdicts)
{
    const struct {
        std::vector<int> counters;
        std::string stars;
        int wrong;
    } cases[] = {
        {{7}, "*", 1},
        {{1, 3, 3}, "-**", 2},
        {{16777214, 16777215, 0, 1}, "*---", 1},
        {{15, 16, 17}, "*--", 1},
    };
    for (const auto& c : cases) {
        fake = Fake{};
        std::vector<Arrival> script;
        for (size_t i = 0; i < c.counters.size(); ++i)
            script.push_back({reply(c.counters[i]), startUs + 10 * long(i + 1), 0});
        const Outcome o = runWith(script);
        std::string expected;
        int prev = 0;
        for (size_t i = 0; i < c.counters.size(); ++i) {
            char status[80];
            std::snprintf(status, sizeof status, "%5d\t%5d\t%5d\t%d\t%5zu%s\n", 10, prev, c.counters[i],
                          c.counters[i] & 0xf, i + 1, c.stars[i] == '*' ? "\t*" : "");
            expected += answered(status);
            prev = c.counters[i];
        }
        expected += "the total number of wrong frames is:" + std::to_string(c.wrong) + "\n";
        EXPECT_EQ(o.out, expected) << c.stars;
    }
}

TEST_F(RunTest, ForeignFramesAreShownAndSkipped)
{
    const Outcome o = runWith({
        {reply(1), startUs + 100, 0},
        {foreign(), startUs + 200, 0},
        {foreign(60), startUs + 300, 0},
        {reply(2), startUs + 400, 0},
    });
    const std::string dump = "wrong mac of fpga:\n\t\t 00 00 00 00  00 02\n\n";
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") +
                         "received data length: 177\n" + dump +
                         "received data length: 60\n" + dump +
                         answered("  300\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(fake.sent.size(), 3u);
    EXPECT_EQ(fake.sent[2][14], 2);
}

TEST_F(RunTest, TooShortFrameEndsTheRun)
{
    const Outcome o = runWith({
        {reply(1), startUs + 100, 0},
        {reply(2, 0, 41), startUs + 200, 0},
        {reply(3), startUs + 300, 0},
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + "received data length: 41\n" + summary0);
    EXPECT_EQ(o.err, "recvfrom():: Bad message\n");
    EXPECT_EQ(fake.next, 2u);
}

TEST_F(RunTest, ShortReplyReadsZeroPastItsEnd)
{
    const std::string full = "127 31 f" + std::string(36, 'f') + "\n";
    const std::string zero = "000 00 0" + std::string(36, '0') + "\n";
    std::string allOnes = "received:\n";
    for (int i = 0; i < 8; ++i)
        allOnes += full;
    // Bytes 17-41 arrive: all of record 0 and the first five bytes of record 1.
    std::string cut = "received:\n" + full + "127 31 fffffff" + std::string(30, '0') + "\n";
    for (int i = 0; i < 6; ++i)
        cut += zero;
    const Outcome o = runWith({
        {reply(1, 0xff), startUs + 100, 0},
        {reply(2, 0xff, 42), startUs + 200, 0},
    });
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n", allOnes) +
                         answered("  100\t    1\t    2\t2\t    2\n", cut, 42) + summary0);
}

TEST_F(RunTest, SpendsTheBudgetOn1001Replies)
{
    std::vector<Arrival> script;
    for (int i = 1; i <= 1002; ++i)
        script.push_back({reply(i), startUs + 10 * i, 0});
    const Outcome o = runWith(script);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(fake.next, 1001u);
    ASSERT_EQ(fake.sent.size(), 1002u);
    EXPECT_EQ(fpga::getCounter(fake.sent.back().data()), 1001);
    const std::string last = answered("   10\t 1000\t 1001\t9\t 1001\n") + summary0;
    ASSERT_GE(o.out.size(), last.size());
    EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last);
}

TEST_F(RunTest, AReceiveCutShortWithoutAStopGoesOn)
{
    // As after SIGSTOP and SIGCONT, which end a receive that has a time limit.
    const Outcome o = runWith({
        {reply(1), startUs + 100, 0},
        {{}, 0, EINTR},
        {reply(2), startUs + 300, 0},
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + answered("  200\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(o.err, "");
}

TEST_F(RunTest, StopSignalWhileWaitingEndsTheRunAtOnce)
{
    // While the receive looks without blocking, and once it blocks.
    for (const bool whileBlocked : {false, true}) {
        fake = Fake{};
        Arrival stop{{}, 0, 0};
        stop.stop = true;
        stop.stopWhileBlocked = whileBlocked;
        const Outcome o = runWith({{reply(1), startUs + 100, 0}, stop, {reply(2), startUs + 300, 0}});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(fake.sent.size(), 2u);
        EXPECT_EQ(fake.stoppedBlocking, whileBlocked);
        releaseStops();
    }
}

TEST_F(RunTest, ASilenceIsSaidOnceWithWhatTheKernelDropped)
{
    Arrival silence{{}, 0, 0};
    silence.silence = true;
    fake.drops = 3;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, silence, silence, {reply(2), startUs + 2000300, 0}, silence});
    const std::string waiting = "no frame from the board for 1 s; still waiting (Ctrl-C ends the run with its summary)";
    // Once a silence, the second after a reply came; the count is the run's so far.
    const std::string dropped = "; 3 frames dropped by the kernel so far\n";
    EXPECT_EQ(o.err, waiting + dropped + waiting + dropped + "3 frames dropped by the kernel: its receive buffer was full\n");
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + answered("2000200\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(o.status, 1);
}

TEST_F(RunTest, FailuresOfTheSilenceLimitAndTheDropCountAreReported)
{
    // The limit is the plain receive's: the ring's wait is poll()'s.
    fake.refuseRing = true;
    fake.failStep = silenceStep;
    fake.failErr = ENOPROTOOPT;
    fake.failStats = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.err, "setsockopt(PACKET_VERSION): Protocol not available; frames are taken without the receive ring\n"
                     "setsockopt(SO_RCVTIMEO): Protocol not available\n"
                     "getsockopt(PACKET_STATISTICS): Operation not supported\n");
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
}

TEST_F(RunTest, LooksWithoutBlockingForFiftyMicrosecondsThenBlocks)
{
    // The first reply comes 20 us after the first frame left: a look takes
    // it. The second comes 200 us after the answer: the looks give up 50 us
    // after the first of them, and a blocking receive takes it. The gaps
    // are the same either way.
    const Outcome o = runWith({{reply(1), startUs + 20, 0}, {reply(2), startUs + 220, 0}});
    EXPECT_EQ(o.out, answered("   20\t    0\t    1\t1\t    1\n") + answered("  200\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(fake.blocked, "pw");
    ASSERT_EQ(fake.blockedAtUs.size(), 1u);
    EXPECT_GE(fake.blockedAtUs[0], startUs + 20 + 50);
    EXPECT_LT(fake.blockedAtUs[0], startUs + 20 + 50 + 2 * fakePollUs);
}

// Replies that each come `afterUs` after the one before, for each of the
// spans given, as a board on another processor (20 us: the looks see them
// come; 200 us: they come long after the looks gave up), or on the
// program's own (onOwn: 5 us after the program stops looking and blocks,
// never while it looks).
constexpr long long onOwn = -5;

std::vector<Arrival> paced(std::initializer_list<std::pair<int, long long>> spans)
{
    std::vector<Arrival> script;
    long long at = startUs;
    for (const auto& [count, afterUs] : spans)
        for (int i = 0; i < count; ++i) {
            script.push_back({reply(static_cast<int>(script.size()) + 1), afterUs > 0 ? at += afterUs : 0, 0});
            script.back().afterBlockUs = afterUs > 0 ? -1 : -afterUs;
        }
    return script;
}

// Where the receives from `from` on start looking for good.
size_t looksFrom(const std::string& receives, size_t from)
{
    const size_t last = receives.find_last_not_of('p');
    return last == std::string::npos || last + 1 < from ? from : last + 1;
}

TEST_F(RunTest, LooksGoOnWhereTheyCatchFramesAndStopWhereTheyCannot)
{
    // Where the looks catch every reply, the receive goes on looking. (The
    // last receive, past the script, is the test's stop.)
    runWith(paced({{300, 20}}));
    EXPECT_EQ(fake.blocked.substr(0, 300), std::string(300, 'p'));

    // Where the board shares the program's processor, each reply comes
    // right after a window ran out: the looks stop after two, and look
    // again on one wait in 32.
    fake = Fake{};
    runWith(paced({{300, onOwn}}));
    const std::string receives = fake.blocked.substr(0, 300);
    const size_t firstBlock = receives.find('b');
    EXPECT_EQ(firstBlock, 2u) << receives;
    EXPECT_EQ(receives.find('p'), std::string::npos) << receives;
    for (size_t at = firstBlock; at + fpga::probeEvery <= receives.size(); at += fpga::probeEvery) {
        const auto probes = std::count(receives.begin() + at, receives.begin() + at + fpga::probeEvery, 'w');
        EXPECT_EQ(probes, 1) << "waits " << at << " on: " << receives;
    }

    // A board apart that answers long after each window: the windows cost
    // the reply nothing, and the looks go on.
    fake = Fake{};
    runWith(paced({{300, 200}}));
    EXPECT_EQ(fake.blocked.substr(0, 300), std::string(300, 'w'));
}

TEST_F(RunTest, LooksFollowAChangeOfPlacement)
{
    // The board moves to another processor, however long it shared the
    // program's: the first probe that sees a reply come starts the looks
    // again, for good.
    runWith(paced({{400, onOwn}, {200, 20}}));
    EXPECT_LE(looksFrom(fake.blocked.substr(0, 600), 400), 400u + fpga::probeEvery) << fake.blocked;
    EXPECT_NE(fake.blocked.substr(300, 100).find('b'), std::string::npos) << fake.blocked;

    // It moves onto the program's processor: the looks stop within a few waits.
    fake = Fake{};
    runWith(paced({{100, 20}, {100, onOwn}}));
    EXPECT_EQ(fake.blocked.substr(0, 100), std::string(100, 'p'));
    EXPECT_LE(fake.blocked.find('b', 100), 100u + 8) << fake.blocked;
}

TEST_F(RunTest, AStopDuringAnAnswerEndsTheRunWhetherTheReceiveLooksOrNot)
{
    // The stop comes while the 50th reply is answered, once the looks have
    // stopped (replies 200 us apart) or while they go on (20 us): the next
    // receive takes nothing, blocking or not.
    for (const long long afterUs : {onOwn, 20ll}) {
        fake = Fake{};
        fake.stopAtSend = 50;
        const Outcome o = runWith(paced({{60, afterUs}}));
        EXPECT_EQ(fake.next, 50u) << afterUs;
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '*'), 0);
    }
}

TEST_F(RunTest, NoStopHandlerOutlivesTheRun)
{
    // A stop that comes while main closes standard output, after the run's
    // state is gone, finds the stop signals ignored.
    for (const bool stopped : {false, true}) {
        fake = Fake{};
        Arrival stop{{}, 0, 0};
        stop.stop = stopped;
        const Outcome o = runWith(stopped ? std::vector<Arrival>{stop} : std::vector<Arrival>{{{}, 0, ENETDOWN}});
        EXPECT_TRUE(o.stopsIgnoredAfter) << (stopped ? "after a stop" : "after the link went down");
        EXPECT_TRUE(fake.tickStopped);
    }
}

TEST_F(RunTest, AStopWhileTheStartUpTextIsBlockedEndsTheRunBeforeAnyFrame)
{
    // Standard output that never drains: the stop's tick brings the write
    // back every 10 ms, and a second after the stop the run gives up.
    fake.stopAtWrite = 1;
    fake.blockFrom = 1;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.startup + o.out, "");
    EXPECT_EQ(o.err, "write(): Connection timed out\n");
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_TRUE(fake.tickStarted);
    EXPECT_GE(fake.nowUs, startUs + 1000000);
    EXPECT_LT(fake.nowUs, startUs + 1000000 + 2 * proc::stopTickMs * 1000);
}

TEST_F(RunTest, AStopDuringAWriteKeepsWhatItTookAndWritesTheRest)
{
    // The stop comes when 40 bytes of the first reply's text are written:
    // the rest follows, then the summary, and nothing more is received.
    fake.stopAtWrite = 2;
    fake.partly = 40;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.next, 1u);
}

TEST_F(RunTest, AReplyTextThatCannotDrainAfterAStopGetsNoSummaryGluedToIt)
{
    fake.stopAtWrite = 2;
    fake.partly = 40;
    fake.blockFrom = 3;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n").substr(0, 40));
    EXPECT_EQ(o.err, "write(): Connection timed out\n");
}

TEST_F(RunTest, StopSignalWhileBusyEndsTheRunAtTheNextWait)
{
    // It comes while the answer to the second reply is sent: that reply is
    // still printed, and the third is never received.
    fake.stopAtSend = 2;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}, {reply(3), startUs + 300, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + answered("  100\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake.next, 2u);
}

TEST_F(RunTest, AStopInABatchEndsItThere)
{
    // Three replies and a foreign frame taken by one receive (read as the
    // last of them came, and timed then: they carry no stamp). The stop
    // comes as the receive returns, or while the first of them is
    // answered: nothing after it is answered or shown, so that the report
    // shows one reply for each frame sent after the first.
    for (const bool onReturn : {true, false}) {
        fake = Fake{};
        std::vector<Arrival> script = {{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0},
                                       {foreign(), startUs + 210, 0}, {reply(3), startUs + 220, 0},
                                       {reply(4), startUs + 230, 0}};
        for (size_t i = 2; i < script.size(); ++i)
            script[i].queued = true;
        script[1].stopOnReturn = onReturn;
        if (!onReturn)
            fake.stopAtSend = 2;
        const Outcome o = runWith(script);
        const std::string first = answered("  100\t    0\t    1\t1\t    1\n");
        EXPECT_EQ(o.out, onReturn ? first + summary0 : first + answered("  130\t    1\t    2\t2\t    2\n") + summary0)
            << (onReturn ? "as the receive returns" : "during the first answer");
        EXPECT_EQ(fake.sent.size(), onReturn ? 2u : 3u);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(RunTest, TheSilenceIsCountedFromTheLastFrameHoweverOftenAWaitIsCutShort)
{
    // A signal that is not a stop cuts the wait short every 400 ms. Through
    // 4 s of silence the line comes once; through 0.9 s, not at all.
    const std::string waiting = "no frame from the board for 1 s; still waiting (Ctrl-C ends the run with its summary)\n";
    for (const long long silentUs : {4000000ll, 900000ll}) {
        fake = Fake{};
        fake.honourWaits = true;
        for (long long at = 400000; at < silentUs; at += 400000)
            fake.cutsAtUs.push_back(startUs + 100 + at);
        const Outcome o = runWith({{reply(1), startUs + 100, 0, 0, true}, {reply(2), startUs + 100 + silentUs, 0, 0, true}});
        EXPECT_EQ(o.err, silentUs > 1000000 ? waiting : "") << silentUs;
        char second[80];
        std::snprintf(second, sizeof second, "%5lld\t    1\t    2\t2\t    2\n", silentUs);
        EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + answered(second) + summary0);
        EXPECT_TRUE(fake.cutsAtUs.empty()) << silentUs;
        // The next silence is counted in whole seconds again.
        EXPECT_EQ(fake.waitUs, 1000000) << silentUs;
    }
}

TEST_F(RunTest, AProcessStoppedWhileARepliesCameSaysNoSilence)
{
    // Stopped inside the wait for a second and a half; the reply came
    // meanwhile and waits in the queue.
    fake.honourWaits = true;
    fake.haltedUntilUs = {startUs + 1500100};
    const Outcome o = runWith({{reply(1), startUs + 100, 0, 0, true}, {reply(2), startUs + 1200100, 0, 0, true}});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + answered("1200000\t    1\t    2\t2\t    2\n") + summary0);
}

TEST_F(RunTest, StopSignalAtStartUpEndsTheRunAtTheFirstWait)
{
    fake.stopAtSend = 0;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, summary0);
    EXPECT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.next, 0u);
}

TEST_F(RunTest, AnswersBeforeItPrints)
{
    // The start-up text, then the first frame; three calls a reply: the
    // receive, the answer, then the text.
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(fake.calls, "ws" "rsw" "rsw" "r" "w");
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + answered("  100\t    1\t    2\t2\t    2\n") + summary0);
}

TEST_F(RunTest, FramesQueuedTogetherTakeOneReceiveAndOneWrite)
{
    Arrival f2{foreign(60), startUs + 150, 0, 0, true};
    Arrival r2{reply(2), startUs + 200, 0, 0, true};
    Arrival f3{foreign(), startUs + 250, 0, 0, true};
    r2.queued = f3.queued = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, f2, r2, f3, {reply(3), startUs + 400, 0}});
    // The first reply comes after the looks gave up: a wait; the foreign
    // frame after it comes while they look, and the frames queued behind it
    // are taken with it; the last reply is waited for.
    EXPECT_EQ(fake.calls, "ws" "rsw" "sw" "rsw" "r" "w");
    const std::string dump = "wrong mac of fpga:\n\t\t 00 00 00 00  00 02\n\n";
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + "received data length: 60\n" + dump +
                         answered("  100\t    1\t    2\t2\t    2\n") + "received data length: 177\n" + dump +
                         answered("  200\t    2\t    3\t3\t    3\n") + summary0);
    ASSERT_EQ(fake.sent.size(), 4u);
    EXPECT_EQ(fake.sent[3][14], 3);
}

TEST_F(RunTest, WhileOnlyRepliesComeOneFrameIsTakenAtATime)
{
    // Eight lone replies make the link calm; the foreign frame queued behind
    // the tenth is then taken by a receive of its own, which turns batches on.
    std::vector<Arrival> script;
    for (int i = 1; i <= 10; ++i)
        script.push_back({reply(i), startUs + 100 * i, 0, 0, true});
    Arrival f{foreign(60), startUs + 1050, 0, 0, true};
    f.queued = true;
    script.push_back(f);
    script.push_back({reply(11), startUs + 1100, 0, 0, true});
    // The receive without the ring shows what each receive could take.
    fake.refuseRing = true;
    const Outcome o = runWith(script);
    const std::vector<unsigned int> limits = {16, 16, 16, 16, 16, 16, 16, 16, 1, 1, 1, 16, 16};
    EXPECT_EQ(fake.limits, limits);
    EXPECT_EQ(fake.sent.size(), 12u);
    EXPECT_EQ(o.status, 1);
}

TEST_F(RunTest, AFailedSendInABatchIsReportedAfterItsFramesText)
{
    fake.failSend = true;
    Arrival r2{reply(2), startUs + 200, 0};
    Arrival f{foreign(60), startUs + 250, 0};
    r2.queued = f.queued = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, r2, f});
    // Standard error and output are captured apart, so the order shows in
    // the writes: each reply's text is written before its failure is
    // reported, then the foreign frame's.
    EXPECT_EQ(fake.calls, "ws" "rsswww" "r" "w");
    const std::string line = "sendto(): No buffer space available\n";
    EXPECT_EQ(o.err, line + line + line);
}

TEST_F(RunTest, NothingAfterTheLastReplyOfTheBudgetIsTaken)
{
    std::vector<Arrival> script;
    for (int i = 1; i <= 1003; ++i) {
        script.push_back({reply(i), startUs + 10 * i, 0, 0, true});
        script.back().queued = i > 1000;
    }
    const Outcome o = runWith(script);
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(fake.sent.size(), 1002u);
    const std::string last = answered("   10\t 1000\t 1001\t9\t 1001\n") + summary0;
    ASSERT_GE(o.out.size(), last.size());
    EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last);
}

TEST_F(RunTest, AFailedReceiveIsReported)
{
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {{}, 0, ENETDOWN}, {reply(2), startUs + 300, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
    EXPECT_EQ(o.err, "recvfrom(): Network is down\n");
}

TEST_F(RunTest, AFrameQueuedBeforeTheFirstSendHasGapZero)
{
    const Outcome o = runWith({{reply(1), startUs - 13803, 0, 0, true}, {reply(2), startUs + 200, 0, 0, true}});
    EXPECT_EQ(o.out, answered("    0\t    0\t    1\t1\t    1\n") + answered("14003\t    1\t    2\t2\t    2\n") + summary0);
}

TEST_F(RunTest, AClosedStandardDescriptorIsOpenedOnDevNullFirst)
{
    for (int fd = 0; fd <= 2; ++fd) {
        fake = Fake{};
        fake.closedStd = fd;
        const Outcome o = runWith({{reply(1), startUs + 100, 0}});
        EXPECT_EQ(fake.opened, fd);
        EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0) << fd;
    }
    // Output or error open for reading only, as the C library leaves a
    // closed one for a program with a file capability: taken as closed.
    // Standard input may well be read only.
    for (int fd = 0; fd <= 2; ++fd) {
        fake = Fake{};
        fake.readOnlyStd = fd;
        const Outcome o = runWith({{reply(1), startUs + 100, 0}});
        EXPECT_EQ(fake.opened, fd == 0 ? -1 : fd) << fd;
        EXPECT_EQ(o.status, 1) << fd;
    }
    fake = Fake{};
    fake.closedStd = 1;
    fake.failStep = openNull;
    fake.failErr = EMFILE;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "open(/dev/null): Too many open files\n");
    EXPECT_EQ(o.startup + o.out, "");
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(RunTest, EveryCapabilityGoesOnceTheSocketIsOpen)
{
    runWith({{reply(1), startUs + 100, 0}});
    EXPECT_TRUE(fake.capsDroppedAfter);
    fake = Fake{};
    fake.failCaps = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.err, "capset(): Operation not permitted\n");
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
}

TEST_F(RunTest, FailedSendsAreReportedAndTheRunGoesOn)
{
    fake.failSend = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + answered("  100\t    1\t    2\t2\t    2\n") + summary0);
    const std::string line = "sendto(): No buffer space available\n";
    EXPECT_EQ(o.err, line + line + line);
}

TEST_F(RunTest, FailedWritesOfTheReportAreReported)
{
    // The first failure ends the run, and is the only one reported: the
    // start-up text's ends it before the first frame leaves.
    fake.failWrite = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {foreign(), startUs + 150, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.startup + o.out, "");
    EXPECT_EQ(o.err, "write(): No space left on device\n");
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ(fake.next, 0u);
}

TEST_F(RunTest, AFailedClockIsReportedAndTheGapReadsZero)
{
    fake.failClock = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.out, answered("    0\t    0\t    1\t1\t    1\n") + answered("    0\t    1\t    2\t2\t    2\n") + summary0);
    const std::string line = "clock_gettime(): Invalid argument\n";
    EXPECT_EQ(o.err, line + line + line);
}

TEST_F(RunTest, AFailedSignalSetUpIsReportedAndTheRunGoesOn)
{
    fake.failSignals = true;
    // No stop can end it: the link going down does.
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {{}, 0, ENETDOWN}});
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
    EXPECT_EQ(o.err, "sigaction(): Invalid argument\nrecvfrom(): Network is down\n");
}

TEST_F(RunTest, EachOpenStepReportsItsOwnFailure)
{
    const std::string bindBad = "RAWSocket::open(): bind(): Bad file descriptor\n";
    const std::string bufBad = "RAWSocket::read(): setsockopt(): Bad file descriptor\n";
    const std::string sendBad = "sendto(): Bad file descriptor\nrecvfrom(): Bad file descriptor\n";
    const struct {
        int step;
        int err;
        std::string reports;
        int closes;
    } cases[] = {
        {fpga::openSocket, EPERM,
         "socket(): Operation not permitted\nRAWSocket::open(): ioctl(): Bad file descriptor\n" + bindBad + bufBad + bufBad + sendBad, 0},
        {fpga::openIndex, ENODEV,
         "no interface eth0 here: lend the board's NIC under that name with 'burstloop-netns up NIC' "
         "(burstloop-netns(8))\nRAWSocket::open(): ioctl(): No such device\n" + bindBad + bufBad + bufBad + sendBad, 1},
        {fpga::openBind, EADDRNOTAVAIL, "RAWSocket::open(): bind(): Cannot assign requested address\n" + bufBad + bufBad + sendBad, 1},
        {fpga::openRcvbuf, EINVAL, "RAWSocket::read(): setsockopt(): Invalid argument\n", 0},
        {fpga::openSndbuf, ENOMEM, "RAWSocket::read(): setsockopt(): Cannot allocate memory\n", 0},
        {fpga::openStamps, EINVAL, "setsockopt(SO_TIMESTAMPING): Invalid argument\n", 0},
        {fpga::openKernelStamps, ENOPROTOOPT,
         "setsockopt(SO_TIMESTAMPING): Protocol not available\nsetsockopt(SO_TIMESTAMPNS): Protocol not available\n", 0},
        {fpga::openMember, ENOBUFS, "setsockopt(PACKET_ADD_MEMBERSHIP): No buffer space available\n", 0},
    };
    for (const auto& c : cases) {
        fake = Fake{};
        fake.failStep = c.step;
        fake.failErr = c.err;
        const Outcome o = runWith({{reply(1), startUs + 100, 0}});
        EXPECT_EQ(o.err, c.reports) << "step " << c.step;
        EXPECT_EQ(fake.closes, c.closes) << "step " << c.step;
        const bool open = c.step >= fpga::openRcvbuf;
        EXPECT_EQ(o.out, open ? answered("  100\t    0\t    1\t1\t    1\n") + summary0 : summary0) << "step " << c.step;
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(fake.member, c.step >= fpga::openRcvbuf) << "step " << c.step;
    }
}

}
