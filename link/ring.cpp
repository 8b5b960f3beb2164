#include "link/ring.h"

#include "link/plain.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <sys/mman.h>

namespace fpga {
namespace {

static_assert(ringBytes % slotBytes == 0 && slotBytes % TPACKET_ALIGNMENT == 0);
// The kernel puts the frame where its network header is aligned, past the
// header and the address: a 14-byte link header starts 66 bytes in.
constexpr int frameAt = TPACKET_ALIGN(TPACKET2_HDRLEN + 16) - headLen;
static_assert(frameAt + rcvlen <= slotBytes);

// The longest wait poll() is handed as it is: a longer one (the emulated
// board's without an idle limit) is a wait for ever, -1 to poll().
constexpr long long maxWaitMs = 1ll << 30;

// Slot i, for i below ring.slots.
tpacket2_hdr* slot(const Ring& ring, unsigned i)
{
    return reinterpret_cast<tpacket2_hdr*>(ring.base + static_cast<size_t>(i) * slotBytes);
}

// The slot after i, without a division.
unsigned after(const Ring& ring, unsigned i)
{
    return i + 1 < ring.slots ? i + 1 : 0;
}

// The kernel's packet_mmap documentation asks for a read barrier between
// the status and the frame, and a write barrier before the slot is given
// back: an acquire load and a release store.
bool ready(const Ring& ring)
{
    return (__atomic_load_n(&slot(ring, ring.next)->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

long long readNs(const Link& link)
{
    timespec now;
    if (link.sys->clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return -errno;
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

// An eighth of the way towards lookFull when the looks paid, towards 0
// when they did not.
void learn(Looks* looks, bool paid)
{
    if (paid)
        looks->score += (lookFull - looks->score) >> lookShift;
    else
        looks->score = std::max(lookLeast, looks->score - (looks->score >> lookShift));
}

bool shouldLook(Looks* looks)
{
    if (looks->score >= lookFull / 2)
        return true;
    return ++looks->waits % probeEvery == 0;
}

// Takes the frames that are ready, from `next` on, up to `most`; the
// first is ready already. beforeNs is a reading taken before the look that
// found it: the slot after the last one taken was seen empty after it.
int take(Batch* batch, const Link& link, int most, long long beforeNs)
{
    Ring& ring = batch->ring;
    batch->loNs = ring.sinceNs;
    int n = 0;
    while (n < most && ready(ring)) {
        unsigned char* at = reinterpret_cast<unsigned char*>(slot(ring, ring.next));
        const tpacket2_hdr* h = reinterpret_cast<const tpacket2_hdr*>(at);
        const unsigned mac = h->tp_mac;
        const unsigned room = mac < slotBytes ? slotBytes - mac : 0;
        const int len = static_cast<int>(std::min({h->tp_snaplen, room, static_cast<unsigned>(rcvlen)}));
        // A short reply is filled up with zeros where it lies: the slot must
        // have room for that, or the frame is read from a copy.
        if (mac + rcvlen <= slotBytes) {
            batch->frame[n] = at + mac;
        } else {
            std::memcpy(batch->copy[n], at + mac, len);
            batch->frame[n] = batch->copy[n];
        }
        batch->len[n] = len;
        batch->stamp[n] = ringStamp(h->tp_status, h->tp_sec, h->tp_nsec);
        ring.next = after(ring, ring.next);
        ++n;
    }
    if (n < most && beforeNs > 0)
        ring.sinceNs = beforeNs;
    ring.held = n;
    batch->count = n;
    batch->hiNs = readNs(link);
    return n;
}

// Looks at the next slot until a frame is in it, a stop came, or the looks
// end: at once without `look`, else once a reading reaches endNs. Returns
// whether a frame is there. *beforeNs is a reading taken before each look:
// the one before the look that found the frame, or the last. A look that
// finds nothing moves the lower bound of the next frame's arrival on to it.
// Kept out of line, so that a profile tells the looks from the work.
[[gnu::noinline]] bool lookForFrame(Batch* batch, const Link& link, bool look, long long endNs, long long* beforeNs)
{
    Ring& ring = batch->ring;
    long long emptyNs = 0;  // the reading before the last empty look
    for (;;) {
        if (stopped(link))
            return false;
        if (ready(ring)) {
            if (emptyNs > 0 && *beforeNs - emptyNs <= lookGapUs * 1000)
                learn(&batch->looks, true);
            return true;
        }
        if (*beforeNs > 0)
            ring.sinceNs = emptyNs = *beforeNs;
        if (!look || *beforeNs < 0 || *beforeNs >= endNs)
            return false;
        *beforeNs = readNs(link);
    }
}

}

void mapRing(const Link& link, Ring* ring, int* errs)
{
    const Sys& sys = *link.sys;
    const unsigned blocks = ring->blocks > 0 ? ring->blocks : 1;
    ring->base = nullptr;
    ring->slots = blocks * ringSlots;
    ring->next = 0;
    ring->held = 0;
    ring->sinceNs = 0;
    const int version = TPACKET_V2;
    errs[0] = sys.setsockopt(link.fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) == -1 ? errno : 0;
    errs[1] = errs[2] = 0;
    if (errs[0] != 0)
        return;
    tpacket_req req{};
    req.tp_block_size = ringBytes;
    req.tp_block_nr = blocks;
    req.tp_frame_size = slotBytes;
    req.tp_frame_nr = ring->slots;
    if (sys.setsockopt(link.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) == -1) {
        errs[1] = errno;
        return;
    }
    void* base =
        sys.mmap(nullptr, static_cast<size_t>(ring->slots) * slotBytes, PROT_READ | PROT_WRITE, MAP_SHARED, link.fd, 0);
    if (base == MAP_FAILED) {
        errs[2] = errno;
        // A ring that is not mapped would keep every frame from the plain
        // receive: it is given back (a request of no blocks frees it, and
        // is refused only for a ring that is mapped, so nothing is lost by
        // not looking at its result).
        const tpacket_req none{};
        sys.setsockopt(link.fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
        return;
    }
    ring->base = static_cast<unsigned char*>(base);
}

void unmapRing(const Link& link, Ring* ring)
{
    if (ring->base != nullptr)
        link.sys->munmap(ring->base, static_cast<size_t>(ring->slots) * slotBytes);
    ring->base = nullptr;
}

void dropQueued(Ring* ring)
{
    while (ready(*ring)) {
        __atomic_store_n(&slot(*ring, ring->next)->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        ring->next = after(*ring, ring->next);
    }
    ring->held = 0;
}

void prepareBatch(Batch* batch)
{
    preparePlain(batch);
    batch->count = 0;
    batch->looks = {lookStart, 0, pollWindowUs};
    batch->offsetNs = 0;
    batch->haveOffset = false;
}

void handBack(Batch* batch)
{
    Ring& ring = batch->ring;
    // held is at most batchFrames, never more than the ring's slots.
    unsigned i = ring.next >= ring.held ? ring.next - ring.held : ring.next + ring.slots - ring.held;
    for (; ring.held > 0; --ring.held, i = after(ring, i))
        __atomic_store_n(&slot(ring, i)->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    ring.held = 0;
}

int receiveFrames(Batch* batch, const Link& link, int most, long long waitUs)
{
    handBack(batch);
    batch->count = 0;
    if (batch->ring.base == nullptr)
        return receivePlain(batch, link, most);
    Ring& ring = batch->ring;
    const bool look = shouldLook(&batch->looks);
    long long beforeNs = readNs(link);
    const long long endNs = beforeNs + batch->looks.windowUs * 1000;
    if (lookForFrame(batch, link, look, endNs, &beforeNs))
        return take(batch, link, most, beforeNs);
    // The window ran out (or there was none): the wait, for what is left of
    // the silence. A stop that came while the last answer went out must not
    // wait for the tick to bring it out of poll().
    const bool ranOut = look && beforeNs >= endNs;
    if (stopped(link))
        return -EINTR;
    pollfd wait = {link.fd, POLLIN, 0};
    const long long waitMs = waitUs > 0 ? (waitUs + 999) / 1000 : 1;
    const int n = link.sys->poll(&wait, 1, waitMs <= maxWaitMs ? static_cast<int>(waitMs) : -1);
    if (n < 0)
        return -errno;
    if (n == 0)
        return -EAGAIN;
    if (!ready(ring)) {
        // The interface went down, or readable with nothing in the next
        // slot: as a wait cut short.
        if (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            const int err = takeError(link);
            return -(err != 0 ? err : EIO);
        }
        return -EINTR;
    }
    const int count = take(batch, link, most, 0);
    if (ranOut && batch->hiNs > 0 && batch->hiNs - beforeNs <= heldOffUs * 1000)
        learn(&batch->looks, false);
    return count;
}

void stampArrivals(Batch* batch, const Link& link, int count)
{
    // Realtime first: a delay between the two readings then makes an
    // arrival late by it, never earlier than the frame that it answers.
    timespec real, now;
    if (link.sys->clock_gettime(CLOCK_REALTIME, &real) == -1 || link.sys->clock_gettime(CLOCK_MONOTONIC, &now) == -1 ||
        batch->hiNs < 0) {
        batch->seenUs = batch->hiNs < 0 ? batch->hiNs : -errno;
        for (int i = 0; i < count; ++i) {
            batch->arrivalUs[i] = batch->nextFromUs[i] = batch->seenUs;
            batch->nicNs[i] = 0;
        }
        return;
    }
    const long long offsetNs = (real.tv_sec - now.tv_sec) * 1000000000ll + (real.tv_nsec - now.tv_nsec);
    const long long prevOffsetNs = batch->haveOffset ? batch->offsetNs : offsetNs;
    batch->offsetNs = offsetNs;
    batch->haveOffset = true;
    batch->seenUs = batch->hiNs / 1000;
    // A lone frame, the usual reply, is carried over by itself.
    KernelArrival at[batchFrames];
    const Stamp& first = batch->stamp[0];
    if (count == 1 && first.clock == Clock::kernel)
        at[0] = kernelArrival(first.ns, offsetNs, prevOffsetNs, batch->loNs, batch->hiNs);
    else
        kernelArrivals(batch->stamp, count, offsetNs, prevOffsetNs, batch->loNs, batch->hiNs, at);
    for (int i = 0; i < count; ++i) {
        const Stamp& s = batch->stamp[i];
        batch->arrivalUs[i] = (at[i].endNs >= 0 ? at[i].endNs : batch->hiNs) / 1000;
        batch->nextFromUs[i] = at[i].startNs == at[i].endNs ? batch->arrivalUs[i] : at[i].startNs / 1000;
        batch->nicNs[i] = s.clock == Clock::nic ? s.ns : 0;
    }
}

}
