#include "synth/frame.h"

#include "bits/bits.h"

#include <cstdlib>

namespace synth {

void frameGen(unsigned char* payload)
{
    unsigned char burst[slots][burstBits];
    for (auto& slot : burst)
        burstGen(slot, std::rand());
    bits::packBits(payload, &burst[0][0], frameBits);
}

}
