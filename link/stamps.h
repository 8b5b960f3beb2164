#pragma once

#include <sys/socket.h>

namespace fpga {

// Which clock a frame's one stamp is on: the kernel's software stamp is on
// the realtime clock, the NIC's raw stamp on the NIC's own clock.
enum class Clock : unsigned char { none, kernel, nic };

struct Stamp {
    Clock clock;
    long long ns;  // 0 with Clock::none
};

// A slot's stamp: its header's time, with the kind its status gives (a
// TPACKET_V2 slot holds one). A time that no clock of this machine can give
// is none: a NIC's clock is the NIC's to get wrong.
Stamp ringStamp(unsigned status, unsigned sec, unsigned nsec);

// The stamp that a receive's control messages carry, for the receive
// without the ring: the NIC's raw one where it is set, else the kernel's.
Stamp messageStamp(const msghdr& msg);

// How long before the program's first chance to see a frame the kernel
// can have stamped it: the stamp is taken as the frame is queued, and the
// frame lands in the ring a microsecond or two later, more under load.
constexpr long long stampLeadNs = 20000;

// A frame's arrival on the monotonic clock from the kernel's realtime stamp,
// where the program's own readings put it between loNs and hiNs (it was not
// there at loNs, it was at hiNs). offsetNs is the realtime clock less the
// monotonic at a reading after hiNs, prevOffsetNs the same at the reading
// before loNs: a step of the realtime clock between the two lands before or
// after the stamp, and the conversion that falls inside the readings (with
// stampLeadNs before loNs) is the one taken. A step then shows in no gap.
// Where both conversions fall inside, the readings cannot tell the side of
// the step, and the arrival is two. endNs, which ends the frame's gap, is
// carried over with prevOffsetNs, as the stamp before it was: that gap is
// the difference of the two realtime stamps. startNs, from which the next
// gap runs, is the later of the two: after a step back, the one with
// offsetNs, as the next stamp will be, so that a step back shows, by its
// size, only in the gap it lands in; after a step forward, endNs again, so
// that one after the stamp shows in no gap (where the program has no
// reading before the frame, any such step fits both sides). The readings
// cannot tell a step forward just before the stamp, smaller than the
// frame's lateness, from one just after: that one shows in the frame's gap
// and, the other way, in the next. Both are -1 where neither conversion
// fits: the stamp is not to be believed, and the frame is timed by hiNs,
// where a step shows in no gap.
struct KernelArrival {
    long long endNs;
    long long startNs;
};
KernelArrival kernelArrival(long long stampNs, long long offsetNs, long long prevOffsetNs, long long loNs,
                            long long hiNs);

// kernelArrival for each of the `count` frames of one receive (where a
// frame has no kernel's stamp, both are -1), all read between the same
// readings, except that a frame after one known to be stamped after the
// step is after it too, and the gap from one stamped frame to the next of
// the receive runs from the frame's stamp carried over as the next one's
// was, where the readings allow that: the gap is then the difference of
// their two realtime stamps, and shows a step only where it lands between
// them.
void kernelArrivals(const Stamp* stamps, int count, long long offsetNs, long long prevOffsetNs, long long loNs,
                    long long hiNs, KernelArrival* arrivals);

// What a NIC's clock may differ from the program's between two frames: the
// NIC stamps a frame on the wire and the ring sees it after the receive
// interrupt, which the NIC may hold back (coalescing, which the tool that
// lends the NIC turns off as far as the driver lets it), and a clock that
// runs free may be off in rate by up to nicRatePerMille a thousand.
constexpr long long nicSlackNs = 100000;
constexpr long long nicRatePerMille = 1;

// Whether a gap between two NIC stamps is one that the program's readings
// allow: the later frame arrived between leastNs and mostNs after the
// earlier, as the program saw them; and a gap of 0 is a clock that stood
// still, since no two frames arrive at once. A gap beyond the bounds comes
// of a step of the NIC's clock, or of a clock that stalled or runs wild.
bool nicGapFits(long long gapNs, long long leastNs, long long mostNs);

}
