/*
 * Compares the text dumps with expected strings, character for character. The printing functions
 * are run under printed(), which captures standard output. The record writers are called directly
 * instead, once per RecordHex value, on the inputs recordCases() builds, and must agree with
 * recordRowFromBits(), a plain bit-by-bit reading of the same layout. putLong writes into a local
 * buffer and is held against literals and against snprintf.
 */
#include "capture.h"
#include "dump/dump.h"
#include "dump/records.h"
#include "dump/text.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace dump {

// Names the writer in test results, where gtest would show its bytes.
void PrintTo(RecordHex how, std::ostream* os)
{
    *os << (how == RecordHex::shuffle ? "shuffle" : "baseline");
}

}

namespace {

std::string zeros(int n)
{
    return std::string(n, '0');
}

TEST(BurstRow, BitsReadInGroupsOfEightEarliestFirst)
{
    // Stream bit n is bit n % 8 of byte n / 8, lowest first, but a row shows the earliest bit of a
    // group as its highest: bit 0 prints 80 and bit 7 prints 01. The last group holds only bits
    // 144 to 147 and keeps them in its low digit, so bit 144 prints 08, not 80.
    const struct {
        int bit;
        std::string row;
    } cases[] = {
        // clang-format off
        {0, "80" + zeros(36)},
        {7, "01" + zeros(36)},
        {8, "0080" + zeros(34)},
        {143, zeros(34) + "0100"},
        {144, zeros(36) + "08"},
        {147, zeros(36) + "01"},
        // clang-format on
    };
    for (const auto& c : cases) {
        unsigned char packed[19] = {};
        packed[c.bit / 8] |= 1 << (c.bit % 8);
        const std::string out = printed([&] { dump::printBit("t", packed, 0, 148, 148); });
        EXPECT_EQ(out, "t:\n" + c.row + "\n") << "bit " << c.bit;
    }
}

TEST(BurstRow, StartsAnywhereInAByte)
{
    // Stream bit 0 sits in bit 4 of the first byte, as an odd timeslot does.
    unsigned char packed[20] = {0x10};
    EXPECT_EQ(printed([&] { dump::printBit("t", packed, 4, 148, 148); }), "t:\n80" + zeros(36) + "\n");

    // Two rows; the second starts at bit 148, bit 4 of byte 18.
    unsigned char two[37] = {};
    two[18] = 0x10;
    // Bit 7 of byte 36 is stream bit 295, which is bit 147 of the second row and its last: hence
    // the closing 01.
    two[36] = 0x80;
    EXPECT_EQ(printed([&] { dump::printBit("t", two, 0, 296, 148); }),
              "t:\n" + zeros(38) + "\n80" + zeros(34) + "01\n");
}

TEST(RecordRow, ValueFieldsThenReversedNibbleAndBytes)
{
    // The first 12 bits form a number, lowest bit first; its upper seven bits print first and its
    // lower five second. Byte 0x20 sets bit 5, so 001 00; 0x0f in the second byte is 0xf00 = 3840,
    // and 3840 / 32 = 120. Bits 12 to 15 print as one digit with the first bit highest, so 0x10
    // there gives 8. Later bytes are reversed the same way: 0xc4 prints 23.
    const struct {
        std::vector<unsigned char> bytes;
        std::string row;
    } cases[] = {
        {{0x01}, "000 01 0" + zeros(36)},
        {{0x20}, "001 00 0" + zeros(36)},
        {{0x00, 0x0f}, "120 00 0" + zeros(36)},
        {{0x00, 0x10}, "000 00 8" + zeros(36)},
        {{0x00, 0x00, 0x01}, "000 00 080" + zeros(34)},
        {{0xff, 0xff}, "127 31 f" + zeros(36)},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc4},
         "000 00 0" + zeros(34) + "23"},
    };
    for (const auto& c : cases) {
        unsigned char packed[20] = {};
        std::copy(c.bytes.begin(), c.bytes.end(), packed);
        const std::string out = printed([&] { dump::printBit("received", packed, 0, 160, 160); });
        EXPECT_EQ(out, "received:\n" + c.row + "\n");

        // The same record starting half a byte in.
        unsigned char shifted[21] = {};
        // Moving the stream four bits later puts each low nibble in the high half of its byte and
        // each high nibble in the low half of the next. The |= keeps the nibble carried over from
        // the byte before, and the 21st byte takes the last one.
        for (int i = 0; i < 20; ++i) {
            shifted[i] |= static_cast<unsigned char>(packed[i] << 4);
            shifted[i + 1] |= packed[i] >> 4;
        }
        EXPECT_EQ(printed([&] { dump::printBit("received", shifted, 4, 160, 160); }), out);
    }
}

