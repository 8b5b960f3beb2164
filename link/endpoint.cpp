#include "link/endpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/uio.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fpga {

const Sys linuxSys = {
    ::socket,
    [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
    ::bind,
    ::setsockopt,
    ::close,
    ::send,
    ::recvmsg,
    ::ppoll,
    ::clock_gettime,
    ::sigaction,
    ::sigprocmask,
    ::write,
};

const char* const openWords[openSteps] = {
    "socket()",
    "RAWSocket::open(): ioctl()",
    "RAWSocket::open(): bind()",
    "RAWSocket::read(): setsockopt()",
    "RAWSocket::read(): setsockopt()",
    "setsockopt(SO_TIMESTAMPNS)",
};

namespace {

void ignoreStop(int) {}

int setOption(const Link& link, int name, int value)
{
    return link.sys->setsockopt(link.fd, SOL_SOCKET, name, &value, sizeof value) == -1 ? errno : 0;
}

long long nanoseconds(const timespec& t)
{
    return t.tv_sec * 1000000000ll + t.tv_nsec;
}

// The kernel stamps a frame on the realtime clock as it queues it. Its age
// on that clock, taken from the monotonic clock's now, gives its arrival on
// the monotonic clock, so that a step of the realtime clock between two
// frames does not show in their gap.
long long arrival(const Link& link, const msghdr& msg)
{
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    while (c != nullptr && (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS))
        c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c));
    // Realtime first: a delay between the two readings then makes the
    // arrival late by it, never earlier than the frame that it answers.
    timespec real, now;
    if ((c != nullptr && link.sys->clock_gettime(CLOCK_REALTIME, &real) == -1) ||
        link.sys->clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return -errno;
    if (c == nullptr)
        return nanoseconds(now) / 1000;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const long long age = nanoseconds(real) - nanoseconds(stamp);
    return (nanoseconds(now) - (age > 0 ? age : 0)) / 1000;
}

void closeUnbound(Link* link)
{
    if (link->fd >= 0)
        link->sys->close(link->fd);
    link->fd = -1;
}

}

const char* catchStops(Link* link, int* err)
{
    struct sigaction action {};
    action.sa_handler = ignoreStop;  // no SA_RESTART: the wait must fail
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigemptyset(&link->waitMask);
    const char* failed = nullptr;
    if (link->sys->sigprocmask(SIG_BLOCK, &stops, &link->waitMask) == -1)
        failed = "sigprocmask()";
    else if (link->sys->sigaction(SIGINT, &action, nullptr) == -1 || link->sys->sigaction(SIGTERM, &action, nullptr) == -1)
        failed = "sigaction()";
    *err = failed ? errno : 0;
    sigdelset(&link->waitMask, SIGINT);
    sigdelset(&link->waitMask, SIGTERM);
    return failed;
}

void openLink(Link* link, int* errs, const char* name)
{
    const Sys& sys = *link->sys;
    link->fd = sys.socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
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
    errs[openStamps] = link->fd >= 0 ? setOption(*link, SO_TIMESTAMPNS, 1) : 0;
}

int sendFrame(const Link& link, const unsigned char* frame, int len)
{
    return link.sys->send(link.fd, frame, len, 0) < 0 ? errno : 0;
}

int receiveFrame(unsigned char* frame, long long* arrivalUs, const Link& link, int cap)
{
    // ppoll would ignore a closed-off descriptor and wait forever; recvmsg
    // reports it at once.
    if (link.fd >= 0) {
        pollfd wait = {link.fd, POLLIN, 0};
        if (link.sys->ppoll(&wait, 1, nullptr, &link.waitMask) < 0)
            return -errno;
    }
    iovec data = {frame, static_cast<size_t>(cap)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg {};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t len = link.sys->recvmsg(link.fd, &msg, 0);
    if (len < 0)
        return -errno;
    *arrivalUs = arrival(link, msg);
    return static_cast<int>(len);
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
        const ssize_t n = link.sys->write(fd, text, len);
        if (n < 0)
            return errno;
        text += n;
        len -= static_cast<int>(n);
    }
    return 0;
}

}
