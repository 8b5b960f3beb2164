#pragma once

#include "link/frame.h"
#include "link/socket.h"
#include "link/stamps.h"

#include <linux/errqueue.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace fpga {

// The kernel's receive ring (TPACKET_V2): frames land in slots of a mapping
// shared with the kernel, each with a header whose status says whose the
// slot is, so that a frame is seen by a load from memory, with no system
// call. A slot holds the header (32 bytes), the frame's link-layer address
// and the frame from byte 66 on: 256 bytes leave room for rcvlen, and a
// longer frame is cut by the slot, which the receive would cut anyway. One
// block of 64 KiB, a whole number of pages of every page size Linux uses,
// holds 256 slots: bursts of up to 256 frames wait whole, in order, while
// the program is busy or held. The kernel keeps the 64 KiB for as long as
// the socket lives.
constexpr int slotBytes = 256;
constexpr int ringBytes = 1 << 16;
constexpr int ringSlots = ringBytes / slotBytes;
static_assert(ringSlots >= 64);

// A test peer, which must not drop what it is there to answer however far
// behind it falls, asks for more blocks: 1 MiB, 4096 slots, as much as its
// widened receive buffer held.
constexpr unsigned peerRingBlocks = 16;

struct Ring {
    unsigned blocks;      // blocks of ringBytes to ask for, set before the open: 0 for one
    unsigned slots;       // the slots of the ring that mapRing set up
    unsigned char* base;  // nullptr: no ring, frames come by the plain receive
    unsigned next;        // the slot the next frame lands in
    unsigned held;        // slots before `next` taken by the last receive, not handed back yet
    long long sinceNs;    // a monotonic reading at which the frame in `next` was not there yet, or 0
};

// Sets the ring up on an open socket that is not bound yet: the version,
// the ring, its mapping. errs[0..2] are the errnos of those three steps,
// each only tried after the one before succeeded, or 0; ring->base is the
// mapping, or nullptr when a step failed (and the socket then has no ring:
// a ring that cannot be mapped is given back).
void mapRing(const Link& link, Ring* ring, int* errs);

// Gives the mapping back (the kernel frees the ring with the socket).
void unmapRing(const Link& link, Ring* ring);

// Hands every frame in the ring back unread: what came before the peer
// was ready is not the peer's.
void dropQueued(Ring* ring);

// Frames taken by one receive. Their bytes stay where the ring (or the
// plain receive's buffers) has them until the next receive hands them
// back, once they are answered and reported.
constexpr int batchFrames = 16;

// Whether looking before blocking pays: see receiveFrames.
struct Looks {
    int score;
    unsigned waits;      // waits while the score said not to look
    long long windowUs;  // how long a receive looks before it blocks: pollWindowUs, but for a test peer
};

struct Batch {
    unsigned char* frame[batchFrames];  // rcvlen bytes may be written at each: zeros past a short frame
    int len[batchFrames];               // the bytes taken: at most rcvlen, whatever the frame's length
    Stamp stamp[batchFrames];
    // The program's own readings of the monotonic clock: the first frame
    // was not there at loNs (0: not known), and all were at hiNs; -errno
    // when a clock failed.
    long long loNs;
    long long hiNs;
    int count;
    // Set by stampArrivals: when each frame arrived, on the monotonic
    // clock, from the kernel's stamp where there is one and it fits the
    // readings, or -errno if a clock failed: as the end of its gap, and as
    // the start of the next, which differ only where the realtime clock
    // stepped by less than the readings can tell (see kernelArrival); and
    // the NIC's stamp, or 0.
    long long arrivalUs[batchFrames];
    long long nextFromUs[batchFrames];
    long long nicNs[batchFrames];
    long long seenUs;    // hiNs in microseconds, or -errno
    long long offsetNs;  // the realtime clock less the monotonic, at the last reading
    bool haveOffset;
    Looks looks;
    Ring ring;
    // The plain receive's, where there is no ring.
    unsigned char copy[batchFrames][rcvlen];
    iovec data[batchFrames];
    mmsghdr msgs[batchFrames];
    alignas(cmsghdr) unsigned char control[batchFrames][CMSG_SPACE(sizeof(scm_timestamping))];
};

// Before the first receive; the ring as openLink left it.
void prepareBatch(Batch* batch);

// A receive that blocks pays, on every reply, the kernel's wake-up of a
// halted processor and a switch back to the program: most of the host's
// turnaround when the board answers within microseconds. So a receive
// first looks at the ring without blocking, for up to this long, and only
// then blocks (the figures behind the 50 us are on the benchmark's page).
constexpr long long pollWindowUs = 50;

// Looking pays only where the reply can come while the program looks: the
// board on another processor. On one processor the looks hold the very
// processor that the board, or a pipe's or terminal's reader, needs: the
// reply comes only once they give up, right after the window ends. Apart,
// a window that runs out costs the processor's time but nothing of the
// reply's: the receive then blocks, and a reply that comes much later wakes
// it as if it had blocked at once. So the receive learns from its own looks
// whether they pay, with no system call beyond the wait:
// - a look that finds a frame right after an empty look, less than
//   lookGapUs after it, watched the frame arrive: evidence for looking;
// - a window that ran out, with the reply taken less than heldOffUs after
//   its end: the looks held it off, evidence against;
// - a window that ran out with the reply coming later than that, a frame
//   found by the first look, or after a longer gap (the program was off its
//   processor and did not watch), is evidence of nothing.
// (On one processor, the reply comes a board's turnaround and a switch or
// two after the window; a board apart that answers just past it is taken
// after the hypervisor's or the idle processor's wake-up on top.)
// The score is a moving average of that evidence, up to lookFull; the
// receive looks while it is at least half, and otherwise still looks on one
// wait in probeEvery, so that a change of placement is noticed. It starts a
// little above half, so that two replies held off stop the looks where they
// cannot pay, and sinks no lower than a little below half, so that one
// probe that pays starts them again.
constexpr long long lookGapUs = 10;
constexpr long long heldOffUs = 20;
constexpr int lookFull = 256;
constexpr int lookStart = lookFull / 2 + lookFull / 8;
constexpr int lookLeast = lookFull / 2 - lookFull / 16;
constexpr int lookShift = 3;  // each piece of evidence moves the score by an eighth of the way
constexpr unsigned probeEvery = 32;

// Hands back the slots of the last receive, in order; then waits for
// frames of any protocol, looking for pollWindowUs where looking pays and
// then blocking in poll() for up to waitUs (for ever where that is more than
// poll() can be told; the plain receive: as long as limitWait set), and
// takes up to `most` of them (at most batchFrames) and up to rcvlen bytes
// of each. Returns how many were taken, or -errno:
// -EINTR after a stop signal, or when a signal (a stop's tick, SIGSTOP and
// SIGCONT) cut the wait short; -EAGAIN when waitUs passed without a frame;
// the socket's error when it has one (the interface went down). The
// frames' arrivals are worked out by stampArrivals, which can wait until
// the answers are sent.
int receiveFrames(Batch* batch, const Link& link, int most, long long waitUs);

// Hands back the slots of the last receive; receiveFrames does it first.
void handBack(Batch* batch);

// Works out the arrivals of the first `count` frames that the last receive
// took, on the monotonic clock: from the kernel's stamp where it fits what
// the program's clock saw (see kernelArrivals), and the program's reading
// otherwise. Reads both clocks once.
void stampArrivals(Batch* batch, const Link& link, int count);

}
