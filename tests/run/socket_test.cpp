// The open: each step's own failure, the ring's set-up refused, and the ring
// given back with a socket that is closed.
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

// Refuses one step of opening the socket at a time and checks what the run then prints, closes and
// gives back. The global fake holds the refusal (failStep, failErr) and records the calls, so it
// is set before runWith plays the scripted replies and read afterwards. Without a socket, an
// interface or a bind the run ends with no reply taken; a refused option or receive ring is
// reported and the replies still come through.
TEST_F(RunTest, EachOpenStepReportsItsOwnFailure)
{
    const std::string bindBad = "RAWSocket::open(): bind(): Bad file descriptor\n";
    // Expected twice when the descriptor is gone: once for SO_RCVBUF, once for SO_SNDBUF.
    const std::string bufBad = "RAWSocket::read(): setsockopt(): Bad file descriptor\n";
    const std::string sendBad = "sendto(): Bad file descriptor\nrecvfrom(): Bad file descriptor\n";
    const struct {
        int step;
        int err;
        std::string reports;
        // 0 where socket() itself failed, as there is nothing to close, and 0 where the run keeps
        // its socket; 1 where the interface or the bind is refused.
        int closes;
    } cases[] = {
        {fpga::openSocket, EPERM,
         "socket(): Operation not permitted\nRAWSocket::open(): ioctl(): Bad file descriptor\n" + bindBad + bufBad +
             bufBad + sendBad,
         0},
        {fpga::openIndex, ENODEV,
         "no interface eth0 here: lend the board's NIC under that name with 'burstloop-netns up NIC' "
         "(burstloop-netns(8))\nRAWSocket::open(): ioctl(): No such device\n" +
             bindBad + bufBad + bufBad + sendBad,
         1},
        {fpga::openBind, EADDRNOTAVAIL,
         "RAWSocket::open(): bind(): Cannot assign requested address\n" + bufBad + bufBad + sendBad, 1},
        {fpga::openRcvbuf, EINVAL, "RAWSocket::read(): setsockopt(): Invalid argument\n", 0},
        {fpga::openSndbuf, ENOMEM, "RAWSocket::read(): setsockopt(): Cannot allocate memory\n", 0},
        {fpga::openStamps, EINVAL, "setsockopt(SO_TIMESTAMPING): Invalid argument\n", 0},
        {fpga::openKernelStamps, ENOPROTOOPT,
         "setsockopt(SO_TIMESTAMPING): Protocol not available\nsetsockopt(SO_TIMESTAMPNS): Protocol not available\n",
         0},
        {fpga::openMember, ENOBUFS, "setsockopt(PACKET_ADD_MEMBERSHIP): No buffer space available\n", 0},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole test, so each case needs its own reset, or closes and
        // member would carry over.
        fake = Fake{};
        fake.failStep = c.step;
        fake.failErr = c.err;
        const Outcome o = runWith({{reply(1), startUs + 100, 0}});
        EXPECT_EQ(o.err, c.reports) << "step " << c.step;
        EXPECT_EQ(fake.closes, c.closes) << "step " << c.step;
        // Relies on the numeric order of the step constants: those from openRcvbuf on leave the
        // socket usable.
        const bool open = c.step >= fpga::openRcvbuf;
        EXPECT_EQ(o.out, open ? answered("  100\t    0\t    1\t1\t    1\n") + summary0 : summary0) << "step " << c.step;
        // Even a usable socket gives 1 here: the script runs out after one reply and a stop ends
        // the run.
        EXPECT_EQ(o.status, 1);
        // True for openMember as well, since the fake notes the request before refusing it.
        EXPECT_EQ(fake.member, c.step >= fpga::openRcvbuf) << "step " << c.step;
    }
}

TEST_F(RunTest, WithoutTheRingThePlainReceiveTakesTheFrames)
{
    // Each step of setting the ring up, refused: one line, and the run goes
    // on as before. A ring that could not be mapped is given back.
    const struct {
        int step;
        const char* line;
    } cases[] = {
        {fpga::openRingVersion,
         "setsockopt(PACKET_VERSION): Cannot allocate memory; frames are taken without the receive ring\n"},
        {fpga::openRing,
         "setsockopt(PACKET_RX_RING): Cannot allocate memory; frames are taken without the receive ring\n"},
        {fpga::openRingMap, "mmap(): Cannot allocate memory; frames are taken without the receive ring\n"},
    };
    for (const auto& c : cases) {
        fake = Fake{};
        fake.failStep = c.step;
        fake.failErr = ENOMEM;
        // Both replies carry the kernel's stamp, so the gaps are 100 and then 300 - 100 = 200 us.
        const Outcome o = runWith({{reply(1), startUs + 100, 0, 0, true}, {reply(2), startUs + 300, 0, 0, true}});
        EXPECT_EQ(o.err, c.line);
        EXPECT_EQ(o.out, inOrder(100, 1) + inOrder(200, 2) + summary0) << c.line;
        // Matters most when mmap() fails: the ring is granted by then, and one left on the socket
        // would keep frames from the plain receive.
        EXPECT_FALSE(fake.ring.asked) << c.line;
        EXPECT_FALSE(ringMode());
    }
}

TEST_F(RunTest, ASocketClosedForAnUnknownInterfaceGivesItsRingBack)
{
    fake.failStep = fpga::openIndex;
    fake.failErr = ENODEV;
    runWith({{reply(1), startUs + 100, 0}});
    // The ring is set up before the interface is looked up, so this failure finds it already
    // mapped.
    EXPECT_TRUE(fake.ring.mapped);
    EXPECT_TRUE(fake.ring.unmapped);
    EXPECT_EQ(fake.closes, 1);
}

}
}
