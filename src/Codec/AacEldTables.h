// Constant tables of the AAC-ELD encoder: Huffman codebooks, scalefactor bands and the low-delay window.
// The definitions are generated into AacEldTables.cpp by tools/gen_aac_eld_tables.py.
#pragma once

#include <cstdint>

namespace kelvra::aaceld {

constexpr int kFrameLength = 480;
constexpr int kNumSwb = 35;
constexpr int kWindowLength = 1800;

struct HuffmanBook {
    const uint32_t* codes;  // codeword in the low `bits` bits, sent most significant bit first
    const uint8_t* bits;
    int size;
};

// Index 0 is the zero codebook (no entries); 1..11 are the spectral codebooks.
extern const HuffmanBook kSpectralBooks[12];
// Index = scalefactor difference + 60.
extern const HuffmanBook kScalefactorBook;
// Band b covers lines [kSwbOffset480[b], kSwbOffset480[b + 1]) at 44100 and 48000 Hz.
extern const uint16_t kSwbOffset480[kNumSwb + 1];
// Low-delay synthesis window, frame length 480, as the decoder applies it.
extern const double kEldWindow480[kWindowLength];

}  // namespace kelvra::aaceld
