#pragma once

namespace dump {

// Row widths with a rendering of their own.
constexpr int burstRow = 148;   // one burst of the transmit payload
constexpr int recordRow = 160;  // one record of a board reply
constexpr int maxRow = recordRow;

// The most bytes printdata shows.
constexpr int maxDump = 512;

// Prints "title:" and then nbits of an LSB-first stream, starting bitOffset
// bits into `packed`, as rows of `width` bits in hexadecimal. Rows of
// recordRow bits open with their 12-bit value split as >> 5 and & 31; every
// other row is its bits in groups of eight, the earliest bit most
// significant, a short last group taken as a number of its own length.
// Widths outside 1..maxRow print the title alone; a short last row is
// printed as a row of its own length.
void printBit(const char* title, const unsigned char* packed, int bitOffset, int nbits, int width);

// Prints "title:" and the first `count` bytes (at most maxDump) in hex,
// sixteen to a line in groups of four, then an empty line.
void printdata(const char* title, const unsigned char* bytes, int count);

}
