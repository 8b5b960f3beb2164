#pragma once

// Formatting into caller-owned character buffers. Each function writes at
// `out` and returns the position just past what it wrote; nothing is
// terminated with a zero byte.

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

// As "%s".
inline char* putText(char* out, const char* s)
{
    while (*s)
        *out++ = *s++;
    return out;
}

// As "%02x".
inline char* putHex2(char* out, unsigned v)
{
    out[0] = hexDigits[(v >> 4) & 0xf];
    out[1] = hexDigits[v & 0xf];
    return out + 2;
}

// As "%0*d" for 0 <= v < 10^digits.
inline char* putDecimal(char* out, unsigned v, int digits)
{
    for (int i = digits - 1; i >= 0; --i, v /= 10)
        out[i] = char('0' + v % 10);
    return out + digits;
}

// As "%*ld": right-aligned in `width` columns, never cut.
char* putLong(char* out, long v, int width);

}
