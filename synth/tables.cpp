#include "synth/burst.h"

namespace synth {

// 3GPP TS 45.002, normal burst training sequence code 0.
const unsigned char normal[trainingBits] = {
    0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1,
};

// 3GPP TS 45.002, access burst: the extended tail bits, then synchronization
// sequence TS0, the tail bits on a row of their own.
// clang-format off
const unsigned char access[accessFixedBits] = {
    0, 0, 1, 1, 1, 0, 1, 0,
    0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1,
    1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0,
};
// clang-format on

}
