#include "link/endpoint.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace fpga {

const Sys linuxSys = {
    ::socket,
    [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
    ::bind,
    ::setsockopt,
    ::close,
    ::send,
    [](int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout) { return ::recvmmsg(fd, msgs, n, flags, timeout); },
    ::poll,
    ::clock_gettime,
    ::sigaction,
    ::write,
    [](int fd, int cmd) { return ::fcntl(fd, cmd); },
    [](const char* path, int flags) { return ::open(path, flags); },
    ::getsockopt,
    [](__user_cap_header_struct* header, const __user_cap_data_struct* data) {
        return static_cast<int>(::syscall(SYS_capset, header, data));
    },
    [](int which, const itimerval* value, itimerval* old) {
        return ::setitimer(static_cast<__itimer_which>(which), value, old);
    },
    ::sendto,
    ::recvmsg,
};

const char* const openWords[openSteps] = {
    "socket()",
    "RAWSocket::open(): ioctl()",
    "RAWSocket::open(): bind()",
    "RAWSocket::read(): setsockopt()",
    "RAWSocket::read(): setsockopt()",
    "setsockopt(SO_TIMESTAMPING)",
    "setsockopt(SO_TIMESTAMPNS)",
    "setsockopt(PACKET_ADD_MEMBERSHIP)",
};

namespace {

// Where a stop signal goes: set by catchStops before the handler can run.
const Link* armed;

// setitimer is what the C library's alarm(), which may be called from a
// handler, is made of; the handler keeps errno as it found it.
void onStop(int)
{
    const int saved = errno;
    const Link* link = armed;
    // The first stop starts the tick; the handler blocks both stops while
    // it runs, so no second one comes between the test and the mark.
    if (!link->stops->pending) {
        link->stops->pending = 1;
        const itimerval every = {{0, stopTickMs * 1000}, {0, stopTickMs * 1000}};
        link->sys->setitimer(ITIMER_REAL, &every, nullptr);
    }
    errno = saved;
}

// The tick only cuts short the call it lands in.
void onTick(int) {}

int setOption(const Link& link, int name, int value)
{
    return link.sys->setsockopt(link.fd, SOL_SOCKET, name, &value, sizeof value) == -1 ? errno : 0;
}

long long nanoseconds(const timespec& t)
{
    return t.tv_sec * 1000000000ll + t.tv_nsec;
}

// A stamp in nanoseconds, or 0 (none) for one that no clock of this
// machine can give: a NIC's clock is the NIC's to get wrong.
long long stampNs(const unsigned char* data)
{
    timespec t;
    std::memcpy(&t, data, sizeof t);
    // Negative values compare as large ones, unsigned.
    constexpr unsigned long long maxSeconds = LLONG_MAX / 1000000000 - 1;
    if (static_cast<unsigned long long>(t.tv_sec) > maxSeconds || static_cast<unsigned long long>(t.tv_nsec) >= 1000000000)
        return 0;
    return nanoseconds(t);
}

// Read on every frame: kept where the compiler can fold it into its caller.
[[gnu::always_inline]] inline Stamps takeStamps(const msghdr& msg)
{
    Stamps stamps = {0, 0};
    for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        // The kernel's stamp comes first, the NIC's raw one last; the middle
        // one is no longer filled in. The socket asks for one kind of stamp,
        // so the first message of it is the only one.
        if (c->cmsg_type == SCM_TIMESTAMPING && c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
            stamps.kernelNs = stampNs(CMSG_DATA(c));
            stamps.nicNs = stampNs(CMSG_DATA(c) + offsetof(scm_timestamping, ts[2]));
            return stamps;
        }
        if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            stamps.kernelNs = stampNs(CMSG_DATA(c));
            return stamps;
        }
    }
    return stamps;
}

