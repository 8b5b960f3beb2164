#pragma once

#include "link/frame.h"

#include <linux/capability.h>
#include <csignal>
#include <ctime>
#include <linux/errqueue.h>  // after <ctime>: it needs timespec
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace fpga {

// Every system call the link makes goes through this table, so that a test
// can make any one of them fail.
struct Sys {
    int (*socket)(int domain, int type, int protocol);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*bind)(int fd, const sockaddr* addr, socklen_t len);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
    int (*close)(int fd);
    ssize_t (*send)(int fd, const void* buf, size_t len, int flags);
    int (*recvmmsg)(int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout);
    int (*poll)(pollfd* fds, nfds_t nfds, int timeoutMs);
    int (*clock_gettime)(clockid_t clock, timespec* now);
    int (*sigaction)(int sig, const struct sigaction* act, struct sigaction* old);
    ssize_t (*write)(int fd, const void* buf, size_t len);
    int (*fcntl)(int fd, int cmd);
    int (*open)(const char* path, int flags);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
    int (*capset)(__user_cap_header_struct* header, const __user_cap_data_struct* data);
    int (*setitimer)(int which, const itimerval* value, itimerval* old);
    // The route dump's request and answers (link/route.h).
    ssize_t (*sendto)(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen);
    ssize_t (*recvmsg)(int fd, msghdr* msg, int flags);
};

extern const Sys linuxSys;

constexpr char ifname[] = "eth0";
constexpr int rcvbufSize = 4000;
constexpr int sndbufSize = 15000;

// A stop signal (SIGINT or SIGTERM) only marks itself `pending`; the first
// one also starts a tick, SIGALRM every stopTickMs. Neither restarts the
// call it interrupts, and the run's loops look at `pending` whenever a call
// comes back: a stop ends a blocking call at once, and one that lands
// between a look and the blocking call after it is brought out of that call
// by the next tick. While no stop has come nothing is spent on them.
struct Stops {
    volatile sig_atomic_t pending;
    long long endUs;  // once a write has seen the stop: when waiting for output ends
};
constexpr int stopTickMs = 10;

struct Link {
    const Sys* sys;
    int fd;
    Stops* stops;  // nullptr: signals are left as they are
};

// The last steps ask for the receive stamps of every frame, the NIC's where
// it stamps in hardware and the kernel's, or the kernel's alone where the
// first request is refused; and for the interface to take frames addressed
// to the side's own fixed address. They are only tried on a socket that the
// earlier steps left open.
enum OpenStep {
    openSocket,
    openIndex,
    openBind,
    openRcvbuf,
    openSndbuf,
    openStamps,
    openKernelStamps,
    openMember,
    openSteps
};

// What a failure of each open step is reported as.
extern const char* const openWords[openSteps];

// Opens /dev/null on whichever of standard input, output and error is
// closed (output or error open for reading only counts as closed), so that
// no descriptor the run opens later is taken for one of them. Returns 0 or
// the errno of the failed open.
int fillStandard(const Link& link);

// Gives up every capability, for good: to be called once the socket is
// open. Returns 0 or the errno of the failed capset.
int dropPrivilege(const Link& link);

// Ignores SIGPIPE: a write to a pipe whose reader left fails with EPIPE and
// is reported as any other failed write, instead of killing the process.
// Returns 0 or the errno of the failed sigaction.
int ignoreBrokenPipe(const Link& link);

// Sends SIGINT and SIGTERM to link.stops, through link, which must both
// last until releaseStops, and ignores SIGPIPE. Returns 0 or the errno of
// the failed sigaction.
int catchStops(const Link& link);

// Whether a stop signal has come.
inline bool stopped(const Link& link)
{
    return link.stops != nullptr && link.stops->pending != 0;
}

// Ignores SIGINT, SIGTERM and the tick from here on, for the end of a run:
// its stops must not outlive it, and a stop that comes after the run has
// ended has nothing left to stop. Returns 0 or the errno of the failed call.
int releaseStops(const Link& link);

// Opens the raw packet socket on interface `name` (the programs use
// ifname, the emulated board its own end of the link). Every step runs even when an
// earlier one failed; errs[step] is its errno, or 0. When the interface is
// not found or the bind fails the socket is closed again: unbound, it takes
// no frame, and a receive on it would wait for ever where a closed one
// fails at once and ends the run.
//
// A real NIC drops unicast frames that are not addressed to its own MAC
// before the kernel sees them, and the board answers the fixed address
// `accept` (the host's, for the programs), not the NIC's: the socket asks
// the NIC to take that address too, for as long as the socket lives (a NIC
// without unicast filters is made promiscuous instead).
void openLink(Link* link, int* errs, const char* name, const unsigned char* accept);

// For the emulated board and the benchmark's peer, not the programs: takes
// none of the frames that its own namespace sends out, queues up to
// peerRcvbuf bytes (as far as the system allows), so that a test peer does
// not drop what it is there to answer, and drops what was queued before.
// Returns 0 or errno.
constexpr int peerRcvbuf = 1 << 20;
int widenPeer(const Link& link);

// How long the programs wait for a frame before they say that they are
// still waiting: a blocking receive then ends with -EAGAIN.
constexpr int silenceMs = 1000;

// Makes a blocking receive end after waitUs (at least 1) without a frame.
// Returns 0 or errno.
int limitWait(const Link& link, long long waitUs);

// Frames that the kernel dropped since the last call, because the receive
// buffer was full: the count or -errno.
long long takeDrops(const Link& link);

// Returns 0 or the errno of the failed send.
int sendFrame(const Link& link, const unsigned char* frame, int len);

