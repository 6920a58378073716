// Low-delay analysis filterbank of AAC-ELD, 480-sample frames: the transform whose output the decoder's
// low-delay synthesis turns back into the input, 240 samples later.
#pragma once

#include "Codec/AacEldTables.h"

#include <array>
#include <cstdint>

namespace kelvra::aaceld {

// Complex FFT of size 240 (factors 4, 4, 3, 5), forward sign.
class Fft240 {
public:
    static constexpr int kSize = 240;
    Fft240();
    // in and out hold kSize interleaved (re, im) pairs; they must not overlap.
    void forward(const float *in, float *out) const;

private:
    void step(float *out, const float *in, int inStride, int n, int factorIndex) const;
    std::array<float, 2 * kSize> m_twiddle{};
    std::array<int, 4> m_factors{4, 4, 3, 5};
};

// DCT-IV of size 480: y[k] = sum_m x[m] cos(pi/480 (m + 1/2)(k + 1/2)).
class Dct4_480 {
public:
    Dct4_480();
    void transform(const float *in, float *out) const;

private:
    Fft240 m_fft;
    std::array<float, 2 * Fft240::kSize> m_pre{};
    std::array<float, 2 * Fft240::kSize> m_post{};
};

// One channel's analysis: keeps the last 1320 input samples.
class EldAnalysis {
public:
    EldAnalysis();
    void reset();
    // Takes the next 480 samples (int16 units, read with the given stride) and writes 480 spectral values
    // on the decoder's scale.
    void process(const int16_t *pcm, int stride, float *spectrum);

private:
    static constexpr int kHistory = kWindowLength; // newest sample last
    std::array<float, kHistory> m_history{};
    std::array<int16_t, kWindowLength> m_foldIndex{};
    std::array<float, kWindowLength> m_foldWeight{};
    Dct4_480 m_dct;
};

} // namespace kelvra::aaceld
