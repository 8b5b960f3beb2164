/*
 * Threads the text pointer through eight burst generations, then packs all their bits into the
 * payload.
 */
#include "synth/frame.h"

#include "bits/bits.h"

#include <cstdlib>

namespace synth {

char* frameGen(unsigned char* payload, char* text)
{
    unsigned char burst[slots][burstBits];
    for (auto& slot : burst)
        text = burstGen(slot, text, std::rand());
    bits::packBits(payload, &burst[0][0], frameBits);
    return text;
}

}
