#pragma once

#include "synth/burst.h"

namespace synth {

constexpr int slots = 8;
constexpr int frameBits = slots * burstBits;
static_assert(frameBits % 8 == 0);
constexpr int frameBytes = frameBits / 8;
static_assert(frameBytes == 148);

// The eight burst lines, timeslot 0 first.
constexpr int frameLines = slots * burstLine;

// Draws each timeslot's kind from rand(), generates the eight bursts in
// timeslot order, writes their lines into text (frameLines characters) and
// packs them into frameBytes bytes. Returns the end of the text.
char* frameGen(unsigned char* payload, char* text);

}
