#pragma once

// Inside the dump library and its tests only. Record rows that start on a
// byte, as every reply's do, are turned into hex by one of two writers;
// putBit and printBit ask the processor once a call which one it runs and
// pass the answer down, and a test passes each in turn, since one machine
// would otherwise only ever try one of them. Rows that do not start on a
// byte, and every other width, are written the same way whichever is asked.

namespace dump {

enum class RecordHex {
    baseline,  // what every processor of the build's target runs: SSE2 on x86-64, a table elsewhere
    shuffle,   // SSSE3's byte shuffle; asked for where shuffleRuns() is false, the baseline is used
};

// Whether this processor, and this build, run RecordHex::shuffle.
bool shuffleRuns();

// What putBit writes, with the given writer for record rows that start on a byte.
char* putBitWith(RecordHex how, char* out, const char* title, const unsigned char* packed, int bitOffset, int nbits,
                 int width);

}
