#include "dump/dump.h"

#include "dump/text.h"

#include <cstdio>

namespace dump {
namespace {

constexpr int perLine = 16;
constexpr int perGroup = 4;
// "\t\t", three characters a byte, a blank after each inner group, "\n\t\t"
// after each full line, and the closing "\n\n".
constexpr int maxText = 2 + maxDump * 3 + maxDump / perGroup + maxDump / perLine * 3 + 2;

}

void printdata(const char* title, const unsigned char* bytes, int count)
{
    std::fputs(title, stdout);
    std::fputs(":\n", stdout);
    if (count == 0) {
        std::fputs("\t\tNot data!\n\n", stdout);
        return;
    }
    char text[maxText];
    char* out = putText(text, "\t\t");
    const int n = count < maxDump ? count : maxDump;
    for (int i = 0, onLine = 0; i < n; ++i) {
        *out++ = ' ';
        out = putHex2(out, bytes[i]);
        if (++onLine == perLine) {
            out = putText(out, "\n\t\t");
            onLine = 0;
        } else if (onLine % perGroup == 0) {
            *out++ = ' ';
        }
    }
    out = putText(out, "\n\n");
    std::fwrite(text, 1, out - text, stdout);
}

}
