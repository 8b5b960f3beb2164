/*
 * Supplies zero for every data bit, drawing nothing from rand().
 */
#include "synth/burst.h"

unsigned char synth::dataBit()
{
    return 0;
}
