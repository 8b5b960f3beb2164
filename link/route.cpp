#include "link/route.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

namespace fpga {
namespace {

enum class Took { skip, found, bad };

Scanned garbled(RouteScan* scan)
{
    scan->err = EBADMSG;
    return Scanned::failed;
}

unsigned readU32(const unsigned char* data)
{
    unsigned value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// An address of `family` in len bytes; false for one of another length.
bool takeAddress(DefaultRoute* route, int family, const unsigned char* data, int len)
{
    const int want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : -1;
    if (len < want || want < 0)
        return false;
    route->gatewayFamily = family;
    std::memcpy(route->gateway, data, want);
    return true;
}

// A gateway attribute, RTA_GATEWAY in the route's family or RTA_VIA with
// its own (an IPv4 route through an IPv6 neighbour); other attributes are
// passed over. False for one that is not what the kernel sends.
bool takeGateway(DefaultRoute* route, const rtattr& attr, const unsigned char* data, int len)
{
    if (attr.rta_type == RTA_GATEWAY)
        return takeAddress(route, route->family, data, len);
    if (attr.rta_type != RTA_VIA)
        return true;
    unsigned short family;
    if (len < static_cast<int>(sizeof family))
        return false;
    std::memcpy(&family, data, sizeof family);
    return takeAddress(route, family, data + sizeof family, len - static_cast<int>(sizeof family));
}

// Walks the attributes in len bytes at data, calling take(attr, payload,
// payload length) for each until it returns false. False for attributes
// that do not fit.
template <typename Take> bool walkAttributes(const unsigned char* data, int len, Take take)
{
    int at = 0;
    while (len - at >= static_cast<int>(sizeof(rtattr))) {
        rtattr attr;
        std::memcpy(&attr, data + at, sizeof attr);
        if (attr.rta_len < sizeof attr || attr.rta_len > len - at)
            return false;
        if (!take(attr, data + at + RTA_LENGTH(0), attr.rta_len - static_cast<int>(RTA_LENGTH(0))))
            return false;
        at += RTA_ALIGN(attr.rta_len);
    }
    return at >= len;
}

// The nexthops of a multipath route: whether one leaves by ifindex, with
// its gateway in *route.
Took takeNexthops(DefaultRoute* route, int ifindex, const unsigned char* data, int len)
{
    int at = 0;
    while (len - at >= static_cast<int>(sizeof(rtnexthop))) {
        rtnexthop hop;
        std::memcpy(&hop, data + at, sizeof hop);
        if (hop.rtnh_len < sizeof hop || hop.rtnh_len > len - at)
            return Took::bad;
        DefaultRoute leg = *route;
        leg.gatewayFamily = 0;
        const bool ok = walkAttributes(data + at + RTNH_LENGTH(0), hop.rtnh_len - static_cast<int>(RTNH_LENGTH(0)),
                                       [&](const rtattr& a, const unsigned char* p, int n) { return takeGateway(&leg, a, p, n); });
        if (!ok)
            return Took::bad;
        if (hop.rtnh_ifindex == ifindex) {
            *route = leg;
            return Took::found;
        }
        at += RTNH_ALIGN(hop.rtnh_len);
    }
    return at >= len ? Took::skip : Took::bad;
}

// One RTM_NEWROUTE message's body.
Took takeRoute(RouteScan* scan, const unsigned char* body, int len)
{
    rtmsg head;
    if (len < static_cast<int>(sizeof head))
        return Took::bad;
    std::memcpy(&head, body, sizeof head);
    if ((head.rtm_family != AF_INET && head.rtm_family != AF_INET6) || head.rtm_dst_len != 0)
        return Took::skip;
    if (head.rtm_type == RTN_BLACKHOLE || head.rtm_type == RTN_UNREACHABLE || head.rtm_type == RTN_PROHIBIT)
        return Took::skip;
    DefaultRoute route{};
    route.family = head.rtm_family;
    route.table = head.rtm_table;
    bool placed = false;  // the dump says where the route leaves
    bool out = false;     // ... and it is by the interface
    DefaultRoute leg{};   // the nexthop that leaves by it, of a multipath route
    bool bad = false;
    const int at = NLMSG_ALIGN(sizeof head);
    const bool ok = walkAttributes(body + at, len - at, [&](const rtattr& a, const unsigned char* p, int n) {
        const bool word = n >= 4;
        switch (a.rta_type) {
        case RTA_TABLE:
            if (word)
                route.table = readU32(p);
            return word;
        case RTA_OIF:
            placed = true;
            out = out || (word && static_cast<int>(readU32(p)) == scan->ifindex);
            return word;
        case RTA_NH_ID:
            if (word)
                route.nexthopId = readU32(p);
            return word;
        case RTA_MULTIPATH: {
            placed = true;
            leg = route;
            const Took took = takeNexthops(&leg, scan->ifindex, p, n);
            bad = took == Took::bad;
            out = out || took == Took::found;
            return !bad;
        }
        default:
            return takeGateway(&route, a, p, n);
        }
    });
    if (!ok || bad)
        return Took::bad;
    if (placed && !out)
        return Took::skip;
    if (!placed && route.nexthopId == 0)
        return Took::skip;  // a default route that leaves nowhere
    if (leg.family != 0) {
        // The multipath route's table may have come after its nexthops.
        leg.table = route.table;
        leg.nexthopId = 0;
        route = leg;
    } else if (placed) {
        route.nexthopId = 0;
    }
    scan->route = route;
    return Took::found;
}

const char* tableName(unsigned table, char* number, int size)
{
    switch (table) {
    case RT_TABLE_MAIN:
        return "main";
    case RT_TABLE_LOCAL:
        return "local";
    case RT_TABLE_DEFAULT:
        return "default";
    default:
        std::snprintf(number, size, "%u", table);
        return number;
    }
}

int failWith(RouteFailure* failure, const char* call, int err)
{
    failure->call = call;
    failure->err = err;
    return -1;
}

struct DumpRequest {
    nlmsghdr head;
    rtmsg body;
};

// One dump on fd: 0, 1 or -1 as findDefaultRoute, or 2 when the routes
// changed meanwhile and the dump should be made again.
int dumpOnce(const Sys& sys, int fd, int ifindex, unsigned seq, DefaultRoute* route, RouteFailure* failure)
{
    DumpRequest request{};
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = RTM_GETROUTE;
    request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.head.nlmsg_seq = seq;
    request.body.rtm_family = AF_UNSPEC;  // every family
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sys.sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) == -1)
        return failWith(failure, "sendto(RTM_GETROUTE)", errno);
    RouteScan scan;
    startScan(&scan, ifindex);
    alignas(nlmsghdr) unsigned char part[routeChunk];
    for (;;) {
        sockaddr_nl from{};
        iovec data = {part, sizeof part};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &data;
        msg.msg_iovlen = 1;
        const ssize_t n = sys.recvmsg(fd, &msg, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failWith(failure, "recvmsg(RTM_GETROUTE)", errno);
        if (n == 0 || (msg.msg_flags & MSG_TRUNC) != 0)
            return failWith(failure, "recvmsg(RTM_GETROUTE)", n == 0 ? EBADMSG : EMSGSIZE);
        // Only the kernel's answers: another process may send to this socket too.
        if (from.nl_pid != 0)
            continue;
        switch (scanRoutes(&scan, part, static_cast<int>(n))) {
        case Scanned::more:
            continue;
        case Scanned::found:
            *route = scan.route;
            return 1;
        case Scanned::failed:
            return failWith(failure, "RTM_GETROUTE", scan.err);
        case Scanned::done:
            return scan.interrupted ? 2 : 0;
        }
    }
}

}

void startScan(RouteScan* scan, int ifindex)
{
    *scan = RouteScan{};
    scan->ifindex = ifindex;
}

Scanned scanRoutes(RouteScan* scan, const unsigned char* data, int len)
{
    int at = 0;
    while (at < len) {
        nlmsghdr head;
        if (len - at < static_cast<int>(sizeof head))
            return garbled(scan);
        std::memcpy(&head, data + at, sizeof head);
        if (head.nlmsg_len < sizeof head || head.nlmsg_len > static_cast<unsigned>(len - at))
            return garbled(scan);
        const unsigned char* body = data + at + NLMSG_HDRLEN;
        const int bodyLen = static_cast<int>(head.nlmsg_len) - NLMSG_HDRLEN;
        if (head.nlmsg_flags & NLM_F_DUMP_INTR)
            scan->interrupted = true;
        int err = 0;
        switch (head.nlmsg_type) {
        case NLMSG_NOOP:
            break;
        case NLMSG_DONE:
            // Where the dump failed part way, the kernel says why here.
            if (bodyLen >= static_cast<int>(sizeof err))
                std::memcpy(&err, body, sizeof err);
            if (err < 0) {
                scan->err = -err;
                return Scanned::failed;
            }
            return Scanned::done;
        case NLMSG_ERROR:
            if (bodyLen < static_cast<int>(sizeof err))
                return garbled(scan);
            std::memcpy(&err, body, sizeof err);
            scan->err = err < 0 ? -err : EBADMSG;  // an acknowledgement is no answer to a dump
            return Scanned::failed;
        case RTM_NEWROUTE:
            switch (takeRoute(scan, body, bodyLen)) {
            case Took::skip:
                break;
            case Took::found:
                return Scanned::found;
            case Took::bad:
                return garbled(scan);
            }
            break;
        default:
            return garbled(scan);
        }
        at += NLMSG_ALIGN(head.nlmsg_len);
    }
    return Scanned::more;
}

int findDefaultRoute(const Link& link, const char* name, DefaultRoute* route, RouteFailure* failure)
{
    const Sys& sys = *link.sys;
    const int fd = sys.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return failWith(failure, "socket(AF_NETLINK)", errno);
    ifreq request{};
    std::strncpy(request.ifr_name, name, sizeof request.ifr_name - 1);
    int result = 0;
    if (sys.ioctl(fd, SIOCGIFINDEX, &request) == -1) {
        // No such interface: nothing can be sent on it.
        result = errno == ENODEV ? 0 : failWith(failure, "ioctl(SIOCGIFINDEX)", errno);
    } else {
        result = 2;
        for (int tries = 0; result == 2 && tries < routeTries; ++tries)
            result = dumpOnce(sys, fd, request.ifr_ifindex, static_cast<unsigned>(tries + 1), route, failure);
        if (result == 2)
            result = failWith(failure, "RTM_GETROUTE", EAGAIN);  // the routes kept changing
    }
    sys.close(fd);
    return result;
}

char* putRoute(char* out, const DefaultRoute& route)
{
    char number[12];
    char text[routeText];
    int n = std::snprintf(text, sizeof text, "%s, table %s", route.family == AF_INET6 ? "IPv6" : "IPv4",
                          tableName(route.table, number, sizeof number));
    char address[INET6_ADDRSTRLEN];
    if (route.gatewayFamily != 0 && inet_ntop(route.gatewayFamily, route.gateway, address, sizeof address) != nullptr)
        n += std::snprintf(text + n, sizeof text - n, ", via %s", address);
    else if (route.nexthopId != 0)
        n += std::snprintf(text + n, sizeof text - n, ", nexthop object %u", route.nexthopId);
    std::memcpy(out, text, n);
    return out + n;
}

}
