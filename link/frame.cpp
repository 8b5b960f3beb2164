/*
 * Builds and reads the fixed parts of a link frame: the addresses, the counter behind them, and
 * the source check that sorts received frames.
 */
#include "link/frame.h"

#include <cstring>

namespace fpga {

// The board answers 00:00:00:00:00:01; the host speaks as 00:00:00:00:00:02,
// not as the interface's own address.
const unsigned char sndhead[headLen] = {
    0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0,
};

const unsigned char mac_fpga[macLen] = {0, 0, 0, 0, 0, 1};
const unsigned char mac_host[macLen] = {0, 0, 0, 0, 0, 2};

// Bits above the low 24 are dropped: 0x1000002 goes out as 2, 0, 0.
void putCounter(unsigned char* frame, int counter)
{
    for (int i = 0; i < counterLen; ++i)
        frame[counterAt + i] = static_cast<unsigned char>(counter >> (8 * i));
}

int getCounter(const unsigned char* frame)
{
    int counter = 0;
    for (int i = 0; i < counterLen; ++i)
        counter |= frame[counterAt + i] << (8 * i);
    return counter;
}

Kind classify(const unsigned char* frame, int len)
{
    // Tested first, so that the address compare stays within the bytes taken.
    if (len < minFrame)
        return Kind::tooShort;
    if (std::memcmp(frame + sourceAt, mac_fpga, macLen) != 0)
        return Kind::foreign;
    return Kind::reply;
}

}
