/*
 * Runs the option parser on argument lists built in memory and checks what it returns, what it
 * stores and what it says. Both tests go through one helper, which adds the program name and turns
 * the parser's text buffer into a string. One test follows a good command line into the options;
 * the other walks a table of bad ones, each with its exact message.
 */
#include "sim/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

sim::Parse parse(sim::Options* options, std::string* message, std::vector<const char*> args)
{
    // The list is a copy, so the insertion leaves the caller's table as it was. No null pointer
    // follows the last argument, so the parser must stop by the count.
    args.insert(args.begin(), "boardsim");
    // Zeroed, so that the message is an empty string where the parser writes none.
    char text[sim::messageLen] = {};
    const sim::Parse result = sim::parseOptions(options, text, static_cast<int>(args.size()), args.data());
    *message = text;
    return result;
}

TEST(BoardOptions, FaultsNameTheirReply)
{
    sim::Options o;
    std::string message;
    ASSERT_EQ(parse(&o, &message,
                    {"--interface", "b1", "--start", "16777215", "--skip", "3", "--delay", "4:1300000", "--cut", "5:14",
                     "--foreign", "6:2", "--stop-after", "1", "--idle-timeout", "500"}),
              sim::Parse::run);
    EXPECT_STREQ(o.interface, "b1");
    EXPECT_EQ(o.start, 16777215);
    EXPECT_EQ(o.idleMs, 500);
    // Must stop the test on a mismatch: the loop below runs to this count and would read past the
    // five expected rows.
    ASSERT_EQ(o.count, 5);
    // In command-line order: "4:1300000" splits into reply 4 and value 1300000, while a fault
    // given only a reply has value 0.
    const struct {
        sim::Fault fault;
        long reply, value;
    } expected[] = {
        {sim::Fault::skip, 3, 0},    {sim::Fault::delay, 4, 1300000}, {sim::Fault::cut, 5, 14},
        {sim::Fault::foreign, 6, 2}, {sim::Fault::stopAfter, 1, 0},
    };
    for (int i = 0; i < o.count; ++i) {
        EXPECT_EQ(o.injections[i].fault, expected[i].fault) << i;
        EXPECT_EQ(o.injections[i].reply, expected[i].reply) << i;
        EXPECT_EQ(o.injections[i].value, expected[i].value) << i;
    }
    EXPECT_EQ(parse(&o, &message, {"--skip", "1", "--help"}), sim::Parse::help);
    EXPECT_EQ(parse(&o, &message, {"--skip", "1", "--version"}), sim::Parse::version);
}

TEST(BoardOptions, BadOptionsSayWhich)
{
    // The limits meet the good line above: a start of 16777215 passes and 16777216 does not, a cut
    // at 14 passes and 13 does not. Blanks and signs, which strtol would take, are refused too,
    // and the message repeats the value unchanged, hence the two spaces before 5.
    const struct {
        std::vector<const char*> args;
        const char* message;
    } cases[] = {
        {{"--frobnicate", "1"}, "unknown option: --frobnicate"},
        {{"stray"}, "unknown option: stray"},
        {{"--skip"}, "--skip needs a value"},
        {{"--skip", "0"}, "bad value for --skip: 0"},
        {{"--skip", "3x"}, "bad value for --skip: 3x"},
        {{"--delay", "4"}, "bad value for --delay: 4"},
        {{"--delay", ":5"}, "bad value for --delay: :5"},
        {{"--cut", "2:178"}, "bad value for --cut: 2:178"},
        {{"--cut", "2:0"}, "bad value for --cut: 2:0"},
        {{"--start", "16777216"}, "bad value for --start: 16777216"},
        {{"--start", "-1"}, "bad value for --start: -1"},
        {{"--interface", "a-name-far-too-long"}, "bad value for --interface: a-name-far-too-long"},
        {{"--idle-timeout", "0"}, "bad value for --idle-timeout: 0"},
        {{"--stop-after", "0"}, "bad value for --stop-after: 0"},
        {{"--short-after", "0"}, "bad value for --short-after: 0"},
        {{"--cut", "2:13"}, "bad value for --cut: 2:13"},
        {{"--cut", "2:1"}, "bad value for --cut: 2:1"},
        {{"--start", " 5"}, "bad value for --start:  5"},
        {{"--start", "+5"}, "bad value for --start: +5"},
        {{"--start", "-0"}, "bad value for --start: -0"},
        {{"--delay", "+1:5"}, "bad value for --delay: +1:5"},
        {{"--delay-all", "5 "}, "bad value for --delay-all: 5 "},
    };
    for (const auto& c : cases) {
        // Fresh for each row, so nothing stored by one case reaches the next.
        sim::Options o;
        std::string message;
        EXPECT_EQ(parse(&o, &message, c.args), sim::Parse::bad) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

}
