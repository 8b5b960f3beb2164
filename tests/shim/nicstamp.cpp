// Loaded with LD_PRELOAD into a program under test: refuses the receive
// ring, which the kernel fills where no shim can reach, so that the program
// takes its frames with the plain receive; and gives every board reply that
// receive takes a known stamp from "the NIC", as a NIC that stamps in
// hardware would, keeping the kernel's own stamp beside it. No NIC here
// stamps in hardware, so this is the only way to see that path end to end
// (the ring's stamps, and the clock faults, are tried through the seam).
//
// The NIC's stamp of a reply is the kernel's moved to an epoch of its own,
// as a NIC's clock that started at 0 is, with a part below a microsecond
// that is a function of its board counter: a NIC's clock that keeps time,
// as the program's own readings must allow. Each stamp given is written to
// the file that NICSTAMP_LOG names, as "counter nanoseconds", so that a
// test can tell every gap that comes of it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned char board[6] = {0, 0, 0, 0, 0, 1};
constexpr int counterAt = 14;
constexpr long long epochNs = 1700000000000000000ll;

long long nicNs(long long counter, long long kernelNs)
{
    return kernelNs - epochNs + counter * 7919 % 1000;
}

void log(long long counter, long long ns)
{
    static const int fd = [] {
        const char* path = std::getenv("NICSTAMP_LOG");
        return path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    if (fd < 0)
        return;
    char line[48];
    const int len = std::snprintf(line, sizeof line, "%lld %lld\n", counter, ns);
    if (write(fd, line, len) != len)
        std::abort();
}

void stamp(msghdr* msg)
{
    const auto* frame = static_cast<const unsigned char*>(msg->msg_iov[0].iov_base);
    if (std::memcmp(frame + 6, board, sizeof board) != 0)
        return;
    scm_timestamping stamps{};
    cmsghdr* c = CMSG_FIRSTHDR(msg);
    if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING)
        std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
    if (msg->msg_control == nullptr || msg->msg_controllen < CMSG_SPACE(sizeof stamps))
        return;
    const long long counter = frame[counterAt] | frame[counterAt + 1] << 8 | frame[counterAt + 2] << 16;
    const long long kernelNs = stamps.ts[0].tv_sec * 1000000000ll + stamps.ts[0].tv_nsec;
    if (kernelNs <= epochNs)
        return;
    const long long ns = nicNs(counter, kernelNs);
    log(counter, ns);
    stamps.ts[2] = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    msg->msg_controllen = CMSG_SPACE(sizeof stamps);
    c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_TIMESTAMPING;
    c->cmsg_len = CMSG_LEN(sizeof stamps);
    std::memcpy(CMSG_DATA(c), &stamps, sizeof stamps);
}

}

extern "C" int recvmmsg(int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout)
{
    using Real = int (*)(int, mmsghdr*, unsigned int, int, timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvmmsg"));
    const int count = real(fd, msgs, n, flags, timeout);
    for (int i = 0; i < count; ++i)
        if (msgs[i].msg_len >= counterAt + 3)
            stamp(&msgs[i].msg_hdr);
    return count;
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len)
{
    using Real = int (*)(int, int, int, const void*, socklen_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_PACKET && name == PACKET_VERSION) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return real(fd, level, name, value, len);
}