TEST(PrintBit, OneRowPerBurstOrRecordAndNothingAfter)
{
    // Sized for the longer dump: eight records of 160 bits fill 160 bytes, while the eight bursts
    // end after 148.
    unsigned char payload[160] = {};
    const std::string zeroBurst = zeros(38) + "\n";
    const std::string zeroRecord = "000 00 0" + zeros(36) + "\n";
    std::string bursts = "original data format:\n";
    std::string records = "received:\n";
    for (int i = 0; i < 8; ++i) {
        bursts += zeroBurst;
        records += zeroRecord;
    }
    EXPECT_EQ(printed([&] { dump::printBit("original data format", payload, 0, 1184, 148); }), bursts);
    EXPECT_EQ(printed([&] { dump::printBit("received", payload, 0, 1280, 160); }), records);
}

TEST(PrintBit, UnsupportedWidthsPrintTheTitleAlone)
{
    unsigned char packed[4] = {};
    EXPECT_EQ(printed([&] { dump::printBit("t", packed, 0, 16, 0); }), "t:\n");
    EXPECT_EQ(printed([&] { dump::printBit("t", packed, 0, 16, 161); }), "t:\n");
    // The bit count need not be a multiple of the width: 12 bits in rows of 8 give a second row
    // for the remaining four, still two digits wide.
    EXPECT_EQ(printed([&] { dump::printBit("t", packed, 0, 12, 8); }), "t:\n00\n00\n");
}

// A record row read from the stream one bit at a time, as the layout says:
// the value's first bit least significant, then the nibble and eighteen
// bytes with their first bit most significant. Nothing of the dump's
// tables or byte tricks is used.
std::string recordRowFromBits(const std::vector<unsigned char>& packed, int start)
{
    const auto bit = [&](int n) { return (packed[(start + n) / 8] >> ((start + n) % 8)) & 1u; };
    const auto msbFirst = [&](int n, int k) {
        unsigned v = 0;
        for (int i = 0; i < k; ++i)
            v = v << 1 | bit(n + i);
        return v;
    };
    unsigned value = 0;
    for (int k = 0; k < 12; ++k)
        value |= bit(k) << k;
    char text[64];
    // n is both the length so far and the place to append. The fields take 8 characters and the
    // eighteen bytes 36, so a row is 44 long and fits the buffer.
    int n = std::snprintf(text, sizeof text, "%03u %02u %x", value >> 5, value & 31, msbFirst(12, 4));
    for (int j = 16; j < 160; j += 8)
        n += std::snprintf(text + n, sizeof text - n, "%02x", msbFirst(j, 8));
    return std::string(text, n) + "\n";
}

// One input for the writers; the name is shown when its comparison fails.
struct Records {
    std::string name;
    int bitOffset;
    int count;
    std::vector<unsigned char> packed;  // count records from bitOffset, and no byte more
};

Records filled(std::string name, int bitOffset, int count, unsigned char byte)
{
    // Rounds up to whole bytes with the offset counted in: one 160-bit record from bit 1 ends at
    // bit 161 and needs (161 + 7) / 8 = 21 bytes.
    const int bytes = (bitOffset + count * dump::recordRow + 7) / 8;
    return {std::move(name), bitOffset, count, std::vector<unsigned char>(bytes, byte)};
}

