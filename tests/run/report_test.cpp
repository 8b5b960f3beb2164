// The report's text: status lines, sequence verdicts, foreign and short
// frames, the budget, answers before text, and failed sends and writes.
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

// An empty script leaves the run its start-up text, its first frame and one receive, which meets
// the test's stop. That is why the status is 1 and the report is only the summary.
TEST_F(RunTest, StartsWithTheBurstsAndThePayload)
{
    const Outcome o = runWith({});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, summary0);
    EXPECT_EQ(o.err, "");
    // The heading's offset proves the size of what precedes it: eight lines of 149 characters,
    // newline included, make 1192. A missing heading would give npos and fail too.
    EXPECT_EQ(o.startup.find("original data format:\n"), 8u * 149);
    ASSERT_EQ(fake.sent.size(), 1u);
    const auto& first = fake.sent[0];
    ASSERT_EQ(first.size(), 165u);
    // Two six-byte addresses (destination, then source), two zero bytes, then the three-byte
    // counter, still 0 in the first frame. The payload starts at byte 17 and fills the other 148
    // of the 165 bytes.
    const unsigned char head[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(head, head + sizeof head, first.begin()));
}

// The columns are the gap in us, the previous board counter, this one, its low four bits and the
// number of replies so far. Counter 5 after 3 is starred once; 6 after 5 is in order again, so the
// summary counts one wrong frame. A gap of 1500000 overflows its five-place column and is printed
// whole.
TEST_F(RunTest, StarsEveryBreakInTheBoardCounter)
{
    const Outcome o = runWith({
        {reply(1), startUs + 250, 0},
        {reply(2), startUs + 1250, 0},
        {reply(3), startUs + 1501250, 0},
        {reply(5), startUs + 1501300, 0},
        {reply(6), startUs + 1501400, 0},
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, answered("  250\t    0\t    1\t1\t    1\n") + answered(" 1000\t    1\t    2\t2\t    2\n") +
                         answered("1500000\t    2\t    3\t3\t    3\n") +
                         answered("   50\t    3\t    5\t5\t    4\t*\n") + answered("  100\t    5\t    6\t6\t    5\n") +
                         summary1);
    ASSERT_EQ(fake.sent.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        // The frames sent carry the run's own count of replies, not the board's counter: the last
        // one holds 5 although the board said 6. Byte 14 is the counter's low byte, enough for
        // values this small.
        EXPECT_EQ(fake.sent[i][14], i);
        EXPECT_TRUE(std::equal(fake.sent[0].begin() + 17, fake.sent[0].end(), fake.sent[i].begin() + 17));
    }
}

TEST_F(RunTest, SequenceVerdicts)
{
    // One character of stars stands for each reply, '*' where a star is due. The first reply is
    // judged against 0, so 1 passes while 7 and 15 do not. A repeated 3 is as wrong as a skipped
    // 2. 16777215 followed by 0 is in order, since the counter has 24 bits, and 15 to 16 shows
    // that only the printed low digit wraps.
    const struct {
        std::vector<int> counters;
        std::string stars;
        int wrong;
    } cases[] = {
        {{7}, "*", 1},
        {{1, 3, 3}, "-**", 2},
        {{16777214, 16777215, 0, 1}, "*---", 1},
        {{15, 16, 17}, "*--", 1},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh fake, or the frames and script position of the case before would
        // carry over.
        fake = Fake{};
        std::vector<Arrival> script;
        for (size_t i = 0; i < c.counters.size(); ++i)
            script.push_back({reply(c.counters[i]), startUs + 10 * long(i + 1), 0});
        const Outcome o = runWith(script);
        std::string expected;
        int prev = 0;
        for (size_t i = 0; i < c.counters.size(); ++i) {
            char status[80];
            // Each gap is 10: the replies come 10 us apart, and the first comes 10 us after the
            // start.
            std::snprintf(status, sizeof status, "%5d\t%5d\t%5d\t%d\t%5zu%s\n", 10, prev, c.counters[i],
                          c.counters[i] & 0xf, i + 1, c.stars[i] == '*' ? "\t*" : "");
            expected += answered(status);
            prev = c.counters[i];
        }
        expected += "the total number of wrong frames is:" + std::to_string(c.wrong) + "\n";
        EXPECT_EQ(o.out, expected) << c.stars;
    }
}

// Foreign frames leave the reply count, the previous counter and the clock alone: the second
// reply's gap is 400 - 100 = 300, measured from the last reply. Three frames sent are the first
// one and two answers.
TEST_F(RunTest, ForeignFramesAreShownAndSkipped)
{
    const Outcome o = runWith({
        {reply(1), startUs + 100, 0},
        {foreign(), startUs + 200, 0},
        {foreign(60), startUs + 300, 0},
        {reply(2), startUs + 400, 0},
    });
    const std::string dump = "wrong mac of fpga:\n\t\t 00 00 00 00  00 02\n\n";
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + "received data length: 177\n" + dump +
                         "received data length: 60\n" + dump + answered("  300\t    1\t    2\t2\t    2\n") + summary0);
    EXPECT_EQ(fake.sent.size(), 3u);
    EXPECT_EQ(fake.sent[2][14], 2);
}

