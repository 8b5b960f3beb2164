/*
 * Checks burst and frame generation whose data bits come from rand(). A model string is built from
 * a seeded sequence, then the same seed is set again and the generator runs, so both consume
 * identical values. Comparing the next rand() result afterwards shows that the generator drew
 * exactly as often as the model. The sequence is global state, so each comparison needs its own
 * reseeding.
 */
#include "synth/frame.h"
#include "synth_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const char tsc0[] = "00100101110000100010010111";
const char accessFixed[] = "00111010"
                           "01001011011111111001100110101010001111000";

// The burst a random source must give, drawing from rand() as it goes:
// normal bursts draw at 3-60 and 87-147, access bursts at 49-147.
std::string expectedBurst(int selector)
{
    std::string line;
    // Even selectors give 3 + 58 + 26 + 61 = 148 digits, odd ones 49 + 99 = 148, so either kind
    // fills a whole burst.
    if (selector % 2 == 0) {
        line = "000";
        for (int p = 3; p <= 60; ++p)
            line += char('0' + std::rand() % 2);
        line += tsc0;
        for (int p = 87; p <= 147; ++p)
            line += char('0' + std::rand() % 2);
    } else {
        line = accessFixed;
        for (int p = 49; p <= 147; ++p)
            line += char('0' + std::rand() % 2);
    }
    return line + "\n";
}

TEST(RandomBurst, DrawsEachDataBitInPositionOrder)
{
    const struct {
        int selector;
        int draws;
    } cases[] = {{0, 119}, {6, 119}, {1, 99}, {9, 99}};
    for (const auto& c : cases) {
        std::srand(7);
        const std::string expected = expectedBurst(c.selector);
        // Taken right after the model's last draw, so one draw too many or too few in the
        // generator shifts the later comparison.
        const int next = std::rand();
        std::srand(7);
        unsigned char burst[synth::burstBits];
        const std::string out = generated(burst, c.selector);
        EXPECT_EQ(out, expected) << "selector " << c.selector;
        EXPECT_EQ(std::rand(), next) << "selector " << c.selector;
        for (int p = 0; p < synth::burstBits; ++p)
            EXPECT_EQ(burst[p], expected[p] - '0') << "position " << p;

        // Counts the draws without the model: 58 + 61 = 119 for even selectors, 99 for odd.
        std::srand(7);
        for (int i = 0; i < c.draws; ++i)
            std::rand();
        EXPECT_EQ(std::rand(), next) << c.draws << " draws for selector " << c.selector;
    }
}

TEST(RandomBurst, NormalBurstsMayCarryOnesInTheClosingTail)
{
    bool one[synth::burstBits] = {};
    for (unsigned seed = 1; seed <= 64; ++seed) {
        std::srand(seed);
        unsigned char burst[synth::burstBits];
        generated(burst, 0);
        // Accumulates over the seeds, so a position stays false only if no seed ever set it.
        for (int p = 0; p < synth::burstBits; ++p)
            one[p] = one[p] || burst[p] == 1;
    }
    for (int p : {0, 1, 2})
        EXPECT_FALSE(one[p]) << p;
    for (int p : {3, 60, 87, 145, 146, 147})
        EXPECT_TRUE(one[p]) << p;
}

TEST(RandomFrame, SelectorPrecedesEachTimeslotsBits)
{
    std::srand(1);
    std::string expected;
    // The argument is evaluated before the body runs, so the selector is drawn ahead of that
    // slot's bits.
    for (int t = 0; t < synth::slots; ++t)
        expected += expectedBurst(std::rand());
    const int next = std::rand();

    std::srand(1);
    unsigned char payload[synth::frameBytes];
    const std::string out = generatedFrame(payload);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(std::rand(), next);
}

}
