// Loaded with LD_PRELOAD into a program under test: gives every board reply
// that a receive takes a known stamp from "the NIC", as a NIC that stamps
// in hardware would, keeping the kernel's own stamp beside it. No NIC here
// stamps in hardware, so this is the only way to see that path end to end.
//
// The NIC's stamp of a reply is a function of its board counter alone
// (nicNs below), so that a test can tell every gap that comes of it.
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <linux/errqueue.h>
#include <sys/socket.h>

namespace {

constexpr unsigned char board[6] = {0, 0, 0, 0, 0, 1};
constexpr int counterAt = 14;

// Far from the system's clock, as a NIC's clock that started at 0 is; gaps
// of 401 to 599 us with a part below a microsecond.
long long nicNs(long long counter)
{
    return 37000000000ll + (counter * 500 + counter * 37 % 100) * 1000 + counter * 7919 % 1000;
}

void stamp(msghdr* msg)
{
    const auto* frame = static_cast<const unsigned char*>(msg->msg_iov[0].iov_base);
    if (std::memcmp(frame + 6, board, sizeof board) != 0)
        return;
    scm_timestamping stamps {};
    cmsghdr* c = CMSG_FIRSTHDR(msg);
    if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING)
        std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
    if (msg->msg_control == nullptr || msg->msg_controllen < CMSG_SPACE(sizeof stamps))
        return;
    const long long counter = frame[counterAt] | frame[counterAt + 1] << 8 | frame[counterAt + 2] << 16;
    const long long ns = nicNs(counter);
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