// Frames taken by one receive: it waits for the first and takes what is
// already queued behind it, so a burst of frames costs one call. The
// kernel's 4000-byte receive buffer holds about nine frames.
constexpr int batchFrames = 16;

// A frame's receive stamps, in nanoseconds, 0 where it has none: the
// kernel's, on the realtime clock, and the NIC's, on the NIC's own clock.
struct Stamps {
    long long kernelNs;
    long long nicNs;
};

// Reads the stamps that a receive's control messages carry.
Stamps readStamps(const msghdr& msg);

struct Batch {
    unsigned char frame[batchFrames][rcvlen];
    int len[batchFrames];  // the bytes taken: at most rcvlen, whatever the frame's length
    // When each frame arrived, on the monotonic clock, from the kernel's
    // stamp where there is one, or -errno if a clock failed.
    long long arrivalUs[batchFrames];
    long long nicNs[batchFrames];  // the NIC's stamp, on its own clock, or 0
    long long seenUs;              // the monotonic clock as the stamps were read, or -errno
    int count;                     // frames the last receive took
    long long offsetNs;            // the realtime clock less the monotonic, at the last reading
    long long offsetAtNs;          // when that was, on the monotonic clock; 0 before the first
    int lookScore;                 // whether looking before blocking pays: see receiveFrames
    unsigned waits;                // waits while the score said not to look
    // What the receive call is handed, set up once by prepareBatch.
    iovec data[batchFrames];
    mmsghdr msgs[batchFrames];
    alignas(cmsghdr) unsigned char control[batchFrames][CMSG_SPACE(sizeof(scm_timestamping))];
};

void prepareBatch(Batch* batch);

// A receive that blocks pays, on every reply, the kernel's wake-up of a
// halted processor and a switch back to the program: most of the host's
// turnaround when the board answers within microseconds. So a receive first
// looks without blocking, for up to this long, and only then blocks.
// Measured with host and board on processors of their own, over windows of
// 0 to 200 us: the round trip a reply shows falls from about 75 us to about
// 20 us once the window outlasts the board's own answer (about 20 us for a
// peer that itself blocks), and no further beyond; 25 us is at that edge,
// 50 us clears it with room for a slower board or a loaded host, and bounds
// what a silent board costs to one window's spin after the last answer.
constexpr long long pollWindowUs = 50;

// Looking pays only where the reply can come while the program looks: the
// board on another processor. On one processor the looks hold the very
// processor that the board, or a pipe's or terminal's reader, needs, and
// the reply cannot come until they give up. (A NIC's receive interrupt on
// the program's processor runs between two looks, and the looks can still
// see its frame arrive: they find out for themselves.) So the
// receive learns from its own looks whether they pay, with no system call
// beyond those the looks make:
// - a look that finds a frame right after an empty look, less than
//   lookGapUs after it, watched the frame arrive: evidence for looking;
// - a window that runs out empty: evidence against;
// - a frame found by the first look, or after a longer gap (the program
//   was off its processor and did not watch), is evidence of nothing.
// The score is a moving average of that evidence, up to lookFull; the
// receive looks while it is at least half, and otherwise still looks on one
// wait in probeEvery, so that a change of placement is noticed. It starts a
// little above half, so that two windows that run out stop the looks where
// they cannot pay, and sinks no lower than a little below half, so that one
// probe that pays starts them again.
// Rules that do worse, measured: a window that shrinks and grows again (on
// one processor a reply that comes soon after blocking looks like one the
// looks nearly caught); yielding the processor between looks; giving up at
// any gap between looks (a terminal's reader on the program's processor
// makes gaps apart too). Kernel busy polling (SO_BUSY_POLL,
// SO_PREFER_BUSY_POLL) does nothing for a packet socket, on veth or a real
// NIC: its receive path never records the NAPI id that busy polling needs
// (SO_INCOMING_NAPI_ID reads 0).
constexpr long long lookGapUs = 10;
constexpr int lookFull = 256;
constexpr int lookStart = lookFull / 2 + lookFull / 8;
constexpr int lookLeast = lookFull / 2 - lookFull / 16;
constexpr int lookShift = 3;  // each piece of evidence moves the score by an eighth of the way
constexpr unsigned probeEvery = 32;

// Waits for frames of any protocol, looking for pollWindowUs where looking
// pays and then blocking, takes up to `most` of them (at most batchFrames)
// and up to rcvlen bytes of each. Returns how many were taken, or -errno:
// -EINTR after a stop signal, or when a signal (a stop's tick, SIGSTOP and
// SIGCONT) cut the wait short. The frames' stamps are read by
// stampArrivals, which can wait until the answers are sent.
int receiveFrames(Batch* batch, const Link& link, int most);

// How far apart the two clocks' readings may fall, by the time between
// them, before a change of their distance is taken for a step.
constexpr long long stepSlackNs = 20000;

// Carries the stamps of the first `count` frames that the last receive
// took over to the monotonic clock: arrival is from the kernel's stamp
// where there is one, and the clock's reading otherwise.
void stampArrivals(Batch* batch, const Link& link, int count);

// Monotonic time in microseconds, or -errno.
long long readClock(const Link& link);

// How long output that would block is waited for once a stop has come.
constexpr int stopWaitMs = 1000;

// Writes all of text to fd, waiting while fd would block: as long as it
// takes, or, once a stop has come, until stopWaitMs after a write first saw
// it (then ETIMEDOUT), one bound for all the writes that follow a stop. What a write takes is kept, also when a signal
// cuts it short. Returns 0 or errno.
int writeText(const Link& link, int fd, const char* text, int len);

}
