#pragma once

#include <cstring>

// Formatting into caller-owned character buffers. Each function writes at
// `out` and returns the position just past what it wrote; nothing is
// terminated with a zero byte. These sit on the per-reply path, so they
// work from tables rather than through printf.

namespace dump {

constexpr char hexDigits[] = "0123456789abcdef";

// Byte with its eight bits in reverse order.
constexpr unsigned char reverseByte(unsigned v)
{
    unsigned r = 0;
    for (int i = 0; i < 8; ++i)
        r |= ((v >> i) & 1u) << (7 - i);
    return static_cast<unsigned char>(r);
}

struct DigitPairs {
    char pair[100][2];
};

constexpr DigitPairs makeDigitPairs()
{
    DigitPairs t{};
    for (int v = 0; v < 100; ++v) {
        t.pair[v][0] = char('0' + v / 10);
        t.pair[v][1] = char('0' + v % 10);
    }
    return t;
}

inline constexpr DigitPairs digitPairs = makeDigitPairs();

// As "%s".
inline char* putText(char* out, const char* s)
{
    const size_t n = std::strlen(s);
    std::memcpy(out, s, n);
    return out + n;
}

// As "%s" for a string literal, whose length is known here.
template <size_t N>
inline char* putLiteral(char* out, const char (&s)[N])
{
    std::memcpy(out, s, N - 1);
    return out + N - 1;
}

// As "%02x".
inline char* putHex2(char* out, unsigned v)
{
    out[0] = hexDigits[(v >> 4) & 0xf];
    out[1] = hexDigits[v & 0xf];
    return out + 2;
}

// As "%0*u" for v < 10^digits.
constexpr char* putDecimal(char* out, unsigned v, int digits)
{
    int i = digits;
    for (; i >= 2; i -= 2, v /= 100) {
        out[i - 2] = digitPairs.pair[v % 100][0];
        out[i - 1] = digitPairs.pair[v % 100][1];
    }
    if (i == 1)
        out[0] = char('0' + v % 10);
    return out + digits;
}

namespace detail {

inline constexpr int maxDigits = 20;

struct Powers {
    unsigned long of10[maxDigits];
};

constexpr Powers makePowers()
{
    Powers t{};
    t.of10[0] = 1;
    for (int i = 1; i < maxDigits; ++i)
        t.of10[i] = t.of10[i - 1] * 10;
    return t;
}

inline constexpr Powers powers = makePowers();

}

// As "%*ld": right-aligned in `width` columns, never cut.
inline char* putLong(char* out, long v, int width)
{
    unsigned long m = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    // From the bit width, t = floor(width * log10 2) is the digit count or
    // one short of it (1233 / 4096 ~ log10 2); 0 counts as one digit.
    const unsigned long x = m | 1;
    const int t = (64 - __builtin_clzl(x)) * 1233 >> 12;
    const int digits = t + (x >= detail::powers.of10[t]);
    // Blanks in fixed-size pieces: a loop of single stores would be turned
    // into a call to memset, which costs more than the few blanks a field has.
    int pad = width - digits - (v < 0);
    for (; pad >= 4; pad -= 4, out += 4)
        std::memcpy(out, "    ", 4);
    if (pad >= 2) {
        std::memcpy(out, "  ", 2);
        out += 2;
        pad -= 2;
    }
    if (pad == 1)
        *out++ = ' ';
    if (v < 0)
        *out++ = '-';
    char* const end = out + digits;
    char* p = end;
    for (; m >= 100; m /= 100) {
        p -= 2;
        std::memcpy(p, digitPairs.pair[m % 100], 2);
    }
    if (m >= 10)
        std::memcpy(p - 2, digitPairs.pair[m], 2);
    else
        p[-1] = char('0' + m);
    return end;
}

}
