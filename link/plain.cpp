/*
 * Receives by copying when no ring is mapped: preparePlain ties each message header to its own
 * buffers once, and receivePlain reuses them on every call, leaving frames, stamps and time bounds
 * in the batch for stampArrivals.
 */
#include "link/plain.h"

#include <cerrno>

namespace fpga {

void preparePlain(Batch* batch)
{
    for (int i = 0; i < batchFrames; ++i) {
        batch->data[i] = {batch->copy[i], sizeof batch->copy[i]};
        batch->msgs[i] = {};
        batch->msgs[i].msg_hdr.msg_iov = &batch->data[i];
        batch->msgs[i].msg_hdr.msg_iovlen = 1;
        batch->msgs[i].msg_hdr.msg_control = batch->control[i];
        batch->msgs[i].msg_hdr.msg_controllen = sizeof batch->control[i];
    }
}

int receivePlain(Batch* batch, const Link& link, int most)
{
    // Only the headers that took a frame were changed.
    for (int i = 0; i < batchFrames; ++i)
        batch->msgs[i].msg_hdr.msg_controllen = sizeof batch->control[i];
    if (stopped(link))
        return -EINTR;
    const int count = link.sys->recvmmsg(link.fd, batch->msgs, most, MSG_WAITFORONE, nullptr);
    if (count < 0)
        return -errno;
    timespec now;
    // No earlier reading bounds the arrivals from below; hiNs, read after the call, bounds them
    // from above or holds -errno.
    batch->loNs = 0;
    batch->hiNs =
        link.sys->clock_gettime(CLOCK_MONOTONIC, &now) == 0 ? now.tv_sec * 1000000000ll + now.tv_nsec : -errno;
    for (int i = 0; i < count; ++i) {
        // Points into the batch itself, so the next receive may overwrite it.
        batch->frame[i] = batch->copy[i];
        batch->len[i] = static_cast<int>(batch->msgs[i].msg_len);
        batch->stamp[i] = messageStamp(batch->msgs[i].msg_hdr);
    }
    batch->count = count;
    return count;
}

}
