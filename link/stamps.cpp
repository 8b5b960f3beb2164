#include "link/stamps.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <linux/errqueue.h>
#include <linux/if_packet.h>

namespace fpga {
namespace {

constexpr long long nsPerSecond = 1000000000;

// Negative values compare as large ones, unsigned.
long long checkedNs(long long sec, long long nsec)
{
    constexpr unsigned long long maxSeconds = LLONG_MAX / nsPerSecond - 1;
    if (static_cast<unsigned long long>(sec) > maxSeconds || static_cast<unsigned long long>(nsec) >= nsPerSecond)
        return 0;
    return sec * nsPerSecond + nsec;
}

long long timespecNs(const unsigned char* data)
{
    timespec t;
    std::memcpy(&t, data, sizeof t);
    return checkedNs(t.tv_sec, t.tv_nsec);
}

Stamp stampOf(Clock clock, long long ns)
{
    return ns != 0 ? Stamp{clock, ns} : Stamp{Clock::none, 0};
}

bool within(long long at, long long loNs, long long hiNs)
{
    return at >= loNs - stampLeadNs && at <= hiNs;
}

}

Stamp ringStamp(unsigned status, unsigned sec, unsigned nsec)
{
    // Without either mark the header holds the realtime clock as the frame
    // was copied: no stamp of the frame's own.
    if (status & TP_STATUS_TS_RAW_HARDWARE)
        return stampOf(Clock::nic, checkedNs(sec, nsec));
    if (status & TP_STATUS_TS_SOFTWARE)
        return stampOf(Clock::kernel, checkedNs(sec, nsec));
    return {Clock::none, 0};
}

Stamp messageStamp(const msghdr& msg)
{
    for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        // The kernel's stamp comes first, the NIC's raw one last; the middle
        // one is no longer filled in. The socket asks for one kind of stamp,
        // so the first message of it is the only one.
        if (c->cmsg_type == SCM_TIMESTAMPING && c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
            const Stamp nic = stampOf(Clock::nic, timespecNs(CMSG_DATA(c) + offsetof(scm_timestamping, ts[2])));
            return nic.clock != Clock::none ? nic : stampOf(Clock::kernel, timespecNs(CMSG_DATA(c)));
        }
        if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec)))
            return stampOf(Clock::kernel, timespecNs(CMSG_DATA(c)));
    }
    return {Clock::none, 0};
}

KernelArrival kernelArrival(long long stampNs, long long offsetNs, long long prevOffsetNs, long long loNs,
                            long long hiNs)
{
    // Where the clock stepped between the two readings, the stamp stands
    // on one side of the step or the other.
    const long long after = stampNs - offsetNs;
    const long long before = stampNs - prevOffsetNs;
    const bool afterFits = within(after, loNs, hiNs);
    const bool beforeFits = within(before, loNs, hiNs);
    // Where both fit, the gap the frame ends is the difference of its
    // stamp and the one before, which the clock as it stood before gives;
    // the next runs from the later of the two: a frame that the program did
    // not watch arrive woke it, or was found, soon after it came.
    if (afterFits && beforeFits)
        return {before, after > before ? after : before};
    const long long at = afterFits ? after : beforeFits ? before : -1;
    return {at, at};
}

namespace {

// The gaps between the stamped frames of one receive.
void placeWithin(const Stamp* stamps, int count, long long offsetNs, long long prevOffsetNs, long long loNs,
                 long long hiNs, KernelArrival* arrivals)
{
    // The frames came in order: once one is known to be stamped after the
    // step, so are those after it.
    bool stepped = false;
    for (int i = 0; i < count; ++i) {
        if (arrivals[i].endNs < 0)
            continue;
        const long long after = stamps[i].ns - offsetNs;
        if (stepped && within(after, loNs, hiNs))
            arrivals[i] = {after, after};
        stepped = stepped || (arrivals[i].endNs == after && after != stamps[i].ns - prevOffsetNs);
    }
    // The gap to the next stamped frame runs on the clock that frame's
    // end was carried over from, where the readings allow it.
    bool haveNext = false;
    long long nextOffsetNs = 0;
    for (int i = count - 1; i >= 0; --i) {
        if (arrivals[i].endNs < 0)
            continue;
        const long long from = stamps[i].ns - nextOffsetNs;
        if (haveNext && within(from, loNs, hiNs))
            arrivals[i].startNs = from;
        nextOffsetNs = arrivals[i].endNs == stamps[i].ns - prevOffsetNs ? prevOffsetNs : offsetNs;
        haveNext = true;
    }
}

}

void kernelArrivals(const Stamp* stamps, int count, long long offsetNs, long long prevOffsetNs, long long loNs,
                    long long hiNs, KernelArrival* arrivals)
{
    for (int i = 0; i < count; ++i) {
        const Stamp& s = stamps[i];
        arrivals[i] =
            s.clock == Clock::kernel ? kernelArrival(s.ns, offsetNs, prevOffsetNs, loNs, hiNs) : KernelArrival{-1, -1};
    }
    // A lone frame, the usual reply, has no gap within the receive.
    if (count > 1)
        placeWithin(stamps, count, offsetNs, prevOffsetNs, loNs, hiNs, arrivals);
}

bool nicGapFits(long long gapNs, long long leastNs, long long mostNs)
{
    const long long rate = mostNs > 0 ? mostNs / 1000 * nicRatePerMille : 0;
    return gapNs > 0 && gapNs >= leastNs - nicSlackNs - rate && gapNs <= mostNs + nicSlackNs + rate;
}

}