std::vector<Records> recordCases()
{
    std::vector<Records> cases;
    for (int count : {1, 8}) {
        const std::string n = std::to_string(count);
        cases.push_back(filled("zeros x" + n, 0, count, 0x00));
        cases.push_back(filled("ones x" + n, 0, count, 0xff));
    }
    // With a single bit set, a wrong row points at the one bit that was misplaced; fuller patterns
    // could hide two swapped bits of equal value.
    for (int b = 0; b < dump::recordRow; ++b) {
        Records one = filled("bit " + std::to_string(b), 0, 1, 0x00);
        one.packed[b / 8] = static_cast<unsigned char>(1u << (b % 8));
        cases.push_back(one);
        // The same bit in the last of eight, where the writers loop.
        Records last = filled("bit " + std::to_string(b) + " of record 7", 0, 8, 0x00);
        // Bit 3 of record 7 is stream bit 7 * 160 + 3 = 1123, which is bit 3 of byte 140.
        const int at = 7 * dump::recordRow + b;
        last.packed[at / 8] = static_cast<unsigned char>(1u << (at % 8));
        cases.push_back(last);
    }
    // Fixed seed: the engine's output is the same everywhere.
    std::mt19937 draw(20240611);
    // Each call draws from the one shared engine, so a case's bytes depend on the cases made
    // before it. Inserting a case changes the data of those after it.
    const auto random = [&](std::string name, int bitOffset, int count) {
        Records r = filled(std::move(name), bitOffset, count, 0x00);
        for (auto& byte : r.packed)
            byte = static_cast<unsigned char>(draw());
        return r;
    };
    for (int i = 0; i < 16; ++i) {
        cases.push_back(random("random x1 #" + std::to_string(i), 0, 1));
        cases.push_back(random("random x8 #" + std::to_string(i), 0, 8));
    }
    // Rows that do not start on a byte take neither writer.
    for (int offset : {1, 3, 4, 7}) {
        cases.push_back(random("random x1 from bit " + std::to_string(offset), offset, 1));
        cases.push_back(random("random x8 from bit " + std::to_string(offset), offset, 8));
    }
    return cases;
}

// Holds no state; it only carries the writer under test as the parameter.
class RecordWriter : public testing::TestWithParam<dump::RecordHex> { };

TEST_P(RecordWriter, WritesEveryRecordAsItsBitsSay)
{
    // Skipping keeps the suite passing on such a processor, where the baseline writer is still
    // tested.
    if (GetParam() == dump::RecordHex::shuffle && !dump::shuffleRuns())
        GTEST_SKIP() << "this processor has no SSSE3";
    for (const Records& c : recordCases()) {
        std::string expected = "received:\n";
        for (int r = 0; r < c.count; ++r)
            expected += recordRowFromBits(c.packed, c.bitOffset + r * dump::recordRow);
        // Exactly the room the contract asks for, so that a write past it
        // shows under the sanitizers.
        std::vector<char> text(std::strlen("received") + 2 + c.count * dump::rowText(dump::recordRow));
        // The string is cut at the returned end, not at a terminator, so a wrong length fails as
        // surely as a wrong character.
        char* end = dump::putBitWith(GetParam(), text.data(), "received", c.packed.data(), c.bitOffset,
                                     c.count * dump::recordRow, dump::recordRow);
        EXPECT_EQ(std::string(text.data(), end), expected) << c.name;
    }
}

// The lambda supplies the last part of each test's name, which gtest requires to be unique and
// free of punctuation.
INSTANTIATE_TEST_SUITE_P(Dump, RecordWriter, testing::Values(dump::RecordHex::baseline, dump::RecordHex::shuffle),
                         [](const auto& info) {
                             return info.param == dump::RecordHex::shuffle ? "Shuffle" : "Baseline";
                         });

// Values wrap after 0xff, so 600 bytes run through the range twice and begin a third time.
// Neighbouring lines differ, which exposes a line read from the wrong place.
std::vector<unsigned char> counting(int n)
{
    std::vector<unsigned char> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i);
    return v;
}

