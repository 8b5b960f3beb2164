#pragma once

// The fake system that the run's tests run it on: the kernel's side of the
// socket, the ring (tests/fake/ring.h), the clocks, signals and output, as
// a script of arrivals says.
#include "app/run.h"
#include "tests/fake/ring.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

namespace runtest {

constexpr int fakeFd = 7;
constexpr int routeFd = 9;  // the route dump's netlink socket, which finds no default route
constexpr int fakeIndex = 3;
constexpr long long startUs = 5000000;
constexpr int openNull = 100;     // failStep: opening /dev/null fails
constexpr int silenceStep = 101;  // failStep: the receive's time limit cannot be set

// The monotonic clock's reading of the realtime clock's epoch.
constexpr long long realOffsetUs = 1766000000000000;

struct Arrival {
    std::vector<unsigned char> bytes;
    long long atUs;                 // when the kernel queued it
    int waitErr;                    // when set, the wait fails with it instead
    long long lateUs = 0;           // how much later the run gets to read it
    bool stamped = false;           // whether it carries the kernel's timestamp
    bool queued = false;            // already queued behind the one before: taken by the same receive
    bool stop = false;              // instead, a stop signal comes while the run waits
    bool stopWhileBlocked = false;  // ... once it has stopped looking and blocks
    bool silence = false;           // instead, the blocking receive's time limit passes
    long long nicNs = 0;            // the NIC's stamp, on its own clock; 0 for none
    long long realStepUs = 0;       // the realtime clock steps by this once the frame is stamped
    long long realStepFirstUs = 0;  // ... or just before it is stamped
    bool stopOnReturn = false;      // a stop comes as the receive that takes it returns
    // When set, a board on the program's own processor sends it: it comes
    // this long after the program stops looking and waits, never while it looks.
    long long afterBlockUs = -1;
};

// How far the clock moves while a look without blocking finds nothing.
constexpr long long fakePollUs = 7;

struct Fake {
    int failStep = -1;
    int failErr = 0;
    bool failSend = false;
    bool failWrite = false;
    int closedStd = -1;  // standard descriptor that starts closed
    int opened = -1;     // what open gave /dev/null
    bool failClock = false;
    bool failSignals = false;
    int stopAtSend = -1;  // a stop signal comes while this send (0 = the first frame's) is made
    bool closed = false;
    int closes = 0;
    std::vector<Arrival> script;
    size_t next = 0;
    long long nowUs = startUs - 20000;
    std::vector<std::vector<unsigned char>> sent;
    std::string calls;  // r for each receive, s for each send, w for each write
    // For each receive that took frames: p if a look took them, w if the
    // looks found nothing and a blocking receive took them, b if it
    // blocked without looking.
    std::string blocked;
    bool lookedEmpty = false;
    int polls = 0;                       // looks that found nothing
    std::vector<long long> blockedAtUs;  // the clock when each blocking receive began
    bool stoppedBlocking = false;        // whether a scripted stop came during a blocking receive
    bool member = false;                 // whether the socket asked for the host's address
    unsigned drops = 0;                  // what the kernel dropped since the last reading
    bool failStats = false;
    int readOnlyStd = -1;  // standard descriptor that starts open for reading only
    bool reopened = false;
    bool capsDroppedAfter = false;  // capabilities given up, after the socket was set up
    bool failCaps = false;
    int writes = 0;       // writes made
    int stopAtWrite = 0;  // a stop signal comes during this write (1 = the first)
    size_t partly = 0;    // ... which has taken this much by then
    int blockFrom = 0;    // from this write on, output never drains
    bool tickStarted = false;
    bool tickStopped = false;
    std::vector<unsigned int> limits;  // how many frames each receive could take
    bool kernelStampsOnly = false;     // SO_TIMESTAMPING was refused, SO_TIMESTAMPNS taken
    long long realStepUs = 0;          // how far the realtime clock has stepped
    // When set, a blocking receive ends as the kernel's would: at the time
    // limit that the run set last, or at the next of cutsAtUs, when a
    // signal that is not a stop cuts it short.
    bool honourWaits = false;
    long long waitUs = 0;
    std::vector<long long> cutsAtUs;
    // ... or at the first of these, when the process was stopped inside it
    // (SIGSTOP) until then, whatever came meanwhile.
    std::vector<long long> haltedUntilUs;
    // The receive ring, as the kernel keeps it.
    fake::KernelRing ring;
    bool refuseRing = false;            // PACKET_VERSION is refused: the plain receive
    bool ringKernelStampsOnly = false;  // PACKET_TIMESTAMP was refused
    int sockErr = 0;                    // what SO_ERROR says
    int lookReads = 0;                  // clock readings while the program waits, since the last frame
    std::vector<int> pollMs;            // the time limit of each wait in poll()
};

extern Fake fake;
extern const fpga::Sys fakeSys;

// Whether the program has the ring mapped.
bool ringMode();

// A reply from the board with this counter, and a frame from elsewhere.
std::vector<unsigned char> reply(int counter, unsigned char fill = 0, int len = fpga::rcvlen);
std::vector<unsigned char> foreign(int len = fpga::rcvlen);

struct Outcome {
    int status;
    std::string startup;
    std::string out;  // everything after the start-up text
    std::string err;
    bool stopsIgnoredAfter = true;  // how the run left SIGINT and SIGTERM
};

// Runs the whole exchange on the script.
Outcome runWith(std::vector<Arrival> script);

// The run catches the stop signals of this test process, and leaves them
// ignored.
void releaseStops();

class RunTest : public testing::Test {
protected:
    void SetUp() override { fake = Fake{}; }
    void TearDown() override { releaseStops(); }
};

extern const std::string zeroRecords;
extern const std::string summary0;
extern const std::string summary1;

// A frame's text: its length line, the status line, and its records.
std::string answered(const std::string& status, const std::string& records = zeroRecords, int len = 177);

// A NIC clock far from the system's: the epoch of a clock that started at 0.
constexpr long long nicBaseNs = 37000000123;

// A reply stamped by the NIC (and, for the plain receive, the kernel), read 3 us late.
Arrival onNic(int counter, long long atUs, long long nicNs, bool stamped = true);

// Replies that each come `afterUs` after the one before, for each of the
// spans given, as a board on another processor (20 us: the looks see them
// come; 200 us: they come long after the looks gave up), or on the
// program's own (onOwn: 5 us after the program stops looking and blocks,
// never while it looks).
constexpr long long onOwn = -5;
std::vector<Arrival> paced(std::initializer_list<std::pair<int, long long>> spans);

// Where the receives from `from` on start looking for good.
size_t looksFrom(const std::string& receives, size_t from);

// A reply's text with the usual status, timed `gap` us after the one before.
std::string inOrder(int gap, int counter);

}
