// Temporal noise shaping for the AAC-ELD encoder: a linear predictor run across the spectral lines of one
// frame. Coding the prediction residual instead of the lines lets the decoder's inverse filter shape the
// quantisation noise in time like the signal's own envelope, so the noise of an attack stays behind it.
// Pure functions on caller-owned data; safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace kelvra::aaceld {

class BitWriter;

struct TnsFilter {
    static constexpr int kMaxOrder = 12;  // what decoders accept for this object type
    static constexpr int kLastBand =
        32;             // decoders filter no band at or above this one (44.1 kHz, 480)
    int order = 0;      // 0: no filter, tns_data_present = 0
    int firstBand = 0;  // the filter covers bands [firstBand, kLastBand)
    std::array<int8_t, kMaxOrder> index{};  // quantised reflection coefficients, 4-bit resolution
    std::array<float, kMaxOrder + 1>
        lpc{};                    // 1, a1 .. a_order: the decoder's predictor from `index`
    float predictionGain = 1.0f;  // of the unquantised predictor

    // Bits of tns_data (without the tns_data_present bit).
    int bits() const;
    void write(BitWriter& w) const;
};

// Finds the predictor for lines of bands [firstBand, TnsFilter::kLastBand) and keeps it when its prediction
// gain reaches `minGain`; otherwise returns a filter of order 0.
TnsFilter tnsAnalyse(const float* spectrum, int firstBand, float minGain);

// Replaces the filter's lines by the prediction residual the decoder's inverse filter turns back into them.
void tnsApply(const TnsFilter& filter, float* spectrum);

}  // namespace kelvra::aaceld
