#include "synth/burst.h"

#include <cstdio>

namespace synth {

static void printBurst(const unsigned char* burst)
{
    char line[burstBits + 1];
    for (int p = 0; p < burstBits; ++p)
        line[p] = char('0' + burst[p]);
    line[burstBits] = '\n';
    std::fwrite(line, 1, sizeof line, stdout);
}

// Data bits are drawn strictly in position order: the random source's
// sequence fixes the frame only if nothing reorders the draws.
void burstGen(unsigned char* burst, int selector)
{
    if (selector % 2 == 0) {
        for (int p = 0; p < tailBits; ++p)
            burst[p] = 0;
        for (int p = tailBits; p < burstBits; ++p) {
            const bool training = p >= trainingAt && p < trainingAt + trainingBits;
            burst[p] = training ? normal[p - trainingAt] : dataBit();
        }
    } else {
        for (int p = 0; p < burstBits; ++p)
            burst[p] = p < accessFixedBits ? access[p] : dataBit();
    }
    printBurst(burst);
}

}
