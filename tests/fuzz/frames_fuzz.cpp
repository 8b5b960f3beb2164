// Feeds a sequence of received frames, each of any length from 0 to 2048
// bytes and any content, through a whole run on a fake system whose kernel
// puts them in the receive ring, with the run's state carried from frame
// to frame. Traps when a frame sent or a text written breaks what the run
// promises.
//
// Input: a flags byte, then frames, each two bytes of length (taken modulo
// 2049, least significant first) and that many bytes; a frame cut short by
// the end of the input is padded with zeros.
// Flags: 1 = after the last frame, repeat it until the budget is spent;
//        2 = frames carry kernel timestamps, aged by their first byte;
//        4 = when the frames run out, the wait fails as on a stop signal
//            (otherwise the interface goes down);
//        8 = every other look at the ring finds nothing, and the clock
//            moves on by a fifth of the looks' window;
//       16 = frames carry the NIC's stamp instead, on a clock of its own
//            that jumps by their second byte's milliseconds, back when it
//            is odd;
//       32 = the ring cannot be set up: the plain receive takes them.
// A frame whose first length byte is odd is queued behind the one before:
// it is in the ring, or the receive queue, with it.
#include "app/run.h"
#include "tests/fake/ring.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int maxFrame = 2048;
constexpr int fakeFd = 3;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at;
    uint8_t flags;
    const uint8_t* last;  // the last frame, for repeating
    int lastLen;
    int lastHave;
    int repeats;
    long long nowNs;
    long long nicNs;
    int sends;
    unsigned char firstPayload[fpga::sndlen - fpga::payloadAt];
    bool replying;  // what the run wrote last was a frame's text
    unsigned looks;
    int writes;
};

Input in;
fake::KernelRing ring;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

timespec timespecOf(long long ns)
{
    return {ns / 1000000000, ns % 1000000000};
}

int fail(int err)
{
    errno = err;
    return -1;
}

// The next frame: its length, or -1 when there is none; *have of its bytes
// are in the input, the rest read as zero.
int nextFrame(const uint8_t** frame, int* have)
{
    if (in.at + 2 <= in.size) {
        const int len = (in.data[in.at] | in.data[in.at + 1] << 8) % (maxFrame + 1);
        in.at += 2;
        const size_t left = in.size - in.at;
        *frame = in.last = in.data + in.at;
        *have = in.lastHave = static_cast<int>(left < static_cast<size_t>(len) ? left : len);
        in.at += *have;
        return in.lastLen = len;
    }
    // Repeated frames stop somewhere, as the run's own budget does not
    // count foreign ones.
    if ((in.flags & 1) && in.last != nullptr && ++in.repeats <= 2 * app::budget + 10) {
        *frame = in.last;
        *have = in.lastHave;
        return in.lastLen;
    }
    return -1;
}

bool ringMode()
{
    return ring.mapped && !ring.unmapped;
}

// Puts the next frame, and those queued behind it, in the ring; returns
// how many, or -1 when there are no more.
int deliver()
{
    int n = 0;
    do {
        const uint8_t* frame;
        int have;
        const int len = nextFrame(&frame, &have);
        if (len < 0)
            return n > 0 ? n : -1;
        in.nowNs += 1000 + (len % 7) * 100000000ll;
        fake::StampKind kind = fake::StampKind::none;
        long long stampNs = 0;
        if ((in.flags & 16) && have > 1) {
            const int jump = frame[1] & 1 ? -frame[1] : frame[1];
            in.nicNs += 1000 + jump * 1000000ll;
            kind = fake::StampKind::nic;
            stampNs = in.nicNs;
        } else if ((in.flags & 2) && have > 0) {
            kind = fake::StampKind::kernel;
            stampNs = in.nowNs - frame[0] * 1000ll;
        }
        fake::fillSlot(&ring, frame, have, len, kind, stampNs, in.nowNs);
        ++n;
    } while (in.at + 2 <= in.size && (in.data[in.at] & 1));
    return n;
}

