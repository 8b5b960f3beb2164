#pragma once

#include "synth/burst.h"

namespace synth {

constexpr int slots = 8;
constexpr int frameBits = slots * burstBits;
static_assert(frameBits % 8 == 0);
constexpr int frameBytes = frameBits / 8;
static_assert(frameBytes == 148);

// Draws each timeslot's kind from rand(), generates the eight bursts in
// timeslot order and packs them into frameBytes bytes.
void frameGen(unsigned char* payload);

}
