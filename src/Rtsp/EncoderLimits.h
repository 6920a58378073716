#pragma once
// Bounds on the encoder settings a receiver may ask for. Receivers send width, height and frame
// rate as plain numbers; anything outside these bounds would reach the scaler and the encoder, so
// the values are clamped where they enter, once.
#include <algorithm>
#include <cstdint>

namespace kelvra {

inline constexpr int64_t kEncoderMinDimension = 16;
inline constexpr int64_t kEncoderMaxDimension = 4096;
inline constexpr int64_t kEncoderMinFps = 1;
inline constexpr int64_t kEncoderMaxFps = 60;

// A width or height clamped to 16..4096.
constexpr int64_t clampEncoderDimension(int64_t value) {
    return std::clamp(value, kEncoderMinDimension, kEncoderMaxDimension);
}

// A frame rate clamped to 1..60.
constexpr int64_t clampEncoderFps(int64_t value) { return std::clamp(value, kEncoderMinFps, kEncoderMaxFps); }

}  // namespace kelvra
