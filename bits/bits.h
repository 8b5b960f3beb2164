#pragma once

// Every packed bit stream on the link is LSB-first: stream bit n is bit n % 8
// of byte n / 8, bit 0 being the least significant. Both directions use it.

namespace bits {

// Packs one byte per bit (each 0 or 1) into nbits stream bits.
inline void packBits(unsigned char* packed, const unsigned char* bits, int nbits)
{
    for (int n = 0; n < nbits; ++n) {
        if (n % 8 == 0)
            packed[n / 8] = 0;
        packed[n / 8] |= bits[n] << (n % 8);
    }
}

// Reads k (at most 8) stream bits starting at stream bit n, the earliest in the
// least significant place; touches the next byte only when the bits reach it.
inline unsigned readBits(const unsigned char* packed, int n, int k)
{
    const unsigned char* p = packed + static_cast<unsigned>(n) / 8;
    const unsigned shift = static_cast<unsigned>(n) % 8;
    unsigned v = p[0] >> shift;
    if (shift + k > 8u)
        v |= unsigned(p[1]) << (8 - shift);
    return v & ((1u << k) - 1);
}

}
