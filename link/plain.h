#pragma once

#include "link/ring.h"

namespace fpga {

// The receive where the ring cannot be set up: one recvmmsg that blocks for
// the first frame, up to the limit that limitWait set, and takes what is
// queued behind it, copied into the batch's own buffers, each with the
// stamp its control messages carry. It does not look before it blocks.
// Returns what receiveFrames does.
int receivePlain(Batch* batch, const Link& link, int most);

// Sets up the plain receive's buffers.
void preparePlain(Batch* batch);

}
