#pragma once

#include "link/sys.h"

#include <csignal>

namespace proc {

// A stop signal (SIGINT or SIGTERM) only marks itself `pending`; the first
// one also starts a tick, SIGALRM every stopTickMs. Neither restarts the
// call it interrupts, and the run's loops look at `pending` whenever a call
// comes back: a stop ends a blocking call at once, and one that lands
// between a look and the blocking call after it is brought out of that call
// by the next tick. While no stop has come nothing is spent on them.
struct Stops {
    volatile sig_atomic_t pending;
    long long endUs;       // once a write has seen the stop: when waiting for output ends
    const fpga::Sys* sys;  // what the handler starts the tick with: set by catchStops
};
constexpr int stopTickMs = 10;

// Whether a stop signal has come; never, without stops.
inline bool stopped(const Stops* stops)
{
    return stops != nullptr && stops->pending != 0;
}

// Ignores SIGPIPE: a write to a pipe whose reader left fails with EPIPE and
// is reported as any other failed write, instead of killing the process.
// Returns 0 or the errno of the failed sigaction.
int ignoreBrokenPipe(const fpga::Sys& sys);

// Sends SIGINT and SIGTERM to `stops`, which must last until releaseStops,
// and ignores SIGPIPE. Returns 0 or the errno of the failed sigaction.
int catchStops(const fpga::Sys& sys, Stops* stops);

// Ignores SIGINT, SIGTERM and the tick from here on, for the end of a run:
// its stops must not outlive it, and a stop that comes after the run has
// ended has nothing left to stop. Returns 0 or the errno of the failed call.
int releaseStops(const fpga::Sys& sys);

}
