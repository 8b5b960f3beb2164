#include "link/endpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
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
    ::recv,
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
};

namespace {

void ignoreStop(int) {}

int setBufferSize(const Link& link, int name, int size)
{
    return link.sys->setsockopt(link.fd, SOL_SOCKET, name, &size, sizeof size) == -1 ? errno : 0;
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

    errs[openRcvbuf] = setBufferSize(*link, SO_RCVBUF, rcvbufSize);
    errs[openSndbuf] = setBufferSize(*link, SO_SNDBUF, sndbufSize);
}

int sendFrame(const Link& link, const unsigned char* frame, int len)
{
    return link.sys->send(link.fd, frame, len, 0) < 0 ? errno : 0;
}

int receiveFrame(unsigned char* frame, const Link& link, int cap)
{
    // ppoll would ignore a closed-off descriptor and wait forever; recv
    // reports it at once.
    if (link.fd >= 0) {
        pollfd wait = {link.fd, POLLIN, 0};
        if (link.sys->ppoll(&wait, 1, nullptr, &link.waitMask) < 0)
            return -errno;
    }
    const ssize_t len = link.sys->recv(link.fd, frame, cap, 0);
    return len < 0 ? -errno : static_cast<int>(len);
}

long long readClock(const Link& link)
{
    timespec now;
    if (link.sys->clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return -errno;
    return now.tv_sec * 1000000ll + now.tv_nsec / 1000;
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
