#pragma once

// Whether an interface carries a default route: the sign that it is the
// machine's own network, where the programs and the emulated board must
// never send. Asked of the kernel before any packet socket is opened, by a
// dump of every routing table of both families over netlink, which needs
// no privilege.

#include "link/socket.h"

namespace fpga {

// One default route whose way out is the interface.
struct DefaultRoute {
    int family;                  // AF_INET or AF_INET6
    unsigned table;              // the routing table's number
    int gatewayFamily;           // AF_INET or AF_INET6, or 0 for none
    unsigned char gateway[16];
    unsigned nexthopId;          // a nexthop object that the dump does not resolve, or 0
};

// What a scan of one part of the dump found.
enum class Scanned {
    more,  // nothing yet: the dump goes on
    done,  // the dump ended and no default route leaves by the interface
    found, // *route is one that does
    failed // the kernel's error, or a message that is not what it sends
};

// The state of a scan across the parts of one dump, which come one receive
// at a time; every part holds whole messages.
struct RouteScan {
    int ifindex;         // the interface asked about
    bool interrupted;    // the routes changed while they were dumped
    int err;             // after Scanned::failed: the kernel's errno, or EBADMSG
    DefaultRoute route;  // after Scanned::found
};

void startScan(RouteScan* scan, int ifindex);

// Reads one part of the dump, len bytes at data. A default route counts
// as the interface's when its output interface is the interface, when one
// of its nexthops (a multipath route) leaves by it, or when it names only
// a nexthop object (the kernel leaves the object's device out where
// net.ipv4.nexthop_compat_mode is 0): whether that one leaves by the
// interface would take a second dump, and it is the kind of route a
// machine's own network has, never a bench link. Routes that send nothing
// (blackhole, unreachable, prohibit) do not count.
Scanned scanRoutes(RouteScan* scan, const unsigned char* data, int len);

// The largest part of a dump that the kernel sends at once.
constexpr int routeChunk = 32768;

// A dump that the routes' changes interrupt is tried this often in all.
constexpr int routeTries = 3;

// What findDefaultRoute says when it could not tell.
struct RouteFailure {
    const char* call;  // the words of the failed call
    int err;
};

// Asks the kernel, through link.sys, for every route and whether one of
// them is a default route out of interface `name`: returns 0 for none (and
// when there is no such interface: nothing can be sent on it), 1 with
// *route filled in, or -1 with *failure filled in.
int findDefaultRoute(const Link& link, const char* name, DefaultRoute* route, RouteFailure* failure);

// Characters that putRoute writes at most.
constexpr int routeText = 96;

// Writes the route's family, table and gateway, or the nexthop object it
// names: "IPv4, table main, via 192.0.2.1". No terminating zero.
char* putRoute(char* out, const DefaultRoute& route);

}
