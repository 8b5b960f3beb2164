/*
 * Checks the same generators when their data bits are all zero, so that a burst is fully
 * determined by its selector's parity. Text lines are compared with fixed strings, and the packed
 * payload is compared with those same digits repacked independently. Reseeding rand() around the
 * calls shows which draws the generator makes: none for a burst, one per slot for a frame.
 */
#include "bits/bits.h"
#include "synth/frame.h"
#include "synth_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cstdlib>
#include <string>

namespace {

const std::string tsc0 = "00100101110000100010010111";
const std::string accessFixed = "00111010"
                                "01001011011111111001100110101010001111000";
// 61 + 26 + 61 = 148 digits: the leading 61 cover positions 0-60, and the training bits start at
// 61.
const std::string normalLine = std::string(61, '0') + tsc0 + std::string(61, '0') + "\n";
const std::string accessLine = accessFixed + std::string(99, '0') + "\n";

std::string digitsOf(const unsigned char* bits, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += char('0' + bits[i]);
    return s;
}

TEST(Tables, AreTheStandardsSequences)
{
    EXPECT_EQ(digitsOf(synth::normal, synth::trainingBits), tsc0);
    EXPECT_EQ(digitsOf(synth::access, synth::accessFixedBits), accessFixed);
}

TEST(ZeroBurst, KindFollowsTheSelectorsParity)
{
    const struct {
        int selector;
        // Refers to the file-level strings, which outlive the table.
        const std::string& line;
    } cases[] = {
        {0, normalLine}, {2, normalLine}, {1804289382, normalLine},
        {1, accessLine}, {3, accessLine}, {1804289383, accessLine},
    };
    for (const auto& c : cases) {
        unsigned char burst[synth::burstBits];
        std::srand(1);
        const std::string out = generated(burst, c.selector);
        EXPECT_EQ(out, c.line) << "selector " << c.selector;
        EXPECT_EQ(digitsOf(burst, synth::burstBits) + "\n", c.line) << "selector " << c.selector;
        // With the seed reset, the first value must still be the next one after generating a
        // burst; a single draw inside would give the second value instead.
        std::srand(1);
        const int first = std::rand();
        std::srand(1);
        generated(burst, c.selector);
        EXPECT_EQ(std::rand(), first) << "the zero source drew from rand()";
    }
}

// Reading the printed lines eight digits at a time, first digit least
// significant, must give the payload.
std::string packDigits(const std::string& digits)
{
    std::string bytes;
    // Needs a length divisible by eight, since the inner loop reads eight digits per step. For
    // example, "00001000" becomes 0x10.
    for (size_t i = 0; i < digits.size(); i += 8) {
        int v = 0;
        for (int k = 0; k < 8; ++k)
            v |= (digits[i + k] - '0') << k;
        bytes += char(v);
    }
    return bytes;
}

TEST(ZeroFrame, DrawsOnlyTheEightSelectors)
{
    std::srand(1);
    std::string expected;
    for (int t = 0; t < synth::slots; ++t)
        expected += std::rand() % 2 == 0 ? normalLine : accessLine;
    // Must follow the eight selector draws above, as it is what rand() returns next if the frame
    // drew nothing else.
    const int ninth = std::rand();

    std::srand(1);
    unsigned char payload[synth::frameBytes];
    const std::string out = generatedFrame(payload);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(std::rand(), ninth);

    // Newlines are only in the text, so they are dropped before packing; 8 * 148 = 1184 digits
    // remain, or 148 bytes.
    std::string digits;
    for (char c : expected)
        if (c != '\n')
            digits += c;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), sizeof payload), packDigits(digits));
}

TEST(Packing, BurstsStartWhereTheirBitsFall)
{
    // A burst is 148 bits, or 18.5 bytes, so odd slots begin in the middle of a byte. Slot 1
    // starts at bit 148 = 18 * 8 + 4, giving byte 18 and value 1 << 4 = 0x10, while slot 2 starts
    // at bit 296 = 37 * 8, giving 0x01.
    const struct {
        int slot, position, byte;
        unsigned char value;
    } cases[] = {
        // clang-format off
        {0, 0, 0, 0x01},
        {1, 0, 18, 0x10},
        {2, 0, 37, 0x01},
        {3, 0, 55, 0x10},
        {7, 147, 147, 0x80},
        {0, 147, 18, 0x08},
        // clang-format on
    };
    for (const auto& c : cases) {
        unsigned char burst[synth::frameBits] = {};
        burst[c.slot * synth::burstBits + c.position] = 1;
        unsigned char payload[synth::frameBytes];
        // Filled with a nonzero pattern so that a byte packBits leaves unwritten, or merely ORs
        // into, fails the comparison with zero.
        std::memset(payload, 0xa5, sizeof payload);
        bits::packBits(payload, burst, synth::frameBits);
        for (int i = 0; i < synth::frameBytes; ++i)
            EXPECT_EQ(payload[i], i == c.byte ? c.value : 0)
                << "slot " << c.slot << " position " << c.position << " byte " << i;
    }
}

}
