/*
 * Checks the layout and rules of the board's link frames by looking at single bytes at fixed
 * offsets. The counter is written to and read back from bytes 14 to 16, and its successor test
 * wraps at 24 bits. The constant header must carry the fixed addresses, and received frames are
 * judged by length first and source address second. The tests share no state and can run in any
 * order.
 */
#include "link/frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Counter, LittleEndianInBytes14To16)
{
    // 66051 is 1 * 65536 + 2 * 256 + 3, so the low byte 3 lands first, in byte 14.
    const struct {
        int counter;
        unsigned char bytes[3];
    } cases[] = {
        {0, {0, 0, 0}},     {1, {1, 0, 0}},     {256, {0, 1, 0}},
        {65536, {0, 0, 1}}, {66051, {3, 2, 1}}, {16777215, {0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        unsigned char frame[fpga::sndlen] = {};
        fpga::putCounter(frame, c.counter);
        EXPECT_EQ(frame[13], 0);
        EXPECT_EQ(frame[14], c.bytes[0]);
        EXPECT_EQ(frame[15], c.bytes[1]);
        EXPECT_EQ(frame[16], c.bytes[2]);
        EXPECT_EQ(frame[17], 0);
        EXPECT_EQ(fpga::getCounter(frame), c.counter);
    }
}

TEST(Counter, FollowsModulo24Bits)
{
    EXPECT_TRUE(fpga::follows(0, 1));
    EXPECT_TRUE(fpga::follows(41, 42));
    EXPECT_TRUE(fpga::follows(16777215, 0));
    EXPECT_FALSE(fpga::follows(3, 3));
    EXPECT_FALSE(fpga::follows(3, 5));
    EXPECT_FALSE(fpga::follows(0, 7));
    // 16777216 does not fit in 24 bits, so it is refused although it equals 16777215 + 1.
    EXPECT_FALSE(fpga::follows(16777215, 16777216));
}

TEST(Header, FixedAddressesAndType)
{
    const unsigned char expected[14] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0};
    EXPECT_EQ(0, std::memcmp(fpga::sndhead, expected, sizeof expected));
    const unsigned char board[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(fpga::mac_fpga, board, sizeof board));
}

TEST(Classify, BySourceAddressAndLength)
{
    const struct {
        unsigned char source;
        unsigned char destination;
        unsigned char type;
        int len;
        fpga::Kind kind;
    } cases[] = {
        // clang-format off
        {1, 2, 0x00, 177, fpga::Kind::reply},
        {1, 0xff, 0x08, 177, fpga::Kind::reply},
        {1, 2, 0x00, 42, fpga::Kind::reply},
        {1, 2, 0x00, 41, fpga::Kind::tooShort},
        {1, 2, 0x00, 0, fpga::Kind::tooShort},
        {2, 1, 0x00, 177, fpga::Kind::foreign},
        {3, 1, 0x00, 60, fpga::Kind::foreign},
        {2, 1, 0x00, 41, fpga::Kind::tooShort},
        // clang-format on
    };
    for (const auto& c : cases) {
        unsigned char frame[fpga::rcvlen] = {};
        frame[5] = c.destination;
        frame[11] = c.source;
        frame[12] = c.type;
        EXPECT_EQ(fpga::classify(frame, c.len), c.kind) << "source " << int(c.source) << " length " << c.len;
    }
    // The last source byte matches the board's and the first does not, so comparing the last byte
    // alone would wrongly give a reply.
    unsigned char other[fpga::rcvlen] = {};
    other[6] = 0x80;
    other[11] = 1;
    EXPECT_EQ(fpga::classify(other, 177), fpga::Kind::foreign);
}

}
