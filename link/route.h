#pragma once

// Whether an interface carries a default route: the sign that it is the
// machine's own network, where the programs and the emulated board must
// never send; so is a default route out of a device that sends on the
// interface's wire (a bridge it is a port of, a VLAN on it). Asked of the
// kernel before any packet socket is opened, by dumps of the links and of
// every routing table of both families over netlink, which need no
// privilege.

#include "link/socket.h"

#include <net/if.h>

namespace fpga {

// One default route whose way out is the interface's wire.
struct DefaultRoute {
    int family;         // AF_INET or AF_INET6
    unsigned table;     // the routing table's number
    int gatewayFamily;  // AF_INET or AF_INET6, or 0 for none
    unsigned char gateway[16];
    unsigned nexthopId;     // a nexthop object that the dump does not resolve, or 0
    int ifindex;            // the device it leaves by, or 0 where only a nexthop object says
    char device[IFNAMSIZ];  // its name where it is not the interface itself, else ""
};

// What a scan of one part of a dump found.
enum class Scanned {
    more,   // nothing yet: the dump goes on
    done,   // the dump ended and no default route leaves by the interface
    found,  // *route is one that does
    failed  // the kernel's error, or a message that is not what it sends
};

// The devices whose frames go out on the interface's wire: the interface,
// the devices it is a port of (a bridge, a bond, a VRF), the devices made
// on it (a VLAN, a macvlan, a VXLAN) and the one it is made on or paired
// with (a veth's other end), each in turn. A
// default route out of any of them makes the wire the machine's network,
// though no route names the interface itself.
constexpr int wireDevices = 16;

// The nexthop objects that leave by the wire: those whose device is on it,
// and the groups with one such member. A route that names only its object,
// as the kernel dumps one where net.ipv4.nexthop_compat_mode is 0, counts
// where the object is among them.
constexpr int wireNexthops = 64;

struct Wire {
    int devices;
    int ifindex[wireDevices];
    char name[wireDevices][IFNAMSIZ];  // as the dump names them; "" until it has
    int nexthops;
    unsigned nexthop[wireNexthops];   // the objects' ids
    int nexthopDevice[wireNexthops];  // ... and the device each leaves by
    bool grew;                        // this dump found devices or objects that the last did not
    bool full;                        // more than wireDevices or wireNexthops
    bool interrupted;                 // what was dumped changed meanwhile
    int err;                          // after Scanned::failed: the kernel's errno, or EBADMSG
};

void startWire(Wire* wire, int ifindex);

// Reads one part of a dump of the links (RTM_GETLINK), len bytes at data,
// adding each device that it shows is on the wire. A device's link is
// followed only where it is in this namespace: a VLAN's NIC, or a veth's
// other end, where what one sends the other receives. Says more, done or
// failed.
Scanned scanLinks(Wire* wire, const unsigned char* data, int len);

// Reads one part of a dump of the nexthop objects (RTM_GETNEXTHOP), adding
// each that leaves by the wire's devices. Says more, done or failed.
Scanned scanNexthops(Wire* wire, const unsigned char* data, int len);

// The state of a scan across the parts of one dump, which come one receive
// at a time; every part holds whole messages.
struct RouteScan {
    const Wire* wire;    // the devices asked about
    bool interrupted;    // the routes changed while they were dumped
    int err;             // after Scanned::failed: the kernel's errno, or EBADMSG
    DefaultRoute route;  // after Scanned::found
};

void startScan(RouteScan* scan, const Wire* wire);

// Reads one part of the dump, len bytes at data. A default route counts
// as the interface's when its output interface is on the interface's
// wire, when one of its nexthops (a multipath route) leaves by a device
// that is, or when it names only a nexthop object that is the wire's. Routes that send nothing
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

// Asks the kernel, through link.sys, for the links and every route, and
// whether one of the routes is a default route out of interface `name`'s
// wire: returns 0 for none (and when there is no such interface: nothing
// can be sent on it), 1 with *route filled in, or -1 with *failure filled
// in (EMLINK: more devices or nexthop objects on the wire than it holds).
int findDefaultRoute(const Link& link, const char* name, DefaultRoute* route, RouteFailure* failure);

// Characters that putRoute writes at most.
constexpr int routeText = 128;

// Writes the route's family, table and gateway, or the nexthop object it
// names, and the device it leaves by where that is not the interface:
// "IPv4, table main, via 192.0.2.1, out of br0, on the same wire". No
// terminating zero.
char* putRoute(char* out, const DefaultRoute& route);

}
