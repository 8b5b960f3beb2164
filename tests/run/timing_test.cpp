// Which clock times each gap, and what the program's own readings let a
// stamp say: the kernel's stamps, the NIC's, their mixes, and steps and
// stalls of either clock.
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

TEST_F(RunTest, GapsRunFromTheKernelsTimestamps)
{
    // Read late by varying amounts: stamped frames keep their arrival times,
    // an unstamped one is timed when it is read. The same where only the
    // older request for the kernel's stamps is granted.
    for (const bool refused : {false, true}) {
        fake = Fake{};
        if (refused) {
            fake.failStep = fpga::openStamps;
            fake.failErr = EINVAL;
        }
        const Outcome o = runWith({
            {reply(1), startUs + 250, 0, 40, true},
            {reply(2), startUs + 1250, 0, 900, true},
            {reply(3), startUs + 2300, 0, 7, true},
            {reply(4), startUs + 2400, 0, 30, false},
        });
        EXPECT_EQ(fake.kernelStampsOnly, refused);
        EXPECT_EQ(o.err, refused ? "setsockopt(SO_TIMESTAMPING): Invalid argument\n" : "");
        EXPECT_EQ(o.out, answered("  250\t    0\t    1\t1\t    1\n") + answered(" 1000\t    1\t    2\t2\t    2\n") +
                             answered(" 1050\t    2\t    3\t3\t    3\n") + answered("  130\t    3\t    4\t4\t    4\n") +
                             summary0);
    }
}

TEST_F(RunTest, GapsBetweenTwoRepliesStampedByTheNicRunOnTheNicsClock)
{
    // The NIC's gaps differ from the kernel's (its stamps are truncated to
    // whole microseconds); a reply without the NIC's stamp (or with one no
    // clock can give), and the one after it, are timed on the monotonic
    // clock, as is the first, which is timed from the send. A reply carries
    // one stamp: one with the NIC's is timed on the monotonic clock as it is
    // read, 3 us late.
    const Outcome o = runWith({
        onNic(1, startUs + 250, nicBaseNs),
        onNic(2, startUs + 1250, nicBaseNs + 987654),
        {reply(3), startUs + 2300, 0, 5, true},
        onNic(4, startUs + 2400, nicBaseNs + 2000000),
        onNic(5, startUs + 3400, nicBaseNs + 3000999, false),
        onNic(6, startUs + 4400, nicBaseNs + 4000000),
        onNic(7, startUs + 5400, -4000000),
        onNic(8, startUs + 6400, nicBaseNs + 6000000),
    });
    EXPECT_EQ(o.out, answered("  253\t    0\t    1\t1\t    1\n") + answered("  987\t    1\t    2\t2\t    2\n") +
                         answered(" 1047\t    2\t    3\t3\t    3\n") + answered("  103\t    3\t    4\t4\t    4\n") +
                         answered(" 1000\t    4\t    5\t5\t    5\n") + answered("  999\t    5\t    6\t6\t    6\n") +
                         answered(" 1000\t    6\t    7\t7\t    7\n") + answered(" 1000\t    7\t    8\t8\t    8\n") +
                         summary0);
    EXPECT_EQ(o.err, "3 gaps timed by the NIC's clock, 5 by the kernel's\n");
}

