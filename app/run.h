#pragma once

#include "link/endpoint.h"
#include "link/frame.h"

namespace app {

// Replies answered after the first frame is budget + 1: the loop still runs
// while the budget is 0.
constexpr int budget = 1000;

struct Run {
    unsigned char sndbuf[fpga::sndlen];
    unsigned char rcvbuf[fpga::rcvlen];
    int seqno;
    int remaining;
    int wrongcnt;
    int prevCounter;
    int counter;
    long long prevUs;  // when the previous reply arrived, or the first frame left
};

enum class Step { stop, skip, answer };

// Prints what a received frame of `len` bytes in run->rcvbuf calls for and
// updates the run; for a reply, sndbuf then carries the next host counter.
Step takeFrame(Run* run, const fpga::Link& link, long long nowUs, int len);

// The whole run: start-up, exchange and summary. Returns the exit status,
// 0 when the budget was spent and 1 when the run ended early.
int exchange(const fpga::Sys* sys);

}
