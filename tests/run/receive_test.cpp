// The receive: the ring's slots, bursts, drops and cut frames, the looks and
// what they learn, waits, silences and a failed receive.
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

TEST_F(RunTest, AReceiveCutShortWithoutAStopGoesOn)
{
    // As after SIGSTOP and SIGCONT, which end a receive that has a time limit.
    const Outcome o = runWith({
        {reply(1), startUs + 100, 0},
        {{}, 0, EINTR},
        {reply(2), startUs + 300, 0},
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              answered("  100\t    0\t    1\t1\t    1\n") + answered("  200\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(o.err, "");
}

TEST_F(RunTest, ASilenceIsSaidOnceWithWhatTheKernelDropped)
{
    Arrival silence{{}, 0, 0};
    silence.silence = true;
    fake.drops = 3;
    const Outcome o =
        runWith({{reply(1), startUs + 100, 0}, silence, silence, {reply(2), startUs + 2000300, 0}, silence});
    const std::string waiting = "no frame from the board for 1 s; still waiting (Ctrl-C ends the run with its summary)";
    // Once a silence, the second after a reply came; the count is the run's so far.
    const std::string dropped = "; 3 frames dropped by the kernel so far\n";
    EXPECT_EQ(o.err,
              waiting + dropped + waiting + dropped + "3 frames dropped by the kernel: its receive buffer was full\n");
    EXPECT_EQ(o.out,
              answered("  100\t    0\t    1\t1\t    1\n") + answered("2000200\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(o.status, 1);
}

TEST_F(RunTest, FailuresOfTheSilenceLimitAndTheDropCountAreReported)
{
    // The limit is the plain receive's: the ring's wait is poll()'s.
    fake.refuseRing = true;
    fake.failStep = silenceStep;
    fake.failErr = ENOPROTOOPT;
    fake.failStats = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}});
    EXPECT_EQ(o.err, "setsockopt(PACKET_VERSION): Protocol not available; frames are taken without the receive ring\n"
                     "setsockopt(SO_RCVTIMEO): Protocol not available\n"
                     "getsockopt(PACKET_STATISTICS): Operation not supported\n");
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
}

TEST_F(RunTest, LooksWithoutBlockingForFiftyMicrosecondsThenBlocks)
{
    // The first reply comes 20 us after the first frame left: a look takes
    // it. The second comes 200 us after the answer: the looks give up 50 us
    // after the first of them, and a blocking receive takes it. The gaps
    // are the same either way.
    const Outcome o = runWith({{reply(1), startUs + 20, 0}, {reply(2), startUs + 220, 0}});
    EXPECT_EQ(o.out,
              answered("   20\t    0\t    1\t1\t    1\n") + answered("  200\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(fake.blocked, "pw");
    ASSERT_EQ(fake.blockedAtUs.size(), 1u);
    EXPECT_GE(fake.blockedAtUs[0], startUs + 20 + 50);
    EXPECT_LT(fake.blockedAtUs[0], startUs + 20 + 50 + 2 * fakePollUs);
}

TEST_F(RunTest, LooksGoOnWhereTheyCatchFramesAndStopWhereTheyCannot)
{
    // Where the looks catch every reply, the receive goes on looking. (The
    // last receive, past the script, is the test's stop.)
    runWith(paced({{300, 20}}));
    EXPECT_EQ(fake.blocked.substr(0, 300), std::string(300, 'p'));

    // Where the board shares the program's processor, each reply comes
    // right after a window ran out: the looks stop after two, and look
    // again on one wait in 32.
    fake = Fake{};
    runWith(paced({{300, onOwn}}));
    const std::string receives = fake.blocked.substr(0, 300);
    const size_t firstBlock = receives.find('b');
    EXPECT_EQ(firstBlock, 2u) << receives;
    EXPECT_EQ(receives.find('p'), std::string::npos) << receives;
    for (size_t at = firstBlock; at + fpga::probeEvery <= receives.size(); at += fpga::probeEvery) {
        const auto probes = std::count(receives.begin() + at, receives.begin() + at + fpga::probeEvery, 'w');
        EXPECT_EQ(probes, 1) << "waits " << at << " on: " << receives;
    }

    // A board apart that answers long after each window: the windows cost
    // the reply nothing, and the looks go on.
    fake = Fake{};
    runWith(paced({{300, 200}}));
    EXPECT_EQ(fake.blocked.substr(0, 300), std::string(300, 'w'));
}

TEST_F(RunTest, LooksFollowAChangeOfPlacement)
{
    // The board moves to another processor, however long it shared the
    // program's: the first probe that sees a reply come starts the looks
    // again, for good.
    runWith(paced({{400, onOwn}, {200, 20}}));
    EXPECT_LE(looksFrom(fake.blocked.substr(0, 600), 400), 400u + fpga::probeEvery) << fake.blocked;
    EXPECT_NE(fake.blocked.substr(300, 100).find('b'), std::string::npos) << fake.blocked;

    // It moves onto the program's processor: the looks stop within a few waits.
    fake = Fake{};
    runWith(paced({{100, 20}, {100, onOwn}}));
    EXPECT_EQ(fake.blocked.substr(0, 100), std::string(100, 'p'));
    EXPECT_LE(fake.blocked.find('b', 100), 100u + 8) << fake.blocked;
}

TEST_F(RunTest, TheSilenceIsCountedFromTheLastFrameHoweverOftenAWaitIsCutShort)
{
    // A signal that is not a stop cuts the wait short every 400 ms. Through
    // 4 s of silence the line comes once; through 0.9 s, not at all.
    const std::string waiting =
        "no frame from the board for 1 s; still waiting (Ctrl-C ends the run with its summary)\n";
    for (const long long silentUs : {4000000ll, 900000ll}) {
        fake = Fake{};
        fake.honourWaits = true;
        for (long long at = 400000; at < silentUs; at += 400000)
            fake.cutsAtUs.push_back(startUs + 100 + at);
        const Outcome o =
            runWith({{reply(1), startUs + 100, 0, 0, true}, {reply(2), startUs + 100 + silentUs, 0, 0, true}});
        EXPECT_EQ(o.err, silentUs > 1000000 ? waiting : "") << silentUs;
        char second[80];
        std::snprintf(second, sizeof second, "%5lld\t    1\t    2\t2\t    2\n", silentUs);
        EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + answered(second) + summary0);
        EXPECT_TRUE(fake.cutsAtUs.empty()) << silentUs;
        // The next silence is counted in whole seconds again.
        EXPECT_EQ(fake.waitUs, 1000000) << silentUs;
    }
}

TEST_F(RunTest, AProcessStoppedWhileARepliesCameSaysNoSilence)
{
    // Stopped inside the wait for a second and a half; the reply came
    // meanwhile and waits in the queue.
    fake.honourWaits = true;
    fake.haltedUntilUs = {startUs + 1500100};
    const Outcome o = runWith({{reply(1), startUs + 100, 0, 0, true}, {reply(2), startUs + 1200100, 0, 0, true}});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              answered("  100\t    0\t    1\t1\t    1\n") + answered("1200000\t    1\t    2\t2\t    2\n") + summary0);
}

TEST_F(RunTest, FramesQueuedTogetherTakeOneReceiveAndOneWrite)
{
    Arrival f2{foreign(60), startUs + 150, 0, 0, true};
    Arrival r2{reply(2), startUs + 200, 0, 0, true};
    Arrival f3{foreign(), startUs + 250, 0, 0, true};
    r2.queued = f3.queued = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, f2, r2, f3, {reply(3), startUs + 400, 0}});
    // The first reply comes after the looks gave up: a wait; the foreign
    // frame after it comes while they look, and the frames queued behind it
    // are taken with it; the last reply is waited for.
    EXPECT_EQ(fake.calls, "ws"
                          "rsw"
                          "sw"
                          "rsw"
                          "r"
                          "w");
    const std::string dump = "wrong mac of fpga:\n\t\t 00 00 00 00  00 02\n\n";
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + "received data length: 60\n" + dump +
                         answered("  100\t    1\t    2\t2\t    2\n") + "received data length: 177\n" + dump +
                         answered("  200\t    2\t    3\t3\t    3\n") + summary0);
    ASSERT_EQ(fake.sent.size(), 4u);
    EXPECT_EQ(fake.sent[3][14], 3);
}