const fpga::Sys fuzzSys = {
    [](int, int, int) { return fakeFd; },
    [](int, unsigned long, void*) { return 0; },
    [](int, const sockaddr*, socklen_t) { return 0; },
    [](int, int level, int name, const void* value, socklen_t len) {
        if (level == SOL_PACKET && (name == PACKET_VERSION || name == PACKET_RX_RING)) {
            const int err = in.flags & 32 ? ENOPROTOOPT : fake::askRing(&ring, name, value, len);
            return err != 0 ? fail(err) : 0;
        }
        return 0;
    },
    [](int) { return 0; },
    [](int fd, const void* buf, size_t len, int) -> ssize_t {
        check(fd == fakeFd && len == fpga::sndlen);
        const auto* frame = static_cast<const unsigned char*>(buf);
        check(fpga::getCounter(frame) == in.sends);
        check(std::memcmp(frame, fpga::sndhead, fpga::headLen) == 0);
        if (in.sends == 0)
            std::memcpy(in.firstPayload, frame + fpga::payloadAt, sizeof in.firstPayload);
        check(std::memcmp(in.firstPayload, frame + fpga::payloadAt, sizeof in.firstPayload) == 0);
        ++in.sends;
        check(in.sends <= app::budget + 2);
        return static_cast<ssize_t>(len);
    },
    [](int fd, mmsghdr* msgs, unsigned int n, int flags, timespec*) -> int {
        check(fd == fakeFd && !ringMode());
        if ((in.flags & 8) && (flags & MSG_DONTWAIT) && (in.looks++ & 1) == 0) {
            in.nowNs += fpga::pollWindowUs * 1000 / 5;
            return fail(EAGAIN);
        }
        if ((in.flags & 4) && in.at + 2 > in.size && !(in.flags & 1)) {
            ::raise(SIGINT);
            return fail(EINTR);
        }
        // A frame of odd length is queued behind the one before it.
        unsigned int taken = 0;
        do {
            const uint8_t* frame;
            int have;
            const int len = nextFrame(&frame, &have);
            if (len < 0)
                return taken > 0 ? static_cast<int>(taken) : fail(ENETDOWN);
            msghdr* msg = &msgs[taken].msg_hdr;
            const size_t cap = msg->msg_iov[0].iov_len;
            const size_t take = static_cast<size_t>(len) < cap ? len : cap;
            auto* buf = static_cast<unsigned char*>(msg->msg_iov[0].iov_base);
            std::memset(buf, 0, take);
            std::memcpy(buf, frame, static_cast<size_t>(have) < take ? have : take);
            msgs[taken].msg_len = static_cast<unsigned int>(take);
            in.nowNs += 1000 + (len % 7) * 100000000ll;
            if ((in.flags & 16) && have > 1) {
                const int jump = frame[1] & 1 ? -frame[1] : frame[1];
                in.nicNs += 1000 + jump * 1000000ll;
                scm_timestamping stamps{};
                if (in.flags & 2)
                    stamps.ts[0] = timespecOf(in.nowNs - frame[0] * 1000ll);
                stamps.ts[2] = timespecOf(in.nicNs);
                cmsghdr* c = CMSG_FIRSTHDR(msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_TIMESTAMPING;
                c->cmsg_len = CMSG_LEN(sizeof stamps);
                std::memcpy(CMSG_DATA(c), &stamps, sizeof stamps);
                msg->msg_controllen = CMSG_SPACE(sizeof stamps);
            } else if ((in.flags & 2) && have > 0) {
                cmsghdr* c = CMSG_FIRSTHDR(msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_TIMESTAMPNS;
                c->cmsg_len = CMSG_LEN(sizeof(timespec));
                const timespec t = timespecOf(in.nowNs - frame[0] * 1000ll);
                std::memcpy(CMSG_DATA(c), &t, sizeof t);
                msg->msg_controllen = CMSG_SPACE(sizeof(timespec));
            } else {
                msg->msg_controllen = 0;
            }
            ++taken;
        } while (taken < n && in.at + 2 <= in.size && (in.data[in.at] & 1));
        return static_cast<int>(taken);
    },
    [](pollfd* fds, nfds_t, int timeoutMs) {
        if (fds[0].events != POLLIN) {
            fds[0].revents = POLLOUT;
            return 1;
        }
        check(ringMode() && timeoutMs > 0);
        if (fake::readable(ring))
            return (fds[0].revents = POLLIN), 1;
        if ((in.flags & 4) && in.at + 2 > in.size && !(in.flags & 1)) {
            ::raise(SIGINT);
            return fail(EINTR);
        }
        fds[0].revents = deliver() > 0 ? POLLIN : POLLERR;
        return 1;
    },
    [](clockid_t clock, timespec* now) {
        // A reading while the program holds no slot, after the first frame
        // left, is a look at the ring: the kernel puts the next frames in,
        // or, on every other look, time moves on.
        if (clock == CLOCK_MONOTONIC && ringMode() && in.sends > 0 && fake::allKernels(ring)) {
            const bool empty = (in.flags & 8) && (in.looks++ & 1) == 0;
            if (empty || ((in.flags & 4) && in.at + 2 > in.size && !(in.flags & 1)) || deliver() < 0)
                in.nowNs += fpga::pollWindowUs * 1000 / 5;
        }
        now->tv_sec = in.nowNs / 1000000000;
        now->tv_nsec = in.nowNs % 1000000000;
        return 0;
    },
    [](int sig, const struct sigaction* act, struct sigaction* old) { return ::sigaction(sig, act, old); },
    [](int fd, const void* buf, size_t len) -> ssize_t {
        check(fd == STDOUT_FILENO && len > 0);
        const auto* text = static_cast<const char*>(buf);
        // The start-up text comes first, once: the bursts' digits, then the title.
        if (in.writes++ == 0) {
            check(len > synth::frameLines && (text[0] == '0' || text[0] == '1'));
            check(std::memcmp(text + synth::frameLines, "original data format:\n", 22) == 0);
            return static_cast<ssize_t>(len);
        }
        if (std::memcmp(text, "the total number of wrong frames is:", 36) == 0)
            return static_cast<ssize_t>(len);
        check(std::memcmp(text, "received data length: ", 22) == 0);
        check(text[len - 1] == '\n');
        for (size_t i = 0; i < len; ++i)
            check(text[i] == '\t' || text[i] == '\n' || (text[i] >= ' ' && text[i] <= '~' && text[i] != '-'));
        return static_cast<ssize_t>(len);
    },
    [](int, int) { return O_RDWR; },
    [](const char*, int) { return fail(EACCES); },
    [](int, int level, int name, void* value, socklen_t*) {
        // The interface went down when the frames ran out.
        if (level == SOL_SOCKET && name == SO_ERROR)
            *static_cast<int*>(value) = ENETDOWN;
        return 0;
    },
    [](__user_cap_header_struct*, const __user_cap_data_struct*) { return 0; },
    [](int, const itimerval*, itimerval*) { return 0; },
    [](int, const void*, size_t len, int, const sockaddr*, socklen_t) { return static_cast<ssize_t>(len); },
    [](int, msghdr* msg, int) -> ssize_t {
        // The route dump's end, with no route before it: the run goes on.
        const nlmsghdr done = {NLMSG_LENGTH(sizeof(int)), NLMSG_DONE, NLM_F_MULTI, 1, 0};
        auto* data = static_cast<unsigned char*>(msg->msg_iov[0].iov_base);
        std::memset(data, 0, done.nlmsg_len);
        std::memcpy(data, &done, sizeof done);
        return done.nlmsg_len;
    },
    [](void*, size_t len, int, int, int, off_t) { return fake::mapRing(&ring, len); },
    [](void* addr, size_t len) { return fake::unmapRing(&ring, addr, len); },
};

}

// The run writes its report only through the fake system: nothing to set up.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    in = Input{};
    ring = fake::KernelRing{};
    in.data = data;
    in.size = size;
    in.at = 1;
    in.flags = data[0];
    in.nowNs = 1000000000;
    in.nicNs = 5000000000000;
    const int status = app::exchange(&fuzzSys);
    // The run leaves the stop signals ignored: Ctrl-C ends the fuzzer again.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    check(status == 0 || status == 1);
    // A spent budget answers 1001 replies: 1002 frames in all.
    check((status == 0) == (in.sends == app::budget + 2));
    return 0;
}
