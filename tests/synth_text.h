#pragma once

#include "synth/frame.h"

#include <string>

// The line that burstGen writes for one burst.
inline std::string generated(unsigned char* burst, int selector)
{
    char text[synth::burstLine];
    return std::string(text, synth::burstGen(burst, text, selector));
}

// The eight lines that frameGen writes for a frame.
inline std::string generatedFrame(unsigned char* payload)
{
    char text[synth::frameLines];
    return std::string(text, synth::frameGen(payload, text));
}
