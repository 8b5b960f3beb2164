#pragma once

#include "link/sys.h"

namespace proc {

// Opens /dev/null on whichever of standard input, output and error is
// closed (output or error open for reading only counts as closed), so that
// no descriptor the run opens later is taken for one of them. Returns 0 or
// the errno of the failed open.
int fillStandard(const fpga::Sys& sys);

// Gives up every capability, for good: to be called once the socket (and
// its ring, which stays mapped) is set up. Returns 0 or the errno of the
// failed capset.
int dropPrivilege(const fpga::Sys& sys);

}
