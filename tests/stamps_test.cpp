// The stamp rules alone: which clock a slot's stamp is on, the kernel's
// stamp carried over to the monotonic clock across a step of the realtime
// clock, and the gaps a NIC's clock may show.
#include "link/stamps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/errqueue.h>
#include <linux/if_packet.h>

namespace {

using fpga::Clock;

TEST(RingStamp, TheStatusSaysWhichClock)
{
    const struct {
        unsigned status;
        unsigned sec, nsec;
        Clock clock;
        long long ns;
    } cases[] = {
        {TP_STATUS_USER | TP_STATUS_TS_SOFTWARE, 17, 5, Clock::kernel, 17000000005},
        {TP_STATUS_USER | TP_STATUS_TS_RAW_HARDWARE, 3, 999999999, Clock::nic, 3999999999},
        {TP_STATUS_USER | TP_STATUS_LOSING | TP_STATUS_TS_SOFTWARE, 1, 0, Clock::kernel, 1000000000},
        // Without either mark the time is the copy's, not the frame's.
        {TP_STATUS_USER, 17, 5, Clock::none, 0},
        // A time no clock gives is no stamp.
        {TP_STATUS_USER | TP_STATUS_TS_RAW_HARDWARE, 0, 0, Clock::none, 0},
        {TP_STATUS_USER | TP_STATUS_TS_SOFTWARE, 1, 1000000000, Clock::none, 0},
    };
    for (const auto& c : cases) {
        const fpga::Stamp s = fpga::ringStamp(c.status, c.sec, c.nsec);
        EXPECT_EQ(s.clock, c.clock) << std::hex << c.status;
        EXPECT_EQ(s.ns, c.ns) << std::hex << c.status;
    }
}

TEST(MessageStamp, TheNicsWhereItIsSetElseTheKernels)
{
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(scm_timestamping))];
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_TIMESTAMPING;
    c->cmsg_len = CMSG_LEN(sizeof(scm_timestamping));
    scm_timestamping stamps{};
    stamps.ts[0] = {20, 7};
    std::memcpy(CMSG_DATA(c), &stamps, sizeof stamps);
    fpga::Stamp s = fpga::messageStamp(msg);
    EXPECT_EQ(s.clock, Clock::kernel);
    EXPECT_EQ(s.ns, 20000000007);
    stamps.ts[2] = {5, 1};
    std::memcpy(CMSG_DATA(c), &stamps, sizeof stamps);
    s = fpga::messageStamp(msg);
    EXPECT_EQ(s.clock, Clock::nic);
    EXPECT_EQ(s.ns, 5000000001);
    msg.msg_controllen = 0;
    EXPECT_EQ(fpga::messageStamp(msg).clock, Clock::none);
}

// The realtime clock 1000 s ahead of the monotonic; a frame seen between
// 100 and 105 us, stamped at 104 us.
constexpr long long offsetNs = 1000000000000;
constexpr long long loNs = 100000, hiNs = 105000, atNs = 104000;

