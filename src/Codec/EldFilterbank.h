// Low-delay analysis filterbank of AAC-ELD, 480-sample frames: the transform whose output the decoder's
// low-delay synthesis turns back into the input, 240 samples later.
#pragma once

#include "Codec/AacEldTables.h"

#include <array>
#include <cstdint>

namespace kelvra::aaceld {

// Complex FFT of size 240 (radices 4, 4, 3, 5, decimation in time), forward sign.
class Fft240 {
public:
    static constexpr int kSize = 240;
    Fft240();
    // in and out hold kSize interleaved (re, im) pairs; they must not overlap.
    void forward(const float* in, float* out) const;

private:
    struct Stage {
        int radix;
        int span;          // points per butterfly block
        int twiddleStart;  // into twiddles_: (span / radix) * (radix - 1) complex factors
    };
    std::array<int, kSize> order_{};  // input index of each output slot before the first stage
    std::array<Stage, 4> stages_{};   // innermost first
    std::array<float, 2 * 2 * kSize> twiddles_{};
};

// DCT-IV of size 480: y[k] = sum_m x[m] cos(pi/480 (m + 1/2)(k + 1/2)).
class Dct4_480 {
public:
    Dct4_480();
    void transform(const float* in, float* out) const;

private:
    Fft240 fft_;
    std::array<float, 2 * Fft240::kSize> pre_{};
    std::array<float, 2 * Fft240::kSize> post_{};
};

// One channel's analysis: keeps the last 1320 input samples.
class EldAnalysis {
public:
    EldAnalysis();
    void reset();
    // Takes the next 480 samples (int16 units, read with the given stride) and writes 480 spectral values
    // on the decoder's scale.
    void process(const int16_t* pcm, int stride, float* spectrum);

private:
    static constexpr int kHistory = kWindowLength;  // newest sample last
    std::array<float, kHistory> history_{};
    std::array<int16_t, kWindowLength> foldIndex_{};
    std::array<float, kWindowLength> foldWeight_{};
    Dct4_480 dct_;
};

}  // namespace kelvra::aaceld
