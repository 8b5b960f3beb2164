#pragma once

#include "synth/frame.h"

namespace fpga {

constexpr int macLen = 6;
constexpr int sourceAt = macLen;
constexpr int headLen = 2 * macLen + 2;  // two addresses and the EtherType
constexpr int counterAt = headLen;
constexpr int counterLen = 3;
constexpr int payloadAt = counterAt + counterLen;

constexpr int sndlen = payloadAt + synth::frameBytes;
static_assert(sndlen == 165);

// A reply record: a 12-bit value, then as many bits as one burst.
constexpr int valueBits = 12;
constexpr int recordBits = valueBits + synth::burstBits;
constexpr int replyBits = synth::slots * recordBits;
static_assert(replyBits % 8 == 0);
constexpr int replyBytes = replyBits / 8;
constexpr int rcvlen = payloadAt + replyBytes;
static_assert(rcvlen == 177);

// Shorter frames cannot be replies; they end a run.
constexpr int minFrame = 42;

constexpr int counterBits = 8 * counterLen;
constexpr int counterMask = (1 << counterBits) - 1;

extern const unsigned char sndhead[headLen];
extern const unsigned char mac_fpga[macLen];
extern const unsigned char mac_host[macLen];

enum class Kind { tooShort, foreign, reply };

// Counters travel little-endian in bytes counterAt to counterAt + 2.
void putCounter(unsigned char* frame, int counter);
int getCounter(const unsigned char* frame);

// Whether `next` is the counter that follows `prev`, wrapping at 24 bits.
inline bool follows(int prev, int next)
{
    return ((prev + 1) & counterMask) == next;
}

Kind classify(const unsigned char* frame, int len);

}
