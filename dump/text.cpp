/*
 * Right-aligns a signed decimal by collecting its digits backwards, then unwinding them.
 */
#include "dump/text.h"

namespace dump {

char* putLong(char* out, long v, int width)
{
    char digits[24];
    int n = 0;
    // Negating as unsigned keeps the magnitude of LONG_MIN, which -v would overflow.
    unsigned long m = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[n++] = char('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (v < 0)
        digits[n++] = '-';
    for (int pad = width - n; pad > 0; --pad)
        *out++ = ' ';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

}
