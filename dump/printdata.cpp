/*
 * Builds a hex dump in one body writer, shared by a function that prints it and one that fills the
 * caller's buffer.
 */
#include "dump/dump.h"

#include "dump/text.h"

#include <cstdio>

namespace dump {
namespace {

constexpr int perLine = 16;
constexpr int perGroup = 4;

char* putBody(char* out, const unsigned char* bytes, int count)
{
    out = putLiteral(out, ":\n");
    if (count == 0)
        return putLiteral(out, "\t\tNot data!\n\n");
    out = putLiteral(out, "\t\t");
    const int n = count < maxDump ? count : maxDump;
    for (int i = 0, onLine = 0; i < n; ++i) {
        *out++ = ' ';
        out = putHex2(out, bytes[i]);
        // The sixteenth byte breaks the line instead of adding a blank, so 16 bytes end with a
        // line of tabs alone.
        if (++onLine == perLine) {
            out = putLiteral(out, "\n\t\t");
            onLine = 0;
        } else if (onLine % perGroup == 0) {
            *out++ = ' ';
        }
    }
    return putLiteral(out, "\n\n");
}

}

void printdata(const char* title, const unsigned char* bytes, int count)
{
    std::fputs(title, stdout);
    // The title bypasses this buffer, so its length counts as 0.
    char text[dataText(0)];
    std::fwrite(text, 1, putBody(text, bytes, count) - text, stdout);
}

char* putdata(char* out, const char* title, const unsigned char* bytes, int count)
{
    return putBody(putText(out, title), bytes, count);
}

}
