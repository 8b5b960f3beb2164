/*
 * Plays the kernel for a receive ring held in ordinary memory. A ring must be accepted by
 * askRing() before mapRing() hands out its memory. After that fillSlot() and the program pass
 * slots back and forth through each slot's tp_status, and allKernels() and readable() only look at
 * that word.
 */
#include "tests/fake/ring.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <sys/mman.h>

namespace fake {
namespace {

// The index wraps, so callers may pass one beyond the last slot.
tpacket2_hdr* slot(KernelRing* ring, unsigned i)
{
    return reinterpret_cast<tpacket2_hdr*>(ring->memory + static_cast<size_t>(i % fpga::ringSlots) * fpga::slotBytes);
}

const tpacket2_hdr* slot(const KernelRing& ring, unsigned i)
{
    return reinterpret_cast<const tpacket2_hdr*>(ring.memory +
                                                 static_cast<size_t>(i % fpga::ringSlots) * fpga::slotBytes);
}

}

int askRing(KernelRing* ring, int name, const void* value, unsigned len)
{
    if (name == PACKET_VERSION) {
        if (len < sizeof(int) || *static_cast<const int*>(value) != TPACKET_V2)
            return EINVAL;
        ring->asked = false;
        return 0;
    }
    if (name != PACKET_RX_RING || len < sizeof(tpacket_req))
        return EINVAL;
    const auto* req = static_cast<const tpacket_req*>(value);
    // A request for zero blocks gives the ring up, so a later mapRing() fails.
    if (req->tp_block_nr == 0) {
        ring->asked = false;
        return 0;
    }
    // Blocks must be whole pages, frames aligned and large enough for their header, and the frame
    // count must equal what the blocks hold.
    const bool whole = req->tp_block_size % 4096 == 0 && req->tp_frame_size % TPACKET_ALIGNMENT == 0 &&
                       req->tp_frame_size >= TPACKET2_HDRLEN &&
                       req->tp_frame_nr == req->tp_block_nr * (req->tp_block_size / req->tp_frame_size);
    if (!whole || req->tp_block_size * req->tp_block_nr != sizeof ring->memory || req->tp_frame_size != fpga::slotBytes)
        return EINVAL;
    // Zeroed memory leaves all slots with the kernel, as TP_STATUS_KERNEL is 0.
    std::memset(ring->memory, 0, sizeof ring->memory);
    ring->asked = true;
    ring->head = 0;
    return 0;
}

void* mapRing(KernelRing* ring, size_t len)
{
    if (!ring->asked || len != sizeof ring->memory) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    ring->mapped = true;
    return ring->memory;
}

int unmapRing(KernelRing* ring, void* addr, size_t len)
{
    if (addr != ring->memory || len != sizeof ring->memory || !ring->mapped) {
        errno = EINVAL;
        return -1;
    }
    ring->unmapped = true;
    return 0;
}

bool fillSlot(KernelRing* ring, const unsigned char* bytes, int have, int len, StampKind kind, long long stampNs,
              long long realNs)
{
    tpacket2_hdr* h = slot(ring, ring->head);
    // Acquire makes the program's last use of the slot finish before it is overwritten here.
    if (__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_KERNEL) {
        ++ring->drops;
        return false;
    }
    // As tpacket_rcv: the network header aligned past the header and the
    // address, the link header before it, the frame cut by the slot.
    const unsigned netoff = TPACKET_ALIGN(TPACKET2_HDRLEN + 16);
    const unsigned macoff = netoff - 14;
    const unsigned snaplen = std::min(static_cast<unsigned>(len), fpga::slotBytes - macoff);
    unsigned char* at = reinterpret_cast<unsigned char*>(h);
    // Clearing first supplies the zeros when have is less than the frame's length.
    std::memset(at + macoff, 0, snaplen);
    std::memcpy(at + macoff, bytes, std::min(static_cast<unsigned>(have), snaplen));
    h->tp_len = len;
    h->tp_snaplen = snaplen;
    h->tp_mac = macoff;
    h->tp_net = netoff;
    unsigned status = TP_STATUS_USER;
    long long ns = realNs;
    if (kind == StampKind::kernel) {
        status |= TP_STATUS_TS_SOFTWARE;
        ns = stampNs;
    } else if (kind == StampKind::nic) {
        status |= TP_STATUS_TS_RAW_HARDWARE;
        ns = stampNs;
    }
    h->tp_sec = static_cast<unsigned>(ns / 1000000000);
    h->tp_nsec = static_cast<unsigned>(ns % 1000000000);
    if (ring->drops != 0)
        status |= TP_STATUS_LOSING;
    // Release publishes the slot: a reader that sees this status with an acquire load also sees
    // the header and bytes written above.
    __atomic_store_n(&h->tp_status, status, __ATOMIC_RELEASE);
    ring->head = (ring->head + 1) % fpga::ringSlots;
    return true;
}

bool allKernels(const KernelRing& ring)
{
    for (unsigned i = 0; i < fpga::ringSlots; ++i)
        if (__atomic_load_n(&slot(ring, i)->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_KERNEL)
            return false;
    return true;
}

bool readable(const KernelRing& ring)
{
    // Adding ringSlots before subtracting keeps the unsigned index from going below zero when head
    // is 0; it then names the last slot.
    return __atomic_load_n(&slot(ring, ring.head + fpga::ringSlots - 1)->tp_status, __ATOMIC_ACQUIRE) !=
           TP_STATUS_KERNEL;
}

}