TEST(ByteDump, SixteenToALineInGroupsOfFour)
{
    const unsigned char mac[] = {0x00, 0x1b, 0x21, 0x3a, 0x4c, 0x5d};
    EXPECT_EQ(printed([&] { dump::printdata("wrong mac of fpga", mac, 6); }),
              "wrong mac of fpga:\n\t\t 00 1b 21 3a  4c 5d\n\n");

    const auto bytes = counting(600);
    const std::string line0 = "\t\t 00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f\n";
    // A full line is followed at once by the indent of the next, even when no byte is left: 16
    // bytes end in bare tabs, and a 17th lands after them.
    EXPECT_EQ(printed([&] { dump::printdata("d", bytes.data(), 16); }), "d:\n" + line0 + "\t\t\n\n");
    EXPECT_EQ(printed([&] { dump::printdata("d", bytes.data(), 17); }), "d:\n" + line0 + "\t\t 10\n\n");
    EXPECT_EQ(printed([&] { dump::printdata("d", bytes.data(), 0); }), "d:\n\t\tNot data!\n\n");
    // Only a length of zero gets the message; a negative one prints the indent with no bytes.
    EXPECT_EQ(printed([&] { dump::printdata("d", bytes.data(), -3); }), "d:\n\t\t\n\n");
}

TEST(ByteDump, ShowsAtMost512Bytes)
{
    const auto bytes = counting(600);
    std::string expected = "d:\n\t\t";
    for (int i = 0; i < 512; ++i) {
        static const char hex[] = "0123456789abcdef";
        expected += ' ';
        expected += hex[(i >> 4) & 0xf];
        expected += hex[i & 0xf];
        // The line break takes the place of the group gap. After bytes 3, 7 and 11 of a line the
        // extra space joins the next byte's own leading space, making two.
        if (i % 16 == 15)
            expected += "\n\t\t";
        else if (i % 4 == 3)
            expected += ' ';
    }
    expected += "\n\n";
    EXPECT_EQ(printed([&] { dump::printdata("d", bytes.data(), 600); }), expected);
    // A dump cut at 512 bytes looks the same as one of exactly 512: nothing marks the cut.
    EXPECT_EQ(printed([&] { dump::printdata("d", bytes.data(), 512); }), expected);
}

TEST(PutLong, RightAlignedLikeLd)
{
    // The width is a minimum, so 100000 in width 5 still takes six characters. LONG_MIN is here
    // because its magnitude does not fit in a long, so it cannot simply be negated first. The
    // values sit on both sides of changes in digit count, such as 99 and 100.
    const struct {
        long v;
        int width;
        const char* text;
    } cases[] = {
        {0, 5, "    0"},
        {250, 5, "  250"},
        {9, 5, "    9"},
        {10, 5, "   10"},
        {99, 0, "99"},
        {100, 0, "100"},
        {99999, 5, "99999"},
        {100000, 5, "100000"},
        {999999999999, 0, "999999999999"},
        {1000000000000, 0, "1000000000000"},
        {1300000, 5, "1300000"},
        {-12, 5, "  -12"},
        {7, 0, "7"},
        {LONG_MIN, 0, "-9223372036854775808"},
        {LONG_MAX, 22, "   9223372036854775807"},
    };
    for (const auto& c : cases) {
        char text[32];
        char* end = dump::putLong(text, c.v, c.width);
        EXPECT_EQ(std::string(text, end - text), c.text);
    }
}

TEST(PutLong, AgreesWithPrintfAtEveryDigitBoundary)
{
    // The bound keeps the arithmetic in range: with power at most LONG_MAX / 10, both 9 * power
    // and the step to the next power fit in a long. With a 64-bit long the last power tried is
    // 10^17.
    for (long power = 1; power > 0 && power <= LONG_MAX / 10; power *= 10)
        for (long v : {power - 1, power, power + 1, -power, -power + 1, 2 * power, 9 * power})
            for (int width : {0, 1, 5, 12, 21}) {
                char expected[32];
                std::snprintf(expected, sizeof expected, "%*ld", width, v);
                char text[32];
                char* end = dump::putLong(text, v, width);
                EXPECT_EQ(std::string(text, end - text), expected) << v << " in " << width;
            }
}

}
