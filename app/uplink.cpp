/*
 * Turns a lookup of the default route on the board's interface into a yes or no for exchange(),
 * which on true returns 1 before start() opens the link.
 */
#include "app/uplink.h"

#include "link/route.h"

#include <cstdio>
#include <cstring>

namespace app {

bool refuseUplink(const fpga::Link& link)
{
    fpga::DefaultRoute route;
    fpga::RouteFailure failure;
    // Negative means the lookup failed and `failure` says how; positive means `route` is filled
    // in.
    const int found = fpga::findDefaultRoute(link, fpga::ifname, &route, &failure);
    if (found == 0)
        return false;
    if (found < 0) {
        std::fprintf(stderr, "cannot tell whether %s carries a default route, so nothing was sent: %s: %s\n",
                     fpga::ifname, failure.call, std::strerror(failure.err));
        return true;
    }
    char text[fpga::routeText];
    // The end pointer gives the length for "%.*s", so the text needs no terminating zero.
    const int len = static_cast<int>(fpga::putRoute(text, route) - text);
    std::fprintf(stderr,
                 "%s carries a default route (%.*s): it is this machine's own network, not the board's link, "
                 "and nothing was sent; give the board a NIC of its own and lend it as %s with "
                 "'burstloop-netns up NIC' (burstloop-netns(8))\n",
                 fpga::ifname, len, text, fpga::ifname);
    return true;
}

}