TEST_F(RunTest, AStepOfEitherClockShowsInNoGapButTheOneItLandsIn)
{
    // Replies 1000 us apart, each read 3 us after it came. A clock steps
    // once the third reply is stamped, before the run reads it: the third
    // reply's gap is at most what the program's clock saw, and the fourth's
    // carries nothing of the step.
    const struct {
        const char* what;
        long long realStepUs;
        long long nicStepNs;
        const char* thirdGap;
        const char* end;
    } cases[] = {
        {"realtime forward", 5000000, 0, " 1003", "3 gaps timed by the NIC's clock, 1 by the kernel's\n"},
        {"realtime back", -5000000, 0, " 1003", "3 gaps timed by the NIC's clock, 1 by the kernel's\n"},
        {"realtime forward, less than a gap", 300, 0, " 1003", "3 gaps timed by the NIC's clock, 1 by the kernel's\n"},
        {"realtime back, less than a gap", -300, 0, " 1003", "3 gaps timed by the NIC's clock, 1 by the kernel's\n"},
        {"NIC forward", 0, 5000000000, " 1000", "2 gaps timed by the NIC's clock, 2 by the kernel's\n"},
        {"NIC back", 0, -5000000000, " 1000", "2 gaps timed by the NIC's clock, 2 by the kernel's\n"},
    };
    for (const auto& c : cases) {
        for (const bool nic : {false, true}) {
            if (!nic && c.nicStepNs != 0)
                continue;
            fake = Fake{};
            std::vector<Arrival> script;
            for (int i = 1; i <= 4; ++i) {
                const long long nicNs = nic ? nicBaseNs + 1000000ll * i + (i >= 3 ? c.nicStepNs : 0) : 0;
                script.push_back(onNic(i, startUs + 1000 * i, nicNs));
            }
            // Without the NIC, the kernel's stamp is the only one: the step
            // of the realtime clock is what the third gap is bounded by.
            script[2].realStepUs = c.realStepUs;
            const Outcome o = runWith(script);
            // The kernel's stamp of the third reply is carried over across
            // the step, the NIC's refused: it is timed as it was read, 3 us
            // late, as the second was (a reply carries one stamp, and the
            // NIC's is on no clock the program can carry over). The first
            // reply, timed from the send, is read 3 us late too where it
            // carries the NIC's stamp.
            const std::string third = " 1000";
            const std::string fourth = " 1000";
            EXPECT_EQ(o.out, answered(nic ? " 1003\t    0\t    1\t1\t    1\n" : " 1000\t    0\t    1\t1\t    1\n") +
                                 answered(" 1000\t    1\t    2\t2\t    2\n") +
                                 answered(third + "\t    2\t    3\t3\t    3\n") +
                                 answered(fourth + "\t    3\t    4\t4\t    4\n") + summary0)
                << c.what << (nic ? " with the NIC's stamps" : "");
            EXPECT_EQ(o.err, nic ? c.end : "") << c.what;
        }
    }
}

TEST_F(RunTest, AFrameQueuedBeforeTheFirstSendHasGapZero)
{
    const Outcome o = runWith({{reply(1), startUs - 13803, 0, 0, true}, {reply(2), startUs + 200, 0, 0, true}});
    EXPECT_EQ(o.out,
              answered("    0\t    0\t    1\t1\t    1\n") + answered("14003\t    1\t    2\t2\t    2\n") + summary0);
}

TEST_F(RunTest, AFailedClockIsReportedAndTheGapReadsZero)
{
    fake.failClock = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.out,
              answered("    0\t    0\t    1\t1\t    1\n") + answered("    0\t    1\t    2\t2\t    2\n") + summary0);
    const std::string line = "clock_gettime(): Invalid argument\n";
    EXPECT_EQ(o.err, line + line + line);
}

// The clock faults below are tried on the ring, and on the plain receive
// where the ring cannot be mapped: each keeps the same promises. Returns
// what the run says of the receive it is given.
std::string receiveBy(bool ring)
{
    fake = Fake{};
    if (ring)
        return "";
    fake.failStep = fpga::openRingMap;
    fake.failErr = ENOMEM;
    return "mmap(): Cannot allocate memory; frames are taken without the receive ring\n";
}

TEST_F(RunTest, AStalledNicClockTimesNoGap)
{
    // Sixty replies 229 to 394 us apart, all with one stamp of the NIC's:
    // every gap is the program's own.
    for (const bool ring : {true, false}) {
        const std::string said = receiveBy(ring);
        std::vector<Arrival> script;
        std::string expected;
        long long at = startUs;
        for (int i = 1; i <= 60; ++i) {
            const int gap = 229 + i * 37 % 166;
            script.push_back(onNic(i, at += gap, nicBaseNs));
            script.back().lateUs = 0;
            expected += inOrder(gap, i);
        }
        const Outcome o = runWith(script);
        EXPECT_EQ(o.out, expected + summary0) << ring;
        EXPECT_EQ(o.err, said);
    }
}

TEST_F(RunTest, AStepOfTheNicsClockShowsInNoGap)
{
    // Replies 29 us apart, seen as they come; the NIC's clock steps
    // forward by 0.8 ms (or back) at the fifth: its gap is the program's
    // own, and those after it the NIC's again.
    for (const bool ring : {true, false})
        for (const long long stepNs : {800000ll, -800000ll}) {
            const std::string said = receiveBy(ring);
            std::vector<Arrival> script;
            for (int i = 1; i <= 10; ++i) {
                const long long at = startUs + 29 * i;
                script.push_back(onNic(i, at, nicBaseNs + at * 1000 + (i >= 5 ? stepNs : 0)));
                script.back().lateUs = 0;
            }
            const Outcome o = runWith(script);
            std::string expected;
            for (int i = 1; i <= 10; ++i)
                expected += inOrder(29, i);
            EXPECT_EQ(o.out, expected + summary0) << stepNs << ' ' << ring;
            EXPECT_EQ(o.err, said + "8 gaps timed by the NIC's clock, 2 by the kernel's\n") << stepNs;
        }
}

