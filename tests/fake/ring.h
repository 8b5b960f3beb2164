#pragma once

// The kernel's side of the receive ring, for tests and the fuzzer: fills
// the slots of a TPACKET_V2 ring as the kernel's packet socket does, in
// memory the fake mmap hands out.
#include "link/ring.h"

namespace fake {

struct KernelRing {
    alignas(4096) unsigned char memory[fpga::ringBytes];
    bool asked;  // the program asked for the ring it should (version, geometry)
    bool mapped;
    bool unmapped;
    unsigned head;   // the slot the next frame goes to
    unsigned drops;  // frames that found the next slot still the program's
};

// What a frame's slot says of its stamp.
enum class StampKind { none, kernel, nic };

// Checks a PACKET_VERSION or PACKET_RX_RING request as the kernel would
// (the version first, a ring of whole slots in whole pages). Returns 0 or
// the errno the kernel gives.
int askRing(KernelRing* ring, int name, const void* value, unsigned len);

// The fake mmap and munmap of the ring.
void* mapRing(KernelRing* ring, size_t len);
int unmapRing(KernelRing* ring, void* addr, size_t len);

// Puts a frame of `len` bytes (the first `have` of them from `bytes`, the
// rest zeros) in the next slot, as the kernel does: the header's lengths
// (tp_len the frame's, tp_snaplen what the slot holds of it), the frame
// where the kernel puts it, its stamp, and the status last, with
// TP_STATUS_LOSING while drops are uncounted. Without a stamp the header
// holds `realNs`, the realtime clock as the frame was copied. Returns
// false, and counts a drop, when the slot is still the program's.
bool fillSlot(KernelRing* ring, const unsigned char* bytes, int have, int len, StampKind kind, long long stampNs,
              long long realNs);

// Whether the program holds no slot: it has handed all of them back.
bool allKernels(const KernelRing& ring);

// Whether the slot before head, the last one filled, is still the
// program's: what the kernel's poll() says POLLIN for.
bool readable(const KernelRing& ring);

}
