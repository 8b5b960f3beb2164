#include "link/route.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

namespace fpga {
namespace {

enum class Took { skip, found, bad };

bool onWire(const Wire& wire, int ifindex)
{
    for (int i = 0; i < wire.devices; ++i)
        if (wire.ifindex[i] == ifindex)
            return true;
    return false;
}

// Where nexthop object id is among the wire's, or -1.
int nexthopAt(const Wire& wire, unsigned id)
{
    for (int i = 0; id != 0 && i < wire.nexthops; ++i)
        if (wire.nexthop[i] == id)
            return i;
    return -1;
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
template <typename Take>
bool walkAttributes(const unsigned char* data, int len, Take take)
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

// The nexthops of a multipath route: whether one leaves by the wire, with
// its gateway and device in *route.
Took takeNexthops(DefaultRoute* route, const Wire& wire, const unsigned char* data, int len)
{
    int at = 0;
    while (len - at >= static_cast<int>(sizeof(rtnexthop))) {
        rtnexthop hop;
        std::memcpy(&hop, data + at, sizeof hop);
        if (hop.rtnh_len < sizeof hop || hop.rtnh_len > len - at)
            return Took::bad;
        DefaultRoute leg = *route;
        leg.gatewayFamily = 0;
        const bool ok =
            walkAttributes(data + at + RTNH_LENGTH(0), hop.rtnh_len - static_cast<int>(RTNH_LENGTH(0)),
                           [&](const rtattr& a, const unsigned char* p, int n) { return takeGateway(&leg, a, p, n); });
        if (!ok)
            return Took::bad;
        if (onWire(wire, hop.rtnh_ifindex)) {
            leg.ifindex = hop.rtnh_ifindex;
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
            if (word && onWire(*scan->wire, static_cast<int>(readU32(p)))) {
                out = true;
                route.ifindex = static_cast<int>(readU32(p));
            }
            return word;
        case RTA_NH_ID:
            if (word)
                route.nexthopId = readU32(p);
            return word;
        case RTA_MULTIPATH: {
            placed = true;
            leg = route;
            const Took took = takeNexthops(&leg, *scan->wire, p, n);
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
    if (!placed) {
        // Named by its nexthop object alone, or leaving nowhere.
        const int hop = nexthopAt(*scan->wire, route.nexthopId);
        if (hop < 0)
            return Took::skip;
        route.ifindex = scan->wire->nexthopDevice[hop];
    }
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

// A kind of dump: its request, and the words of its calls for a failure's
// report.
struct Dump {
    unsigned short type;  // RTM_GETLINK, RTM_GETNEXTHOP or RTM_GETROUTE
    unsigned bodyLen;     // its request's header: ifinfomsg, nhmsg or rtmsg
    const char* send;
    const char* receive;
    const char* kernel;
};

constexpr Dump routeDump = {RTM_GETROUTE, sizeof(rtmsg), "sendto(RTM_GETROUTE)", "recvmsg(RTM_GETROUTE)",
                            "RTM_GETROUTE"};
constexpr Dump linkDump = {RTM_GETLINK, sizeof(ifinfomsg), "sendto(RTM_GETLINK)", "recvmsg(RTM_GETLINK)",
                           "RTM_GETLINK"};
constexpr Dump nexthopDump = {RTM_GETNEXTHOP, sizeof(nhmsg), "sendto(RTM_GETNEXTHOP)", "recvmsg(RTM_GETNEXTHOP)",
                              "RTM_GETNEXTHOP"};

// Room for the largest of the three headers, all zero: every family,
// every table, every link, every nexthop object.
struct DumpRequest {
    nlmsghdr head;
    unsigned char body[sizeof(ifinfomsg)];
};
static_assert(sizeof(ifinfomsg) >= sizeof(rtmsg) && sizeof(ifinfomsg) >= sizeof(nhmsg));

// One dump of `kind` on fd, each part handed to scan(state, data, len):
// 0 when it ended, 1 when scan found what it looks for, -1 with *failure
// filled in, or 2 when what was dumped changed meanwhile and the dump
// should be made again.
template <typename State>
int dumpOnce(const Sys& sys, int fd, const Dump& kind, unsigned seq, State* state,
             Scanned (*scan)(State*, const unsigned char*, int), RouteFailure* failure)
{
    DumpRequest request{};
    request.head.nlmsg_len = NLMSG_LENGTH(kind.bodyLen);
    request.head.nlmsg_type = kind.type;
    request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.head.nlmsg_seq = seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sys.sendto(fd, &request, request.head.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                   sizeof kernel) == -1)
        return failWith(failure, kind.send, errno);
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
            return failWith(failure, kind.receive, errno);
        if (n == 0 || (msg.msg_flags & MSG_TRUNC) != 0)
            return failWith(failure, kind.receive, n == 0 ? EBADMSG : EMSGSIZE);
        // Only the kernel's answers: another process may send to this socket too.
        if (from.nl_pid != 0)
            continue;
        switch (scan(state, part, static_cast<int>(n))) {
        case Scanned::more:
            continue;
        case Scanned::found:
            return 1;
        case Scanned::failed:
            return failWith(failure, kind.kernel, state->err);
        case Scanned::done:
            return state->interrupted ? 2 : 0;
        }
    }
}

// dumpOnce until a dump is not interrupted, routeTries times at most,
// start(state) before each.
template <typename State>
int dump(const Sys& sys, int fd, const Dump& kind, unsigned* seq, State* state, void (*start)(State*),
         Scanned (*scan)(State*, const unsigned char*, int), RouteFailure* failure)
{
    for (int tries = 0; tries < routeTries; ++tries) {
        start(state);
        const int result = dumpOnce(sys, fd, kind, ++*seq, state, scan, failure);
        if (result != 2)
            return result;
    }
    return failWith(failure, kind.kernel, EAGAIN);  // it kept changing
}

void againWire(Wire* wire)
{
    wire->grew = false;
    wire->interrupted = false;
}

// Fills *wire in, a dump of `kind` at a time, until one finds nothing
// that the last did not: a device's upper, or a group, may come before
// what puts it on the wire. Each dump but the last adds one at least, so
// there are `most` of them at most.
int traceWire(const Sys& sys, int fd, const Dump& kind, Scanned (*scan)(Wire*, const unsigned char*, int), int most,
              unsigned* seq, Wire* wire, RouteFailure* failure)
{
    for (int pass = 0; pass <= most; ++pass) {
        const int result = dump(sys, fd, kind, seq, wire, againWire, scan, failure);
        if (result < 0)
            return result;
        if (wire->full)
            return failWith(failure, kind.kernel, EMLINK);  // too many to hold
        if (!wire->grew)
            return 0;
    }
    return failWith(failure, kind.kernel, EMLINK);
}

// Adds ifindex to the wire; where it is new, names it name (nameLen bytes,
// not always ended by a zero) or, with no name, "" until a dump names it.
void addDevice(Wire* wire, int ifindex, const unsigned char* name, int nameLen)
{
    if (ifindex <= 0 || onWire(*wire, ifindex))
        return;
    if (wire->devices == wireDevices) {
        wire->full = true;
        return;
    }
    const int at = wire->devices++;
    wire->ifindex[at] = ifindex;
    const int n = name == nullptr
                      ? 0
                      : static_cast<int>(strnlen(reinterpret_cast<const char*>(name), std::min(nameLen, IFNAMSIZ - 1)));
    std::memcpy(wire->name[at], name == nullptr ? reinterpret_cast<const unsigned char*>("") : name, n);
    wire->name[at][n] = '\0';
    wire->grew = true;
}

// One RTM_NEWLINK message's body.
Took takeLink(Wire* wire, const unsigned char* body, int len)
{
    ifinfomsg head;
    if (len < static_cast<int>(sizeof head))
        return Took::bad;
    std::memcpy(&head, body, sizeof head);
    int master = 0, lower = 0;
    int tunnel = 0;  // the device a VXLAN's packets leave by
    bool vxlan = false;
    bool elsewhere = false;  // its lower link is in another namespace
    const unsigned char* name = nullptr;
    int nameLen = 0;
    const int at = NLMSG_ALIGN(sizeof head);
    const bool ok = walkAttributes(body + at, len - at, [&](const rtattr& a, const unsigned char* p, int n) {
        const bool word = n >= 4;
        switch (a.rta_type & NLA_TYPE_MASK) {
        case IFLA_IFNAME:
            name = p;
            nameLen = n;
            return true;
        case IFLA_MASTER:
            master = word ? static_cast<int>(readU32(p)) : 0;
            return word;
        case IFLA_LINK:
            lower = word ? static_cast<int>(readU32(p)) : 0;
            return word;
        case IFLA_LINK_NETNSID:
            elsewhere = true;
            return true;
        case IFLA_LINKINFO:
            // A VXLAN names its device in its own data alone.
            return walkAttributes(p, n, [&](const rtattr& i, const unsigned char* q, int m) {
                if ((i.rta_type & NLA_TYPE_MASK) == IFLA_INFO_KIND)
                    vxlan = strnlen(reinterpret_cast<const char*>(q), m) == 5 && std::memcmp(q, "vxlan", 5) == 0;
                if ((i.rta_type & NLA_TYPE_MASK) != IFLA_INFO_DATA || !vxlan)
                    return true;
                return walkAttributes(q, m, [&](const rtattr& d, const unsigned char* r, int k) {
                    if ((d.rta_type & NLA_TYPE_MASK) == IFLA_VXLAN_LINK && k >= 4)
                        tunnel = static_cast<int>(readU32(r));
                    return true;
                });
            });
        default:
            return true;
        }
    });
    if (lower == 0)
        lower = tunnel;
    if (!ok)
        return Took::bad;
    if (elsewhere)
        lower = 0;
    if (onWire(*wire, head.ifi_index)) {
        for (int i = 0; i < wire->devices; ++i)
            if (wire->ifindex[i] == head.ifi_index && name != nullptr) {
                const int n =
                    static_cast<int>(strnlen(reinterpret_cast<const char*>(name), std::min(nameLen, IFNAMSIZ - 1)));
                std::memcpy(wire->name[i], name, n);
                wire->name[i][n] = '\0';
            }
        addDevice(wire, master, nullptr, 0);
        addDevice(wire, lower, nullptr, 0);
    } else if (lower != 0 && onWire(*wire, lower)) {
        addDevice(wire, head.ifi_index, name, nameLen);
    }
    return Took::skip;
}

// One RTM_NEWNEXTHOP message's body: the object is the wire's where its
// device is on the wire, or a member of its group is the wire's.
Took takeNexthop(Wire* wire, const unsigned char* body, int len)
{
    nhmsg head;
    if (len < static_cast<int>(sizeof head))
        return Took::bad;
    unsigned id = 0;
    int device = 0;
    const int at = NLMSG_ALIGN(sizeof head);
    const bool ok = walkAttributes(body + at, len - at, [&](const rtattr& a, const unsigned char* p, int n) {
        const bool word = n >= 4;
        switch (a.rta_type & NLA_TYPE_MASK) {
        case NHA_ID:
            id = word ? readU32(p) : 0;
            return word;
        case NHA_OIF:
            if (word && onWire(*wire, static_cast<int>(readU32(p))))
                device = static_cast<int>(readU32(p));
            return word;
        case NHA_GROUP:
            if (n % static_cast<int>(sizeof(nexthop_grp)) != 0)
                return false;
            for (int m = 0; m < n && device == 0; m += sizeof(nexthop_grp)) {
                nexthop_grp member;
                std::memcpy(&member, p + m, sizeof member);
                if (const int hop = nexthopAt(*wire, member.id); hop >= 0)
                    device = wire->nexthopDevice[hop];
            }
            return true;
        default:
            return true;
        }
    });
    if (!ok)
        return Took::bad;
    if (device == 0 || id == 0 || nexthopAt(*wire, id) >= 0)
        return Took::skip;
    if (wire->nexthops == wireNexthops) {
        wire->full = true;
        return Took::skip;
    }
    wire->nexthop[wire->nexthops] = id;
    wire->nexthopDevice[wire->nexthops] = device;
    wire->nexthops += 1;
    wire->grew = true;
    return Took::skip;
}

// Reads the messages of one part of a dump, handing each of type `type`
// to take(body, len); says more, done, failed (with *err) or found, as
// take says. *interrupted notes a part that says the dump was.
template <typename Take>
Scanned scanParts(int* err, bool* interrupted, unsigned short type, const unsigned char* data, int len, Take take)
{
    int at = 0;
    while (at < len) {
        nlmsghdr head;
        *err = EBADMSG;
        if (len - at < static_cast<int>(sizeof head))
            return Scanned::failed;
        std::memcpy(&head, data + at, sizeof head);
        if (head.nlmsg_len < sizeof head || head.nlmsg_len > static_cast<unsigned>(len - at))
            return Scanned::failed;
        const unsigned char* body = data + at + NLMSG_HDRLEN;
        const int bodyLen = static_cast<int>(head.nlmsg_len) - NLMSG_HDRLEN;
        if (head.nlmsg_flags & NLM_F_DUMP_INTR)
            *interrupted = true;
        int code = 0;
        if (head.nlmsg_type == NLMSG_DONE) {
            // Where the dump failed part way, the kernel says why here.
            if (bodyLen >= static_cast<int>(sizeof code))
                std::memcpy(&code, body, sizeof code);
            *err = -code;
            return code < 0 ? Scanned::failed : Scanned::done;
        }
        if (head.nlmsg_type == NLMSG_ERROR) {
            if (bodyLen < static_cast<int>(sizeof code))
                return Scanned::failed;
            std::memcpy(&code, body, sizeof code);
            *err = code < 0 ? -code : EBADMSG;  // an acknowledgement is no answer to a dump
            return Scanned::failed;
        }
        if (head.nlmsg_type == type) {
            const Took took = take(body, bodyLen);
            if (took == Took::bad)
                return Scanned::failed;
            if (took == Took::found)
                return Scanned::found;
        } else if (head.nlmsg_type != NLMSG_NOOP) {
            return Scanned::failed;
        }
        at += NLMSG_ALIGN(head.nlmsg_len);
    }
    return Scanned::more;
}

}

void startWire(Wire* wire, int ifindex)
{
    *wire = Wire{};
    wire->devices = 1;
    wire->ifindex[0] = ifindex;
}

Scanned scanLinks(Wire* wire, const unsigned char* data, int len)
{
    return scanParts(&wire->err, &wire->interrupted, RTM_NEWLINK, data, len,
                     [&](const unsigned char* body, int bodyLen) { return takeLink(wire, body, bodyLen); });
}

Scanned scanNexthops(Wire* wire, const unsigned char* data, int len)
{
    return scanParts(&wire->err, &wire->interrupted, RTM_NEWNEXTHOP, data, len,
                     [&](const unsigned char* body, int bodyLen) { return takeNexthop(wire, body, bodyLen); });
}

void startScan(RouteScan* scan, const Wire* wire)
{
    *scan = RouteScan{};
    scan->wire = wire;
}

Scanned scanRoutes(RouteScan* scan, const unsigned char* data, int len)
{
    return scanParts(&scan->err, &scan->interrupted, RTM_NEWROUTE, data, len,
                     [&](const unsigned char* body, int bodyLen) { return takeRoute(scan, body, bodyLen); });
}

namespace {

void againRoutes(RouteScan* scan)
{
    startScan(scan, scan->wire);
}

// The name of the wire's device where it is not the interface itself.
void nameDevice(DefaultRoute* route, const Wire& wire)
{
    route->device[0] = '\0';
    for (int i = 1; i < wire.devices; ++i)
        if (wire.ifindex[i] == route->ifindex) {
            std::memcpy(route->device, wire.name[i], sizeof route->device);
            if (route->device[0] == '\0')  // gone from the dump between two passes
                std::snprintf(route->device, sizeof route->device, "#%d", route->ifindex);
        }
}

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
        unsigned seq = 0;
        Wire wire;
        startWire(&wire, request.ifr_ifindex);
        RouteScan scan;
        scan.wire = &wire;
        result = traceWire(sys, fd, linkDump, scanLinks, wireDevices, &seq, &wire, failure);
        // A kernel without nexthop objects has no route that names one.
        if (result == 0)
            result = traceWire(sys, fd, nexthopDump, scanNexthops, wireNexthops, &seq, &wire, failure);
        if (result < 0 && failure->call == nexthopDump.kernel && failure->err == EOPNOTSUPP)
            result = 0;
        if (result == 0)
            result = dump(sys, fd, routeDump, &seq, &scan, againRoutes, scanRoutes, failure);
        if (result == 1) {
            *route = scan.route;
            nameDevice(route, wire);
        }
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
    if (route.device[0] != '\0')
        n += std::snprintf(text + n, sizeof text - n, ", out of %.*s, on the same wire", IFNAMSIZ - 1, route.device);
    std::memcpy(out, text, n);
    return out + n;
}

}
