#pragma once
// The limits a receiver's encoder settings are held to: the RTSP session applies them where the
// settings enter, and the video senders where they read them (Mirror/VideoEncodeRules.h).
#include <algorithm>
#include <cstdint>

namespace kelvra::video {

// Receiver-controlled limits, applied wherever the receiver's settings are read.
inline constexpr int kMinEncoderSide = 16;
inline constexpr int kMaxEncoderSide = 4096;
inline constexpr int kMinEncoderFps = 1;
inline constexpr int kMaxEncoderFps = 60;
// The one place those limits are applied: where the receiver's settings enter (the RTSP session)
// and where the senders read them.
constexpr int clampEncoderSide(int64_t side) {
    return int(std::clamp<int64_t>(side, kMinEncoderSide, kMaxEncoderSide));
}
constexpr int clampEncoderFps(int64_t fps) {
    return int(std::clamp<int64_t>(fps, kMinEncoderFps, kMaxEncoderFps));
}

}  // namespace kelvra::video
