#pragma once

#include "link/sys.h"
#include "proc/stops.h"

namespace proc {

// Monotonic time in microseconds, or -errno.
long long readClock(const fpga::Sys& sys);

// How long output that would block is waited for once a stop has come.
constexpr int stopWaitMs = 1000;

// Writes all of text to fd, waiting while fd would block: as long as it
// takes, or, once a stop has come, until stopWaitMs after a write first saw
// it (then ETIMEDOUT), one bound for all the writes that follow a stop.
// What a write takes is kept, also when a signal cuts it short. Returns 0
// or errno.
int writeText(const fpga::Sys& sys, Stops* stops, int fd, const char* text, int len);

}
