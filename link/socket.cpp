#include "link/socket.h"

#include "link/frame.h"
#include "link/ring.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <sys/ioctl.h>

namespace fpga {

const char* const openWords[openSteps] = {
    "socket()",
    "setsockopt(PACKET_VERSION)",
    "setsockopt(PACKET_RX_RING)",
    "mmap()",
    "RAWSocket::open(): ioctl()",
    "RAWSocket::open(): bind()",
    "RAWSocket::read(): setsockopt()",
    "RAWSocket::read(): setsockopt()",
    "setsockopt(SO_TIMESTAMPING)",
    "setsockopt(SO_TIMESTAMPNS)",
    "setsockopt(PACKET_TIMESTAMP)",
    "setsockopt(PACKET_ADD_MEMBERSHIP)",
};

namespace {

int setOption(const Link& link, int name, int value)
{
    return link.sys->setsockopt(link.fd, SOL_SOCKET, name, &value, sizeof value) == -1 ? errno : 0;
}

void closeUnbound(Link* link, Ring* ring)
{
    if (ring != nullptr)
        unmapRing(*link, ring);
    if (link->fd >= 0)
        link->sys->close(link->fd);
    link->fd = -1;
}

}

void openLink(Link* link, int* errs, const char* name, const unsigned char* accept, Ring* ring)
{
    const Sys& sys = *link->sys;
    // Protocol 0 takes no frame at all until the bind names ETH_P_ALL; a
    // socket made with ETH_P_ALL would take every interface's frames until
    // then, and its bind waits out a grace period of the kernel's (tens of
    // milliseconds) while its catch-all hook is moved to the one interface.
    link->fd = sys.socket(AF_PACKET, SOCK_RAW, 0);
    errs[openSocket] = link->fd < 0 ? errno : 0;
    errs[openRingVersion] = errs[openRing] = errs[openRingMap] = 0;
    if (ring != nullptr) {
        ring->base = nullptr;
        if (link->fd >= 0)
            mapRing(*link, ring, errs + openRingVersion);
    }

    ifreq request{};
    std::strncpy(request.ifr_name, name, sizeof request.ifr_name - 1);
    errs[openIndex] = sys.ioctl(link->fd, SIOCGIFINDEX, &request) == -1 ? errno : 0;
    if (errs[openIndex] != 0)
        closeUnbound(link, ring);

    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = errs[openIndex] == 0 ? request.ifr_ifindex : 0;
    errs[openBind] = sys.bind(link->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1 ? errno : 0;
    if (errs[openBind] != 0)
        closeUnbound(link, ring);

    errs[openRcvbuf] = setOption(*link, SO_RCVBUF, rcvbufSize);
    errs[openSndbuf] = setOption(*link, SO_SNDBUF, sndbufSize);
    // The NIC stamps in hardware only once it is told to (SIOCSHWTSTAMP,
    // which needs CAP_NET_ADMIN: the tool that lends the NIC does it); until
    // then its stamp is 0 and the kernel's is used. The kernel's software
    // stamp must be asked for here even with the ring: it is taken only
    // while some socket wants it.
    constexpr int bothStamps = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE |
                               SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    errs[openStamps] = link->fd >= 0 ? setOption(*link, SO_TIMESTAMPING, bothStamps) : 0;
    errs[openKernelStamps] = link->fd >= 0 && errs[openStamps] != 0 ? setOption(*link, SO_TIMESTAMPNS, 1) : 0;
    // A slot holds one stamp: the NIC's where it stamped the frame, and
    // otherwise the kernel's.
    const int nicStamp = SOF_TIMESTAMPING_RAW_HARDWARE;
    errs[openRingStamps] =
        ring != nullptr && ring->base != nullptr &&
                sys.setsockopt(link->fd, SOL_PACKET, PACKET_TIMESTAMP, &nicStamp, sizeof nicStamp) == -1
            ? errno
            : 0;

    packet_mreq member{};
    member.mr_ifindex = address.sll_ifindex;
    member.mr_type = PACKET_MR_UNICAST;
    member.mr_alen = macLen;
    std::memcpy(member.mr_address, accept, macLen);
    errs[openMember] =
        link->fd >= 0 && sys.setsockopt(link->fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &member, sizeof member) == -1
            ? errno
            : 0;
}

int widenPeer(const Link& link, Ring* ring)
{
    const int on = 1;
    if (link.sys->setsockopt(link.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) == -1)
        return errno;
    if (const int err = setOption(link, SO_RCVBUF, peerRcvbuf))
        return err;
    // What came since the bind, outgoing frames among it, is not the peer's.
    if (ring != nullptr && ring->base != nullptr) {
        dropQueued(ring);
        return 0;
    }
    unsigned char frame[rcvlen];
    iovec data = {frame, sizeof frame};
    mmsghdr msg{};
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
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    if (link.sys->getsockopt(link.fd, SOL_PACKET, PACKET_STATISTICS, &stats, &len) == -1)
        return -errno;
    return stats.tp_drops;
}

int sendFrame(const Link& link, const unsigned char* frame, int len)
{
    return link.sys->send(link.fd, frame, len, 0) < 0 ? errno : 0;
}

int takeError(const Link& link)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (link.sys->getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &err, &len) == -1)
        return errno;
    return err;
}

}
