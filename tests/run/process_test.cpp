// The process's own concerns: stop signals and their tick, in every place a
// stop can land, standard descriptors, capabilities and the set-up of the
// signals.
#include "tests/run/fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <string>
#include <vector>

namespace runtest {
namespace {

TEST_F(RunTest, StopSignalWhileWaitingEndsTheRunAtOnce)
{
    // While the receive looks without blocking, and once it blocks.
    for (const bool whileBlocked : {false, true}) {
        fake = Fake{};
        Arrival stop{{}, 0, 0};
        stop.stop = true;
        stop.stopWhileBlocked = whileBlocked;
        const Outcome o = runWith({{reply(1), startUs + 100, 0}, stop, {reply(2), startUs + 300, 0}});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(fake.sent.size(), 2u);
        EXPECT_EQ(fake.stoppedBlocking, whileBlocked);
        releaseStops();
    }
}

TEST_F(RunTest, AStopDuringAnAnswerEndsTheRunWhetherTheReceiveLooksOrNot)
{
    // The stop comes while the 50th reply is answered, once the looks have
    // stopped (replies 200 us apart) or while they go on (20 us): the next
    // receive takes nothing, blocking or not.
    for (const long long afterUs : {onOwn, 20ll}) {
        fake = Fake{};
        fake.stopAtSend = 50;
        const Outcome o = runWith(paced({{60, afterUs}}));
        EXPECT_EQ(fake.next, 50u) << afterUs;
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '*'), 0);
    }
}

TEST_F(RunTest, NoStopHandlerOutlivesTheRun)
{
    // A stop that comes while main closes standard output, after the run's
    // state is gone, finds the stop signals ignored.
    for (const bool stopped : {false, true}) {
        fake = Fake{};
        Arrival stop{{}, 0, 0};
        stop.stop = stopped;
        const Outcome o = runWith(stopped ? std::vector<Arrival>{stop} : std::vector<Arrival>{{{}, 0, ENETDOWN}});
        EXPECT_TRUE(o.stopsIgnoredAfter) << (stopped ? "after a stop" : "after the link went down");
        EXPECT_TRUE(fake.tickStopped);
    }
}

TEST_F(RunTest, AStopWhileTheStartUpTextIsBlockedEndsTheRunBeforeAnyFrame)
{
    // Standard output that never drains: the stop's tick brings the write
    // back every 10 ms, and a second after the stop the run gives up.
    fake.stopAtWrite = 1;
    fake.blockFrom = 1;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.startup + o.out, "");
    EXPECT_EQ(o.err, "write(): Connection timed out\n");
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_TRUE(fake.tickStarted);
    EXPECT_GE(fake.nowUs, startUs + 1000000);
    EXPECT_LT(fake.nowUs, startUs + 1000000 + 2 * proc::stopTickMs * 1000);
}

TEST_F(RunTest, AStopDuringAWriteKeepsWhatItTookAndWritesTheRest)
{
    // The stop comes when 40 bytes of the first reply's text are written:
    // the rest follows, then the summary, and nothing more is received.
    fake.stopAtWrite = 2;
    fake.partly = 40;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.next, 1u);
}

TEST_F(RunTest, AReplyTextThatCannotDrainAfterAStopGetsNoSummaryGluedToIt)
{
    fake.stopAtWrite = 2;
    fake.partly = 40;
    fake.blockFrom = 3;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n").substr(0, 40));
    EXPECT_EQ(o.err, "write(): Connection timed out\n");
}

TEST_F(RunTest, StopSignalWhileBusyEndsTheRunAtTheNextWait)
{
    // It comes while the answer to the second reply is sent: that reply is
    // still printed, and the third is never received.
    fake.stopAtSend = 2;
    const Outcome o =
        runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}, {reply(3), startUs + 300, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              answered("  100\t    0\t    1\t1\t    1\n") + answered("  100\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake.next, 2u);
}

TEST_F(RunTest, AStopInABatchEndsItThere)
{
    // Three replies and a foreign frame taken by one receive (read as the
    // last of them came, and timed then: they carry no stamp). The stop
    // comes as the receive returns, or while the first of them is
    // answered: nothing after it is answered or shown, so that the report
    // shows one reply for each frame sent after the first.
    for (const bool onReturn : {true, false}) {
        fake = Fake{};
        std::vector<Arrival> script = {{reply(1), startUs + 100, 0},
                                       {reply(2), startUs + 200, 0},
                                       {foreign(), startUs + 210, 0},
                                       {reply(3), startUs + 220, 0},
                                       {reply(4), startUs + 230, 0}};
        for (size_t i = 2; i < script.size(); ++i)
            script[i].queued = true;
        script[1].stopOnReturn = onReturn;
        if (!onReturn)
            fake.stopAtSend = 2;
        const Outcome o = runWith(script);
        const std::string first = answered("  100\t    0\t    1\t1\t    1\n");
        EXPECT_EQ(o.out, onReturn ? first + summary0 : first + answered("  130\t    1\t    2\t2\t    2\n") + summary0)
            << (onReturn ? "as the receive returns" : "during the first answer");
        EXPECT_EQ(fake.sent.size(), onReturn ? 2u : 3u);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(RunTest, StopSignalAtStartUpEndsTheRunAtTheFirstWait)
{
    fake.stopAtSend = 0;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, summary0);
    EXPECT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.next, 0u);
}

TEST_F(RunTest, AClosedStandardDescriptorIsOpenedOnDevNullFirst)
{
    for (int fd = 0; fd <= 2; ++fd) {
        fake = Fake{};
        fake.closedStd = fd;
        const Outcome o = runWith({{reply(1), startUs + 100, 0}});
        EXPECT_EQ(fake.opened, fd);
        EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0) << fd;
    }
    // Output or error open for reading only, as the C library leaves a
    // closed one for a program with a file capability: taken as closed.
    // Standard input may well be read only.
    for (int fd = 0; fd <= 2; ++fd) {
        fake = Fake{};
        fake.readOnlyStd = fd;
        const Outcome o = runWith({{reply(1), startUs + 100, 0}});
        EXPECT_EQ(fake.opened, fd == 0 ? -1 : fd) << fd;
        EXPECT_EQ(o.status, 1) << fd;
    }
    fake = Fake{};
    fake.closedStd = 1;
    fake.failStep = openNull;
    fake.failErr = EMFILE;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "open(/dev/null): Too many open files\n");
    EXPECT_EQ(o.startup + o.out, "");
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(RunTest, EveryCapabilityGoesOnceTheSocketIsOpen)
{
    runWith({{reply(1), startUs + 100, 0}});
    EXPECT_TRUE(fake.capsDroppedAfter);
    fake = Fake{};
    fake.failCaps = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.err, "capset(): Operation not permitted\n");
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
}

TEST_F(RunTest, AFailedSignalSetUpIsReportedAndTheRunGoesOn)
{
    fake.failSignals = true;
    // No stop can end it: the link going down does.
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {{}, 0, ENETDOWN}});
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
    EXPECT_EQ(o.err, "sigaction(): Invalid argument\nrecvfrom(): Network is down\n");
}

}
}
