#include "dump/dump.h"

#include "bits/bits.h"
#include "dump/text.h"

#include <cstdio>
#include <cstring>

namespace dump {
namespace {

struct Reversed {
    unsigned char byte[256];
};

constexpr Reversed makeReversed()
{
    Reversed t{};
    for (unsigned v = 0; v < 256; ++v)
        t.byte[v] = reverseByte(v);
    return t;
}

constexpr Reversed reversed = makeReversed();

// A record row is "ddd dd ", one digit, two per remaining byte and the
// newline; a plain row is two digits per started group of eight bits.
constexpr int maxRowText = 7 + 1 + 2 * ((recordRow - 16) / 8) + 1;
static_assert(maxRowText >= 2 * ((maxRow + 7) / 8) + 1);
constexpr int chunkText = 1024;

// The earliest of the k stream bits at n becomes the most significant bit.
unsigned readMsbFirst(const unsigned char* packed, int n, int k)
{
    return reversed.byte[bits::readBits(packed, n, k)] >> (8 - k);
}

char* putPlainRow(char* out, const unsigned char* packed, int start, int width)
{
    for (int j = 0; j < width; j += 8) {
        const int k = width - j < 8 ? width - j : 8;
        out = putHex2(out, readMsbFirst(packed, start + j, k));
    }
    return out;
}

char* putRecordRow(char* out, const unsigned char* packed, int start)
{
    const unsigned v = bits::readBits(packed, start, 8) | bits::readBits(packed, start + 8, 4) << 8;
    out = putDecimal(out, v >> 5, 3);
    *out++ = ' ';
    out = putDecimal(out, v & 31, 2);
    *out++ = ' ';
    *out++ = hexDigits[readMsbFirst(packed, start + 12, 4)];
    return putPlainRow(out, packed, start + 16, recordRow - 16);
}

}

void printBit(const char* title, const unsigned char* packed, int bitOffset, int nbits, int width)
{
    std::fputs(title, stdout);
    std::fputs(":\n", stdout);
    if (width < 1 || width > maxRow)
        return;
    char text[chunkText];
    char* out = text;
    for (int r = 0; r < nbits; r += width) {
        if (text + sizeof text - out < maxRowText) {
            std::fwrite(text, 1, out - text, stdout);
            out = text;
        }
        const int w = nbits - r < width ? nbits - r : width;
        const int start = bitOffset + r;
        out = w == recordRow ? putRecordRow(out, packed, start) : putPlainRow(out, packed, start, w);
        *out++ = '\n';
    }
    std::fwrite(text, 1, out - text, stdout);
}

}