// A reply of 41 bytes is refused, while the next test has one of 42 accepted. Its length is still
// printed, and the summary still follows.
TEST_F(RunTest, TooShortFrameEndsTheRun)
{
    const Outcome o = runWith({
        {reply(1), startUs + 100, 0},
        {reply(2, 0, 41), startUs + 200, 0},
        {reply(3), startUs + 300, 0},
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n") + "received data length: 41\n" + summary0);
    EXPECT_EQ(o.err, "recvfrom():: Bad message\n");
    // The short frame was the second taken; the good reply behind it stays unread.
    EXPECT_EQ(fake.next, 2u);
}

TEST_F(RunTest, ShortReplyReadsZeroPastItsEnd)
{
    // A record is 20 bytes: 7 bits and 5 bits in decimal, then 37 hex digits. Eight of them after
    // the 17-byte header make the full reply of 177 bytes.
    const std::string full = "127 31 f" + std::string(36, 'f') + "\n";
    const std::string zero = "000 00 0" + std::string(36, '0') + "\n";
    std::string allOnes = "received:\n";
    for (int i = 0; i < 8; ++i)
        allOnes += full;
    // Bytes 17-41 arrive: all of record 0 and the first five bytes of record 1.
    std::string cut = "received:\n" + full + "127 31 fffffff" + std::string(30, '0') + "\n";
    for (int i = 0; i < 6; ++i)
        cut += zero;
    // The full reply of ones goes first, so that bytes left over from it would show as ones where
    // the cut reply must read zero.
    const Outcome o = runWith({
        {reply(1, 0xff), startUs + 100, 0},
        {reply(2, 0xff, 42), startUs + 200, 0},
    });
    EXPECT_EQ(o.out, answered("  100\t    0\t    1\t1\t    1\n", allOnes) +
                         answered("  100\t    1\t    2\t2\t    2\n", cut, 42) + summary0);
}

// One reply more than the budget is scripted, so that stopping at 1001 is the run's doing and not
// the script's end. Here the status is 0, unlike in a run that is stopped.
TEST_F(RunTest, SpendsTheBudgetOn1001Replies)
{
    std::vector<Arrival> script;
    for (int i = 1; i <= 1002; ++i)
        script.push_back({reply(i), startUs + 10 * i, 0});
    const Outcome o = runWith(script);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(fake.next, 1001u);
    // The first frame and 1001 answers: the last reply of the budget is answered too.
    ASSERT_EQ(fake.sent.size(), 1002u);
    EXPECT_EQ(fpga::getCounter(fake.sent.back().data()), 1001);
    const std::string last = answered("   10\t 1000\t 1001\t9\t 1001\n") + summary0;
    // Without this check a shorter report would make the subtraction below wrap, and substr would
    // throw.
    ASSERT_GE(o.out.size(), last.size());
    EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last);
}

TEST_F(RunTest, AnswersBeforeItPrints)
{
    // The start-up text, then the first frame; three calls a reply: the
    // receive, the answer, then the text.
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    // The closing "r" is the receive that meets the stop, and the "w" after it is the summary.
    EXPECT_EQ(fake.calls, "ws"
                          "rsw"
                          "rsw"
                          "r"
                          "w");
    EXPECT_EQ(o.out,
              answered("  100\t    0\t    1\t1\t    1\n") + answered("  100\t    1\t    2\t2\t    2\n") + summary0);
}

TEST_F(RunTest, AFailedSendInABatchIsReportedAfterItsFramesText)
{
    fake.failSend = true;
    Arrival r2{reply(2), startUs + 200, 0};
    Arrival f{foreign(60), startUs + 250, 0};
    // Both frames wait behind the first reply, so one receive takes all three.
    r2.queued = f.queued = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, r2, f});
    // Standard error and output are captured apart, so the order shows in
    // the writes: each reply's text is written before its failure is
    // reported, then the foreign frame's.
    EXPECT_EQ(fake.calls, "ws"
                          "rsswww"
                          "r"
                          "w");
    const std::string line = "sendto(): No buffer space available\n";
    // Three sends fail: the first frame and the answers to the two replies. The foreign frame is
    // not answered, so it adds no line.
    EXPECT_EQ(o.err, line + line + line);
}

TEST_F(RunTest, NothingAfterTheLastReplyOfTheBudgetIsTaken)
{
    std::vector<Arrival> script;
    for (int i = 1; i <= 1003; ++i) {
        script.push_back({reply(i), startUs + 10 * i, 0, 0, true});
        // Replies 1001 to 1003 are queued behind 1000, so two more are already at hand when the
        // budget runs out; neither may be answered or printed.
        script.back().queued = i > 1000;
    }
    const Outcome o = runWith(script);
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(fake.sent.size(), 1002u);
    const std::string last = answered("   10\t 1000\t 1001\t9\t 1001\n") + summary0;
    ASSERT_GE(o.out.size(), last.size());
    EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last);
}

// The report reads as it would with working sends, because the fake delivers its script whether or
// not a frame left. The three lines are for the first frame and two answers.
TEST_F(RunTest, FailedSendsAreReportedAndTheRunGoesOn)
{
    fake.failSend = true;
    const Outcome o = runWith({{reply(1), startUs + 100, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.out,
              answered("  100\t    0\t    1\t1\t    1\n") + answered("  100\t    1\t    2\t2\t    2\n") + summary0);
    const std::string line = "sendto(): No buffer space available\n";
    EXPECT_EQ(o.err, line + line + line);
}

TEST_F(RunTest, FailedWritesOfTheReportAreReported)
{
    // The first failure ends the run, and is the only one reported: the
    // start-up text's ends it before the first frame leaves.
    fake.failWrite = true;
    const Outcome o =
        runWith({{reply(1), startUs + 100, 0}, {foreign(), startUs + 150, 0}, {reply(2), startUs + 200, 0}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.startup + o.out, "");
    EXPECT_EQ(o.err, "write(): No space left on device\n");
    // The first frame leaves only after the start-up text is written, so a failed write, unlike a
    // failed send, stops the run with nothing sent or received.
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ(fake.next, 0u);
}

}
}