// Waits until fd can take output: without limit, or until endUs when it
// is set. Returns 0 when the caller should try again (room, or a signal
// came), ETIMEDOUT or errno.
int waitWritable(const Link& link, int fd, long long endUs)
{
    int timeoutMs = -1;
    if (endUs != 0) {
        const long long now = readClock(link);
        if (now < 0 || now >= endUs)
            return ETIMEDOUT;
        timeoutMs = static_cast<int>((endUs - now + 999) / 1000);
    }
    pollfd out = {fd, POLLOUT, 0};
    const int n = link.sys->poll(&out, 1, timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : errno;
    return n == 0 ? ETIMEDOUT : 0;
}

// 0 until a stop has come; then when waiting for output ends, one bound for
// all the writes that follow the stop, counted from the first of them.
long long outputDeadline(const Link& link)
{
    if (!stopped(link))
        return 0;
    if (link.stops->endUs == 0) {
        const long long now = readClock(link);
        link.stops->endUs = now < 0 ? 1 : now + stopWaitMs * 1000ll;
    }
    return link.stops->endUs;
}

// An eighth of the way towards lookFull when the looks paid, towards 0
// when they did not.
void learn(Batch* batch, bool paid)
{
    if (paid)
        batch->lookScore += (lookFull - batch->lookScore) >> lookShift;
    else
        batch->lookScore = std::max(lookLeast, batch->lookScore - (batch->lookScore >> lookShift));
}

bool shouldLook(Batch* batch)
{
    if (batch->lookScore >= lookFull / 2)
        return true;
    return ++batch->waits % probeEvery == 0;
}

// Looks for frames without blocking until pollWindowUs have passed since
// the first look, and learns from it whether looking pays. Returns how
// many were taken, -EAGAIN when none came in the window (or the clock
// cannot tell), or another -errno.
// Kept out of line, so that a profile tells the polling from the work.
[[gnu::noinline]] int pollFrames(Batch* batch, const Link& link, int most)
{
    timespec start, now;
    if (link.sys->clock_gettime(CLOCK_MONOTONIC, &start) == -1)
        return -EAGAIN;
    const long long endNs = nanoseconds(start) + pollWindowUs * 1000;
    long long emptyNs = 0;  // when the last empty look came back
    for (;;) {
        if (stopped(link))
            return -EINTR;
        const int count = link.sys->recvmmsg(link.fd, batch->msgs, most, MSG_DONTWAIT, nullptr);
        if (count >= 0) {
            if (emptyNs != 0 && link.sys->clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
                nanoseconds(now) - emptyNs <= lookGapUs * 1000)
                learn(batch, true);
            return count;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -errno;
        if (link.sys->clock_gettime(CLOCK_MONOTONIC, &now) == -1)
            return -EAGAIN;
        emptyNs = nanoseconds(now);
        if (emptyNs >= endNs) {
            learn(batch, false);
            return -EAGAIN;
        }
    }
}

void closeUnbound(Link* link)
{
    if (link->fd >= 0)
        link->sys->close(link->fd);
    link->fd = -1;
}

}

// A program with a file capability, started with standard output or error
// closed, finds it open already: the C library puts /dev/null there, read
// only. Output that cannot be written is taken as closed too.
bool closedFor(const Link& link, int fd)
{
    const int flags = link.sys->fcntl(fd, F_GETFL);
    if (flags == -1)
        return errno == EBADF;
    return fd != STDIN_FILENO && (flags & O_ACCMODE) == O_RDONLY && link.sys->close(fd) == 0;
}

int fillStandard(const Link& link)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!closedFor(link, fd))
            continue;
        // Taken as the lowest free descriptor: this one.
        if (link.sys->open("/dev/null", O_RDWR) == -1)
            return errno;
    }
    return 0;
}

// Nothing after the open needs a privilege: every capability goes, from the
// effective, permitted and inheritable sets (and with them the ambient one).
int dropPrivilege(const Link& link)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return link.sys->capset(&header, none) == -1 ? errno : 0;
}

Stamps readStamps(const msghdr& msg)
{
    return takeStamps(msg);
}

int ignoreBrokenPipe(const Link& link)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    return link.sys->sigaction(SIGPIPE, &ignore, nullptr) == -1 ? errno : 0;
}

int catchStops(const Link& link)
{
    armed = &link;
    struct sigaction action {};
    action.sa_handler = onStop;
    // One stop at a time in the handler; and no SA_RESTART, for either
    // signal: the call a stop or a tick lands in must come back.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    struct sigaction tick {};
    tick.sa_handler = onTick;
    sigemptyset(&tick.sa_mask);
    if (link.sys->sigaction(SIGALRM, &tick, nullptr) == -1 || link.sys->sigaction(SIGINT, &action, nullptr) == -1 ||
        link.sys->sigaction(SIGTERM, &action, nullptr) == -1)
        return errno;
    return ignoreBrokenPipe(link);
}

