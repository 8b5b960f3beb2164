#pragma once

#include "link/socket.h"

namespace app {

// Whether the run must not start: eth0 carries a default route, and so is
// the machine's own network rather than the board's link, or the routes
// cannot be read, and nobody can tell. Says which in one line on standard
// error. Called before the packet socket is opened.
bool refuseUplink(const fpga::Link& link);

}