TEST(KernelArrival, CarriedOverOnTheSideOfTheStepTheReadingsAllow)
{
    const struct {
        const char* what;
        long long stampNs;
        long long offsetNs;
        long long prevOffsetNs;
        long long arrivalNs;
    } cases[] = {
        {"no step", atNs + offsetNs, offsetNs, offsetNs, atNs},
        {"a step back of 400 us after the stamp", atNs + offsetNs, offsetNs - 400000, offsetNs, atNs},
        {"a step forward of 400 us after the stamp", atNs + offsetNs, offsetNs + 400000, offsetNs, atNs},
        {"a step forward of 50 us before the stamp", atNs + offsetNs + 50000, offsetNs + 50000, offsetNs, atNs},
        {"a step back of 5 s before the stamp", atNs + offsetNs - 5000000000, offsetNs - 5000000000, offsetNs, atNs},
        // Both sides fit: the later, since the frame was found soon after it came.
        {"a step forward of 3 us after the stamp", atNs + offsetNs, offsetNs + 3000, offsetNs, atNs},
        {"queued a little before the program could see it", loNs - 5000 + offsetNs, offsetNs, offsetNs, loNs - 5000},
        {"a stamp the readings do not allow", loNs - 30000 + offsetNs, offsetNs, offsetNs, -1},
        {"a stamp after the reading that found it", hiNs + 1 + offsetNs, offsetNs, offsetNs, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fpga::kernelArrival(c.stampNs, c.offsetNs, c.prevOffsetNs, loNs, hiNs).endNs, c.arrivalNs) << c.what;
}

TEST(KernelArrival, WhereBothSidesFitTheGapsRunOnOneClockEach)
{
    // A step of the realtime clock by less than the readings' span: the
    // stamp fits on either side of it. The gap the frame ends is timed on
    // the clock before the step, the next from the later conversion; both
    // are inside what the readings allow. (A step forward of 1 us before a
    // stamp 1 us earlier gives the same inputs as the one after it below:
    // the readings cannot tell them apart.)
    const struct {
        const char* what;
        long long stampNs;
        long long offsetNs;
        long long endNs, startNs;
    } cases[] = {
        {"a step back of 1 us after the stamp", atNs + offsetNs, offsetNs - 1000, atNs, atNs + 1000},
        {"a step back of 1 us before the stamp", atNs + offsetNs - 1000, offsetNs - 1000, atNs - 1000, atNs},
        {"a step forward of 1 us after the stamp", atNs + offsetNs, offsetNs + 1000, atNs, atNs},
        {"no step", atNs + offsetNs, offsetNs, atNs, atNs},
    };
    for (const auto& c : cases) {
        const fpga::KernelArrival a = fpga::kernelArrival(c.stampNs, c.offsetNs, offsetNs, loNs, hiNs);
        EXPECT_EQ(a.endNs, c.endNs) << c.what;
        EXPECT_EQ(a.startNs, c.startNs) << c.what;
        EXPECT_GE(a.endNs, loNs - fpga::stampLeadNs) << c.what;
        EXPECT_LE(a.startNs, hiNs) << c.what;
    }
    // Where neither fits, neither is believed.
    const fpga::KernelArrival none = fpga::kernelArrival(hiNs + 1 + offsetNs, offsetNs, offsetNs, loNs, hiNs);
    EXPECT_EQ(none.endNs, -1);
    EXPECT_EQ(none.startNs, -1);
}

TEST(KernelArrivals, AGapWithinOneReceiveIsTheDifferenceOfItsStamps)
{
    // Two frames of one receive, that came at 101 and 104 us (or 105), and
    // a step back of the realtime clock somewhere around them: the gap
    // between them shows the step only where it lands between them, and
    // the next receive's first gap runs from the second on the clock after
    // the step.
    using fpga::Stamp;
    const struct {
        const char* what;
        long long stepNs;
        long long firstNs, secondNs;  // the stamps, less the offset before the step
        fpga::KernelArrival first, second;
    } cases[] = {
        {"both before the step", -1000, 101000, 104000, {101000, 101000}, {104000, 105000}},
        {"the step between them", -1000, 101000, 103000, {101000, 101000}, {103000, 104000}},
        {"both after the step", -1000, 100000, 103000, {100000, 100000}, {103000, 104000}},
        // The first is known to be after the step, so the second is too.
        {"the first after a step the readings see", -25000, 76000, 80000, {101000, 101000}, {105000, 105000}},
        {"no step", 0, 101000, 104000, {101000, 101000}, {104000, 104000}},
    };
    for (const auto& c : cases) {
        const Stamp stamps[] = {
            {Clock::kernel, c.firstNs + offsetNs}, {Clock::none, 0}, {Clock::kernel, c.secondNs + offsetNs}};
        fpga::KernelArrival got[3];
        fpga::kernelArrivals(stamps, 3, offsetNs + c.stepNs, offsetNs, loNs, hiNs, got);
        EXPECT_EQ(got[0].endNs, c.first.endNs) << c.what;
        EXPECT_EQ(got[0].startNs, c.first.startNs) << c.what;
        EXPECT_EQ(got[1].endNs, -1) << c.what;
        EXPECT_EQ(got[2].endNs, c.second.endNs) << c.what;
        EXPECT_EQ(got[2].startNs, c.second.startNs) << c.what;
    }
}

TEST(NicGapFits, WithinWhatTheProgramsReadingsSaw)
{
    const struct {
        const char* what;
        long long gapNs, leastNs, mostNs;
        bool fits;
    } cases[] = {
        {"as the program saw it", 29000, 28000, 31000, true},
        {"late by a receive interrupt held back", 29000 + 90000, 28000, 31000, true},
        {"a clock that stood still", 0, 228000, 394000, false},
        {"... and one that stood still where the program did not look", 0, 1000, 394000, false},
        {"a step forward of 0.8 ms", 829000, 28000, 31000, false},
        {"a step back", -5000000000, 28000, 31000, false},
        {"a rate a thousandth off over a second", 1001000000, 999990000, 1000010000, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fpga::nicGapFits(c.gapNs, c.leastNs, c.mostNs), c.fits) << c.what;
}

}
