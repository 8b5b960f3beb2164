#pragma once

namespace dump {

// Row widths with a rendering of their own.
constexpr int burstRow = 148;   // one burst of the transmit payload
constexpr int recordRow = 160;  // one record of a board reply
constexpr int maxRow = recordRow;

// The most bytes printdata shows.
constexpr int maxDump = 512;

// Characters that a row of `width` bits takes, its newline included: a
// record row is "ddd dd ", one digit and two per remaining byte; any other
// row is two digits per started group of eight bits.
constexpr int rowText(int width)
{
    return width == recordRow ? 7 + 1 + 2 * ((recordRow - 16) / 8) + 1 : 2 * ((width + 7) / 8) + 1;
}

// Prints "title:" and then nbits of an LSB-first stream, starting bitOffset
// bits into `packed`, as rows of `width` bits in hexadecimal. Rows of
// recordRow bits open with their 12-bit value split as >> 5 and & 31; every
// other row is its bits in groups of eight, the earliest bit most
// significant, a short last group taken as a number of its own length.
// Widths outside 1..maxRow print the title alone; a short last row is
// printed as a row of its own length.
void printBit(const char* title, const unsigned char* packed, int bitOffset, int nbits, int width);

// Writes what printBit prints into `out`, which must have room for the
// title, two characters and rowText(width) for every row.
char* putBit(char* out, const char* title, const unsigned char* packed, int bitOffset, int nbits, int width);

// Characters that printdata prints after a title of titleLen for `count`
// bytes, at most: "\t\t", three a byte, a blank after every fourth and
// "\n\t\t" after every sixteenth, and the closing "\n\n" (or the words for
// no data).
constexpr int dataText(int titleLen, int count = maxDump)
{
    const int n = count < 0 ? 0 : count < maxDump ? count : maxDump;
    return titleLen + 2 + 2 + 3 * n + n / 4 + 2 * (n / 16) + 12;
}

// Prints "title:" and the first `count` bytes (at most maxDump) in hex,
// sixteen to a line in groups of four, then an empty line.
void printdata(const char* title, const unsigned char* bytes, int count);

// Writes what printdata prints into `out`, which must have room for
// dataText(strlen(title), count) characters.
char* putdata(char* out, const char* title, const unsigned char* bytes, int count);

}