TEST_F(RunTest, WhileOnlyRepliesComeOneFrameIsTakenAtATime)
{
    // Eight lone replies make the link calm; the foreign frame queued behind
    // the tenth is then taken by a receive of its own, which turns batches on.
    std::vector<Arrival> script;
    for (int i = 1; i <= 10; ++i)
        script.push_back({reply(i), startUs + 100 * i, 0, 0, true});
    Arrival f{foreign(60), startUs + 1050, 0, 0, true};
    f.queued = true;
    script.push_back(f);
    script.push_back({reply(11), startUs + 1100, 0, 0, true});
    // The receive without the ring shows what each receive could take.
    fake.refuseRing = true;
    const Outcome o = runWith(script);
    const std::vector<unsigned int> limits = {16, 16, 16, 16, 16, 16, 16, 16, 1, 1, 1, 16, 16};
    EXPECT_EQ(fake.limits, limits);
    EXPECT_EQ(fake.sent.size(), 12u);
    EXPECT_EQ(o.status, 1);
}

TEST_F(RunTest, AFailedReceiveIsReported)
{
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {{}, 0, ENETDOWN}, {reply(2), startUs + 300, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + summary0);
    EXPECT_EQ(o.err, "recvfrom(): Network is down\n");
}

TEST_F(RunTest, SlotsAreTakenInOrderAcrossTheRingsWrap)
{
    // 700 replies 10 us apart, in groups of seven that the ring holds
    // together: nearly three times round the ring.
    std::vector<Arrival> script;
    for (int i = 1; i <= 700; ++i) {
        script.push_back({reply(i), startUs + 10 * i, 0, 0, true});
        script.back().queued = i % 7 != 1;
    }
    const Outcome o = runWith(script);
    std::string expected;
    for (int i = 1; i <= 700; ++i)
        expected += inOrder(10, i);
    EXPECT_EQ(o.out, expected + summary0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake.ring.head, 700u % fpga::ringSlots);
    EXPECT_EQ(fake.sent.size(), 701u);
}