TEST_F(RunTest, AStepOfTheRealtimeClockAtAReplyShowsInNoGap)
{
    // Replies 152 us apart, each taken some microseconds after it came (the
    // looks gave up; the program was woken), or 29 us apart and seen as they
    // come. The realtime clock steps once the third is stamped, before the
    // program reads it. (Steps that the readings cannot place on one side
    // of the stamp are below.)
    const struct {
        long long stepUs;
        int apartUs;
        long long lateUs;
    } cases[] = {
        {-400, 152, 87}, {400, 152, 87}, {-5000000, 152, 87}, {5000000, 152, 87}, {-50, 152, 30},
        {50, 152, 30},   {-50, 29, 0},   {50, 29, 0},         {-25, 29, 0},       {25, 29, 0},
    };
    for (const bool ring : {true, false})
        for (const auto& c : cases) {
            const std::string said = receiveBy(ring);
            std::vector<Arrival> script;
            for (int i = 1; i <= 5; ++i)
                script.push_back({reply(i), startUs + c.apartUs * i, 0, c.lateUs, true});
            script[2].realStepUs = c.stepUs;
            const Outcome o = runWith(script);
            std::string expected;
            for (int i = 1; i <= 5; ++i)
                expected += inOrder(c.apartUs, i);
            EXPECT_EQ(o.out, expected + summary0)
                << c.stepUs << " us, replies " << c.apartUs << " us apart, ring " << ring;
            EXPECT_EQ(o.err, said);
        }
}

TEST_F(RunTest, AStepOfTheRealtimeClockShowsInAtMostTheGapItLandsIn)
{
    // Replies 152 us apart, the third taken some microseconds after it came.
    // The realtime clock steps once the third is stamped (the step lands in
    // the fourth gap), or just before (in the third). The step shows in no
    // other gap, and in that one only as far as the program's own clock
    // allows: the third reply came after the second and by its taking.
    // The one exception is a step forward smaller than the lateness that
    // came just before the stamp: the readings cannot tell it from one just
    // after, and it shows in its gap and, the other way, in the next.
    constexpr int apartUs = 152;
    for (const bool ring : {true, false})
        for (const long long stepUs : {-20ll, 20ll, -50ll, 50ll, -400ll, 400ll, -5000000ll, 5000000ll})
            for (const long long lateUs : {0ll, 40ll, 87ll})
                for (const bool first : {false, true}) {
                    const std::string said = receiveBy(ring);
                    std::vector<Arrival> script;
                    for (int i = 1; i <= 5; ++i)
                        script.push_back({reply(i), startUs + apartUs * i, 0, i == 3 ? lateUs : 0, true});
                    (first ? script[2].realStepFirstUs : script[2].realStepUs) = stepUs;
                    const Outcome o = runWith(script);
                    const auto gaps = [](int third, int fourth) {
                        std::string text;
                        for (int i = 1; i <= 5; ++i)
                            text += inOrder(i == 3 ? third : i == 4 ? fourth : apartUs, i);
                        return text + summary0;
                    };
                    const int shown = apartUs + static_cast<int>(stepUs);
                    const bool allowed = first ? shown > 0 && shown <= apartUs + lateUs
                                               : shown >= apartUs - lateUs && shown < 2 * apartUs;
                    const std::string what = std::to_string(stepUs) + " us " + (first ? "before" : "after") +
                                             " the stamp, taken " + std::to_string(lateUs) + " us late, ring " +
                                             std::to_string(ring);
                    if (first && stepUs > 0 && stepUs <= lateUs) {
                        EXPECT_EQ(o.out, gaps(shown, 2 * apartUs - shown)) << what;
                    } else if (o.out != gaps(apartUs, apartUs)) {
                        EXPECT_TRUE(allowed) << what;
                        EXPECT_EQ(o.out, first ? gaps(shown, apartUs) : gaps(apartUs, shown)) << what;
                    }
                    EXPECT_EQ(o.err, said) << what;
                }
}

TEST_F(RunTest, WithoutTheNicsStampInTheRingTheKernelsTimesTheGaps)
{
    fake.failStep = fpga::openRingStamps;
    fake.failErr = EINVAL;
    const Outcome o = runWith({onNic(1, startUs + 250, nicBaseNs), onNic(2, startUs + 1250, nicBaseNs + 987654)});
    EXPECT_EQ(o.err, "setsockopt(PACKET_TIMESTAMP): Invalid argument\n");
    EXPECT_EQ(o.out, inOrder(250, 1) + inOrder(1000, 2) + summary0);
}

}
}
