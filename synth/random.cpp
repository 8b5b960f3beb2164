#include "synth/burst.h"

#include <cstdlib>

// Never seeded: every run of the program sends the same frame.
unsigned char synth::dataBit()
{
    return static_cast<unsigned char>(std::rand() % 2);
}