TEST_F(RunTest, ABurstOf64WithForeignFramesIsKeptWholeAndInOrder)
{
    // 40 replies and 24 foreign frames, all in the ring at once.
    std::vector<Arrival> script = {{reply(1), startUs + 100, 0, 0, true}};
    std::string expected = inOrder(100, 1);
    const std::string dump = "received data length: 60\nwrong mac of fpga:\n\t\t 00 00 00 00  00 02\n\n";
    int counter = 1;
    long long last = startUs + 100;
    for (int i = 0; i < 64; ++i) {
        const bool isForeign = i % 8 == 2 || i % 8 == 5 || i % 8 == 7;
        const long long at = startUs + 200 + i;
        script.push_back({isForeign ? foreign(60) : reply(++counter), at, 0, 0, true});
        script.back().queued = i > 0;
        expected += isForeign ? dump : inOrder(static_cast<int>(at - last), counter);
        if (!isForeign)
            last = at;
    }
    const Outcome o = runWith(script);
    EXPECT_EQ(counter, 41);
    EXPECT_EQ(o.out, expected + summary0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake.sent.size(), 42u);
    EXPECT_EQ(fake.ring.drops, 0u);
}

TEST_F(RunTest, WhatTheFullRingDroppedIsSaid)
{
    // 300 frames at once: the ring holds 256 of them.
    std::vector<Arrival> script;
    for (int i = 1; i <= 300; ++i) {
        script.push_back({reply(i), startUs + 100, 0, 0, true});
        script.back().queued = i > 1;
    }
    const Outcome o = runWith(script);
    EXPECT_EQ(o.err, "44 frames dropped by the kernel: its receive buffer was full\n");
    EXPECT_EQ(fake.sent.size(), 257u);
}

TEST_F(RunTest, AFrameLongerThanTheSlotIsTakenAsItsFirstBytes)
{
    const Outcome o = runWith({{reply(1, 0xff, 2000), startUs + 100, 0, 0, true}});
    const std::string full = "127 31 f" + std::string(36, 'f') + "\n";
    std::string allOnes = "received:\n";
    for (int i = 0; i < 8; ++i)
        allOnes += full;
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n", allOnes) + summary0);
    const auto* slot = reinterpret_cast<const tpacket2_hdr*>(fake.ring.memory);
    EXPECT_EQ(slot->tp_len, 2000u);
    EXPECT_LT(slot->tp_snaplen, 2000u);
    EXPECT_GE(slot->tp_snaplen, 177u);
}

TEST_F(RunTest, WhereTheLooksPayAReplyCostsOneSystemCall)
{
    // Replies 20 us after each answer: every one is seen by a look, and
    // answered; the text of each is the other call.
    const Outcome o = runWith(paced({{5, 20}}));
    EXPECT_EQ(fake.calls, "ws"
                          "sw"
                          "sw"
                          "sw"
                          "sw"
                          "sw"
                          "r"
                          "w");
    EXPECT_EQ(fake.blocked, "ppppp");
    EXPECT_EQ(o.status, 1);
}

int pollTimeoutMs;

TEST_F(RunTest, AWaitBeyondWhatPollTakesIsAWaitForEver)
{
    // The emulated board without an idle limit waits for ever: poll()
    // must not be handed a limit that ends after some days.
    fpga::Sys sys = fakeSys;
    sys.poll = [](pollfd*, nfds_t, int timeoutMs) {
        pollTimeoutMs = timeoutMs;
        return 0;
    };
    alignas(4096) static unsigned char slots[fpga::ringBytes];
    static fpga::Batch batch;
    batch.ring = {1, fpga::ringSlots, slots, 0, 0, 0};
    fpga::prepareBatch(&batch);
    batch.looks.score = 0;  // straight to the wait
    const fpga::Link link{&sys, fakeFd, nullptr};
    for (const auto& [waitUs, ms] : {std::pair{1ll << 50, -1}, {1000000ll, 1000}, {1ll, 1}, {1001ll, 2}}) {
        pollTimeoutMs = 0;
        EXPECT_EQ(fpga::receiveFrames(&batch, link, 1, waitUs), -EAGAIN);
        EXPECT_EQ(pollTimeoutMs, ms) << waitUs;
    }
}

}
}
