#pragma once

#include "link/sys.h"
#include "proc/stops.h"

namespace fpga {

struct Ring;

struct Link {
    const Sys* sys;
    int fd;
    proc::Stops* stops;  // nullptr: no stop ends a wait
};

inline bool stopped(const Link& link)
{
    return proc::stopped(link.stops);
}

constexpr char ifname[] = "eth0";
constexpr int rcvbufSize = 4000;
constexpr int sndbufSize = 15000;

// The steps of the open, in the order they run. The receive ring is set up
// right after the socket is made, before the bind, so that no frame is ever
// queued where the ring's receive does not look; its steps, and those that
// ask for the receive stamps of every frame (the NIC's where it stamps in
// hardware and the kernel's, or the kernel's alone where the first request
// is refused), the ring's one stamp a frame, and the interface's taking of
// the side's own fixed address, are only tried on a socket that the earlier
// steps left open (and each ring step only after the one before it).
enum OpenStep {
    openSocket,
    openRingVersion,
    openRing,
    openRingMap,
    openIndex,
    openBind,
    openRcvbuf,
    openSndbuf,
    openStamps,
    openKernelStamps,
    openRingStamps,
    openMember,
    openSteps
};

// What a failure of each open step is reported as.
extern const char* const openWords[openSteps];

// Whether a failure of this step leaves the socket without its ring: it
// then takes frames with the plain receive.
inline bool ringStep(int step)
{
    return step == openRingVersion || step == openRing || step == openRingMap;
}

// Opens the raw packet socket on interface `name` (the programs use
// ifname, the emulated board its own end of the link). Every step runs even
// when an earlier one failed; errs[step] is its errno, or 0. When the
// interface is not found or the bind fails the socket is closed again (and
// its ring given back): unbound, it takes no frame, and a receive on it
// would wait for ever where a closed one fails at once and ends the run.
// With `ring` nullptr no ring is set up.
//
// A real NIC drops unicast frames that are not addressed to its own MAC
// before the kernel sees them, and the board answers the fixed address
// `accept` (the host's, for the programs), not the NIC's: the socket asks
// the NIC to take that address too, for as long as the socket lives (a NIC
// without unicast filters is made promiscuous instead).
void openLink(Link* link, int* errs, const char* name, const unsigned char* accept, Ring* ring = nullptr);

// For the emulated board and the benchmark's peer, not the programs: takes
// none of the frames that its own namespace sends out, queues up to
// peerRcvbuf bytes (as far as the system allows) for the plain receive, so
// that a test peer does not drop what it is there to answer, and drops
// what was queued or put in the ring before. Returns 0 or errno.
constexpr int peerRcvbuf = 1 << 20;
int widenPeer(const Link& link, Ring* ring = nullptr);

// How long the programs wait for a frame before they say that they are
// still waiting.
constexpr int silenceMs = 1000;

// Makes the plain receive's blocking wait end after waitUs (at least 1)
// without a frame. Returns 0 or errno.
int limitWait(const Link& link, long long waitUs);

// Frames that the kernel dropped since the last call, because the ring (or,
// without it, the receive buffer) was full: the count or -errno.
long long takeDrops(const Link& link);

// Returns 0 or the errno of the failed send.
int sendFrame(const Link& link, const unsigned char* frame, int len);

// The error the socket holds, as a receive would have returned it (the
// interface went down): the errno, or 0.
int takeError(const Link& link);

}