int releaseStops(const Link& link)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // The stops first, so that none can start the tick again.
    if (link.sys->sigaction(SIGINT, &ignore, nullptr) == -1 || link.sys->sigaction(SIGTERM, &ignore, nullptr) == -1)
        return errno;
    const itimerval none {};
    if (link.sys->setitimer(ITIMER_REAL, &none, nullptr) == -1 || link.sys->sigaction(SIGALRM, &ignore, nullptr) == -1)
        return errno;
    return 0;
}

void openLink(Link* link, int* errs, const char* name, const unsigned char* accept)
{
    const Sys& sys = *link->sys;
    // Protocol 0 takes no frame at all until the bind names ETH_P_ALL; a
    // socket made with ETH_P_ALL would take every interface's frames until
    // then, and its bind waits out a grace period of the kernel's (tens of
    // milliseconds) while its catch-all hook is moved to the one interface.
    link->fd = sys.socket(AF_PACKET, SOCK_RAW, 0);
    errs[openSocket] = link->fd < 0 ? errno : 0;

    ifreq request {};
    std::strncpy(request.ifr_name, name, sizeof request.ifr_name - 1);
    errs[openIndex] = sys.ioctl(link->fd, SIOCGIFINDEX, &request) == -1 ? errno : 0;
    if (errs[openIndex] != 0)
        closeUnbound(link);

    sockaddr_ll address {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = errs[openIndex] == 0 ? request.ifr_ifindex : 0;
    errs[openBind] = sys.bind(link->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1 ? errno : 0;
    if (errs[openBind] != 0)
        closeUnbound(link);

    errs[openRcvbuf] = setOption(*link, SO_RCVBUF, rcvbufSize);
    errs[openSndbuf] = setOption(*link, SO_SNDBUF, sndbufSize);
    // The NIC stamps in hardware only once it is told to (SIOCSHWTSTAMP,
    // which needs CAP_NET_ADMIN: the tool that lends the NIC does it); until
    // then its stamp is 0 and the kernel's is used.
    constexpr int bothStamps = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE |
                               SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    errs[openStamps] = link->fd >= 0 ? setOption(*link, SO_TIMESTAMPING, bothStamps) : 0;
    errs[openKernelStamps] = link->fd >= 0 && errs[openStamps] != 0 ? setOption(*link, SO_TIMESTAMPNS, 1) : 0;

    packet_mreq member {};
    member.mr_ifindex = address.sll_ifindex;
    member.mr_type = PACKET_MR_UNICAST;
    member.mr_alen = macLen;
    std::memcpy(member.mr_address, accept, macLen);
    errs[openMember] =
        link->fd >= 0 && sys.setsockopt(link->fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &member, sizeof member) == -1 ? errno : 0;
}

int widenPeer(const Link& link)
{
    const int on = 1;
    if (link.sys->setsockopt(link.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) == -1)
        return errno;
    if (const int err = setOption(link, SO_RCVBUF, peerRcvbuf))
        return err;
    // What came since the bind, outgoing frames among it, is not the peer's.
    unsigned char frame[rcvlen];
    iovec data = {frame, sizeof frame};
    mmsghdr msg {};
    msg.msg_hdr.msg_iov = &data;
    msg.msg_hdr.msg_iovlen = 1;
    while (link.sys->recvmmsg(link.fd, &msg, 1, MSG_DONTWAIT, nullptr) == 1)
        ;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
}

int limitWait(const Link& link, long long waitUs)
{
    // A limit of 0 would wait for ever.
    const long long us = waitUs > 0 ? waitUs : 1;
    const timeval after = {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    return link.sys->setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &after, sizeof after) == -1 ? errno : 0;
}

// The kernel counts the frames it dropped since the last reading, and
// starts again from zero at each reading.
long long takeDrops(const Link& link)
{
    tpacket_stats stats {};
    socklen_t len = sizeof stats;
    if (link.sys->getsockopt(link.fd, SOL_PACKET, PACKET_STATISTICS, &stats, &len) == -1)
        return -errno;
    return stats.tp_drops;
}

int sendFrame(const Link& link, const unsigned char* frame, int len)
{
    return link.sys->send(link.fd, frame, len, 0) < 0 ? errno : 0;
}

void prepareBatch(Batch* batch)
{
    for (int i = 0; i < batchFrames; ++i) {
        batch->data[i] = {batch->frame[i], sizeof batch->frame[i]};
        batch->msgs[i] = {};
        batch->msgs[i].msg_hdr.msg_iov = &batch->data[i];
        batch->msgs[i].msg_hdr.msg_iovlen = 1;
        batch->msgs[i].msg_hdr.msg_control = batch->control[i];
        batch->msgs[i].msg_hdr.msg_controllen = sizeof batch->control[i];
    }
    batch->count = 0;
    batch->lookScore = lookStart;
    batch->waits = 0;
    batch->offsetNs = 0;
    batch->offsetAtNs = 0;
}

int receiveFrames(Batch* batch, const Link& link, int most)
{
    // Only the headers that took a frame were changed.
    for (int i = 0; i < batch->count; ++i)
        batch->msgs[i].msg_hdr.msg_controllen = sizeof batch->control[i];
    batch->count = 0;
    int count = shouldLook(batch) ? pollFrames(batch, link, most) : -EAGAIN;
    // A stop that came while the last answer went out must not wait for the
    // tick to bring it out of the blocking receive.
    if (count == -EAGAIN && stopped(link))
        return -EINTR;
    if (count == -EAGAIN) {
        // Blocks for the first frame only.
        count = link.sys->recvmmsg(link.fd, batch->msgs, most, MSG_WAITFORONE, nullptr);
        if (count < 0)
            count = -errno;
    }
    if (count < 0)
        return count;
    batch->count = count;
    for (int i = 0; i < count; ++i)
        batch->len[i] = static_cast<int>(batch->msgs[i].msg_len);
    return count;
}

// The kernel stamps a frame on the realtime clock as it queues it. Its age
// on that clock, taken from the monotonic clock's now, gives its arrival on
// the monotonic clock, so that a step of the realtime clock between two
// frames does not show in their gap. Both clocks are read once a batch. The
// NIC's stamps are kept as they are: they are only ever compared with each
// other.
void stampArrivals(Batch* batch, const Link& link, int count)
{
    // Realtime first: a delay between the two readings then makes an
    // arrival late by it, never earlier than the frame that it answers.
    timespec real, now;
    if (link.sys->clock_gettime(CLOCK_REALTIME, &real) == -1 || link.sys->clock_gettime(CLOCK_MONOTONIC, &now) == -1) {
        batch->seenUs = -errno;
        for (int i = 0; i < count; ++i) {
            batch->arrivalUs[i] = batch->seenUs;
            batch->nicNs[i] = 0;
        }
        return;
    }
    const long long realNs = nanoseconds(real);
    const long long nowNs = nanoseconds(now);
    batch->seenUs = nowNs / 1000;
    // The realtime clock is slewed by at most 500 ppm; a larger change of
    // its distance from the monotonic clock since the last reading is a
    // step, and the kernel's stamps of these frames may stand on either side
    // of it: they are timed as they are taken instead.
    const long long offsetNs = realNs - nowNs;
    const long long driftNs = offsetNs - batch->offsetNs;
    const bool stepped = batch->offsetAtNs != 0 &&
                         (driftNs < 0 ? -driftNs : driftNs) * 1000 > stepSlackNs * 1000 + nowNs - batch->offsetAtNs;
    batch->offsetNs = offsetNs;
    batch->offsetAtNs = nowNs;
    for (int i = 0; i < count; ++i) {
        const Stamps stamps = takeStamps(batch->msgs[i].msg_hdr);
        long long at = nowNs;
        // A stamp ahead of the realtime clock's reading is taken as now.
        const long long age = realNs - stamps.kernelNs;
        if (stamps.kernelNs != 0 && age > 0 && !stepped)
            at -= age;
        batch->arrivalUs[i] = at / 1000;
        batch->nicNs[i] = stamps.nicNs;
    }
}

long long readClock(const Link& link)
{
    timespec now;
    if (link.sys->clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return -errno;
    return nanoseconds(now) / 1000;
}

int writeText(const Link& link, int fd, const char* text, int len)
{
    while (len > 0) {
        const long long endUs = outputDeadline(link);
        const ssize_t n = link.sys->write(fd, text, len);
        if (n > 0) {
            text += n;
            len -= static_cast<int>(n);
            continue;
        }
        // A signal that is not a stop (SIGSTOP and SIGCONT) cut the write
        // short before it took anything: it is made again. After a stop, a
        // write cut short by the tick waits for room as one that would block.
        if (n < 0 && errno == EINTR && endUs == 0)
            continue;
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        if (const int err = waitWritable(link, fd, endUs))
            return err;
    }
    return 0;
}

}
