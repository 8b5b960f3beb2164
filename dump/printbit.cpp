#include "dump/dump.h"

#include "bits/bits.h"
#include "dump/records.h"
#include "dump/text.h"

#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define DUMP_SSSE3 1
#endif

namespace dump {
namespace {

// A record's 12-bit value is printed as "%03d %02d " of v >> 5 and v & 31.
constexpr int valueHigh = 1 << 7;
constexpr int valueLow = 1 << 5;

struct Tables {
    unsigned char reversed[256];
    char reversedHex[256][2];  // "%02x" of the byte with its bits reversed
    char high[valueHigh][4];   // "%03d "
    char low[valueLow][3];     // "%02d "
};

constexpr Tables makeTables()
{
    Tables t{};
    for (unsigned v = 0; v < 256; ++v) {
        t.reversed[v] = reverseByte(v);
        t.reversedHex[v][0] = hexDigits[t.reversed[v] >> 4];
        t.reversedHex[v][1] = hexDigits[t.reversed[v] & 0xf];
    }
    for (int v = 0; v < valueHigh; ++v) {
        putDecimal(t.high[v], v, 3);
        t.high[v][3] = ' ';
    }
    for (int v = 0; v < valueLow; ++v) {
        putDecimal(t.low[v], v, 2);
        t.low[v][2] = ' ';
    }
    return t;
}

constexpr Tables tables = makeTables();

constexpr int maxRowText = rowText(recordRow);
static_assert(maxRowText >= rowText(maxRow - 1));
constexpr int chunkRows = 16;

// The earliest of the k stream bits at n becomes the most significant bit.
unsigned readMsbFirst(const unsigned char* packed, int n, int k)
{
    return tables.reversed[bits::readBits(packed, n, k)] >> (8 - k);
}

char* putPlainRow(char* out, const unsigned char* packed, int start, int width)
{
    int j = 0;
    if (start % 8 == 0) {
        // Every group of eight is a whole byte, as in every even timeslot.
        const unsigned char* p = packed + start / 8;
        for (; j + 8 <= width; j += 8, out += 2)
            std::memcpy(out, tables.reversedHex[*p++], 2);
    }
    for (; j < width; j += 8) {
        const int k = width - j < 8 ? width - j : 8;
        out = putHex2(out, readMsbFirst(packed, start + j, k));
    }
    return out;
}

char* putValue(char* out, unsigned v)
{
    std::memcpy(out, tables.high[v >> 5], sizeof tables.high[0]);
    std::memcpy(out + sizeof tables.high[0], tables.low[v & 31], sizeof tables.low[0]);
    return out + sizeof tables.high[0] + sizeof tables.low[0];
}

char* putRecordRow(char* out, const unsigned char* packed, int start)
{
    out = putValue(out, bits::readBits(packed, start, 8) | bits::readBits(packed, start + 8, 4) << 8);
    *out++ = hexDigits[readMsbFirst(packed, start + 12, 4)];
    return putPlainRow(out, packed, start + 16, recordRow - 16);
}

constexpr int recordBytes = recordRow / 8;

#if defined(__SSE2__)
// Nibble values 0 to 15 as hex digits, sixteen at a time.
__m128i hexOf(__m128i nibbles)
{
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letter);
}

// Sixteen bytes, each with its bits reversed, as 32 hex digits: the two
// swaps reverse each nibble in place, and the reversed byte's high digit is
// then its low nibble.
char* putReversedHex16(char* out, const unsigned char* bytes)
{
    const __m128i pairs = _mm_set1_epi8(0x55), quads = _mm_set1_epi8(0x33), nibble = _mm_set1_epi8(0x0f);
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    x = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(x, 1), pairs), _mm_slli_epi16(_mm_and_si128(x, pairs), 1));
    x = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(x, 2), quads), _mm_slli_epi16(_mm_and_si128(x, quads), 2));
    const __m128i high = hexOf(_mm_and_si128(x, nibble));
    const __m128i low = hexOf(_mm_and_si128(_mm_srli_epi16(x, 4), nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(high, low));
    return out + 32;
}
#endif

// A record that starts on a byte, as every record of a reply does: the value
// is the first byte and the low nibble of the second, the digit after it
// the second byte's high nibble reversed, and each later byte prints
// reversed. Eight records a reply: the eighteen later bytes go sixteen at a
// time where the processor can, otherwise a lookup each.
char* putAlignedRecord(char* out, const unsigned char* record)
{
    out = putValue(out, record[0] | (record[1] & 0x0fu) << 8);
    *out++ = hexDigits[tables.reversed[record[1]] & 0xf];
    int j = 2;
#if defined(__SSE2__)
    out = putReversedHex16(out, record + j);
    j += 16;
#endif
    for (; j < recordBytes; ++j, out += 2)
        std::memcpy(out, tables.reversedHex[record[j]], 2);
    return out;
}

