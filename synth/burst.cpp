#include "synth/burst.h"

namespace synth {

static char* putBurst(char* text, const unsigned char* burst)
{
    for (int p = 0; p < burstBits; ++p)
        *text++ = char('0' + burst[p]);
    *text++ = '\n';
    return text;
}

// Data bits are drawn strictly in position order: the random source's
// sequence fixes the frame only if nothing reorders the draws.
char* burstGen(unsigned char* burst, char* text, int selector)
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
    return putBurst(text, burst);
}

}
