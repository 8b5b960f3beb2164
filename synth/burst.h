#pragma once

namespace synth {

constexpr int burstBits = 148;

// Normal burst: 3 tail bits, 58 data bits, the 26-bit training sequence, 58 data bits.
constexpr int tailBits = 3;
constexpr int halfBits = 58;
constexpr int trainingAt = tailBits + halfBits;
constexpr int trainingBits = 26;
static_assert(trainingAt + trainingBits + halfBits + tailBits == burstBits);

// Access burst: 8 extended tail bits, then the 41-bit synchronization sequence.
constexpr int extendedTailBits = 8;
constexpr int syncBits = 41;
constexpr int accessFixedBits = extendedTailBits + syncBits;

extern const unsigned char normal[trainingBits];
extern const unsigned char access[accessFixedBits];

// The data-bit source is chosen by what a program links: random.cpp or zero.cpp.
unsigned char dataBit();

// A burst's line in the report: a digit a bit, then a newline.
constexpr int burstLine = burstBits + 1;

// An even selector gives a normal burst, an odd one an access burst.
// Writes burstBits bytes of 0 or 1 into burst and their line of digits into
// text (burstLine characters); returns the end of the line.
char* burstGen(unsigned char* burst, char* text, int selector);

}