#if defined(DUMP_SSSE3)
// The same with SSSE3, on processors that have it (every x86-64 of the
// last fifteen years; the Debian baseline does not): a shuffle looks up
// the digit of each nibble with its bits reversed, in a fraction of the
// instructions of the swaps.
[[gnu::target("ssse3")]] char* putReversedHex16Ssse3(char* out, const unsigned char* bytes)
{
    const __m128i digitOfReversed =
        _mm_setr_epi8('0', '8', '4', 'c', '2', 'a', '6', 'e', '1', '9', '5', 'd', '3', 'b', '7', 'f');
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i high = _mm_shuffle_epi8(digitOfReversed, _mm_and_si128(x, nibble));
    const __m128i low = _mm_shuffle_epi8(digitOfReversed, _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(high, low));
    return out + 32;
}

[[gnu::target("ssse3")]] char* putAlignedRecordsSsse3(char* out, const unsigned char* record, const unsigned char* end)
{
    for (; record < end; record += recordBytes) {
        out = putValue(out, record[0] | (record[1] & 0x0fu) << 8);
        *out++ = hexDigits[tables.reversed[record[1]] & 0xf];
        out = putReversedHex16Ssse3(out, record + 2);
        for (int j = 18; j < recordBytes; ++j, out += 2)
            std::memcpy(out, tables.reversedHex[record[j]], 2);
        *out++ = '\n';
    }
    return out;
}
#endif

bool supported(int width)
{
    return width >= 1 && width <= maxRow;
}

// Rows of stream bits 0 to nbits - 1, the last one short if nbits is not
// a whole number of rows. Whether rows start on a byte is the same for
// every row, so it is decided once: record rows that do, which are those
// of every reply, go straight through their bytes, with the writer `how`.
char* putRows([[maybe_unused]] RecordHex how, char* out, const unsigned char* packed, int bitOffset, int nbits,
              int width)
{
    const int whole = nbits > 0 ? nbits / width * width : 0;
    if (width == recordRow && bitOffset % 8 == 0) {
        const unsigned char* record = packed + bitOffset / 8;
        const unsigned char* const end = record + whole / 8;
#if defined(DUMP_SSSE3)
        if (how == RecordHex::shuffle) {
            out = putAlignedRecordsSsse3(out, record, end);
            record = end;
        }
#endif
        for (; record < end; record += recordBytes) {
            out = putAlignedRecord(out, record);
            *out++ = '\n';
        }
    } else {
        for (int r = 0; r < whole; r += width) {
            const int start = bitOffset + r;
            out = width == recordRow ? putRecordRow(out, packed, start) : putPlainRow(out, packed, start, width);
            *out++ = '\n';
        }
    }
    if (whole < nbits) {
        out = putPlainRow(out, packed, bitOffset + whole, nbits - whole);
        *out++ = '\n';
    }
    return out;
}

// The writer this processor runs best, asked once a call.
RecordHex fastest()
{
    return shuffleRuns() ? RecordHex::shuffle : RecordHex::baseline;
}

}

bool shuffleRuns()
{
#if defined(DUMP_SSSE3)
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

void printBit(const char* title, const unsigned char* packed, int bitOffset, int nbits, int width)
{
    std::fputs(title, stdout);
    std::fputs(":\n", stdout);
    if (!supported(width))
        return;
    const RecordHex how = fastest();
    char text[chunkRows * maxRowText];
    const int chunkBits = chunkRows * width;
    for (int r = 0; r < nbits; r += chunkBits) {
        const char* end =
            putRows(how, text, packed, bitOffset + r, nbits - r < chunkBits ? nbits - r : chunkBits, width);
        std::fwrite(text, 1, end - text, stdout);
    }
}

char* putBitWith(RecordHex how, char* out, const char* title, const unsigned char* packed, int bitOffset, int nbits,
                 int width)
{
    out = putText(out, title);
    out = putLiteral(out, ":\n");
    return supported(width) ? putRows(how, out, packed, bitOffset, nbits, width) : out;
}

char* putBit(char* out, const char* title, const unsigned char* packed, int bitOffset, int nbits, int width)
{
    return putBitWith(fastest(), out, title, packed, bitOffset, nbits, width);
}

}
