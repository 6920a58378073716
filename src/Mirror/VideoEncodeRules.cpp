/*
 * Turns screen sizes, receiver wishes and connection state into encoder sizes, rates and yes-or-no
 * decisions. Both size functions scale through the same box helper and then round up, so the
 * result can be slightly larger than the scaled picture. The settings reader turns the receiver's
 * dictionary into bounded numbers before other code uses them. No state is kept between calls.
 */
#include "Mirror/VideoEncodeRules.h"

#include <algorithm>
#include <cstdint>

namespace kelvra::video {

namespace {

// Divides both sides by the larger of the two ratios to the box (the height ratio when they are
// equal), in single precision, truncating.
EncodeSize scaleIntoBox(int width, int height, int boxWidth, int boxHeight) {
    // Example: 2560 x 1600 into 1920 x 1080 has ratios 1.333 and 1.481; dividing by the larger
    // gives about 1728 x 1080, so neither side leaves the box.
    const float widthRatio = float(width) / float(boxWidth);
    const float heightRatio = float(height) / float(boxHeight);
    const float ratio = widthRatio > heightRatio ? widthRatio : heightRatio;
    return {int(float(width) / ratio), int(float(height) / ratio)};
}

// Adding 7 and clearing the low three bits leaves multiples alone: 1080 stays 1080, 1083 becomes
// 1088.
int roundUpToMultipleOf8(int v) { return (v + 7) & ~7; }
int roundUpToEven(int v) { return (v + 1) & ~1; }

// Text that is no integer reads as 0, the same as a missing value.
int64_t readInteger(const QVariant& value) {
    bool ok = false;
    const qlonglong v = value.toLongLong(&ok);
    return ok ? int64_t(v) : 0;
}

}  // namespace

EncodeSize encodeSizeForScreen(int screenWidth, int screenHeight, SizeRounding rounding) {
    EncodeSize size{screenWidth, screenHeight};
    // The limit is 1920 * 1080 + 1, so a full HD screen keeps its size. It compares areas, not
    // sides: 2400 x 800 is not scaled either. The 64-bit product cannot overflow.
    if (int64_t(screenWidth) * int64_t(screenHeight) >= 2073601) {
        size = screenWidth > screenHeight ? scaleIntoBox(screenWidth, screenHeight, 1920, 1080)
                                          : scaleIntoBox(screenWidth, screenHeight, 1080, 1920);
    }
    if (rounding == SizeRounding::MultipleOf8)
        return {roundUpToMultipleOf8(size.width), roundUpToMultipleOf8(size.height)};
    return {roundUpToEven(size.width), roundUpToEven(size.height)};
}

EncodeSize fitToReceiverBox(int screenWidth, int screenHeight, int boxWidth, int boxHeight) {
    EncodeSize size{screenWidth, screenHeight};
    // A box with a zero or negative side leaves the screen size unscaled. A 1080 x 1920 screen
    // with a 1280 x 720 box uses 720 x 1280, ratio 1.5, and gives 720 x 1280.
    if (boxWidth > 0 && boxHeight > 0 &&
        int64_t(boxWidth) * int64_t(boxHeight) < int64_t(screenWidth) * int64_t(screenHeight)) {
        size = screenWidth > screenHeight
                   ? scaleIntoBox(screenWidth, screenHeight, boxWidth, boxHeight)
                   : scaleIntoBox(screenWidth, screenHeight, boxHeight, boxWidth);
    }
    return {roundUpToEven(size.width), roundUpToEven(size.height)};
}

EncoderRate captureSessionRate(int64_t bitrate) {
    return {bitrate >= 1 ? bitrate : 6710886, 1048576, 1};
}

EncoderRate displayStreamRate(int64_t bitrate, int encodeHeight) {
    if (encodeHeight < 1081) return {bitrate >= 1 ? bitrate : 3355443, 1048576, 1};
    return {bitrate >= 1 ? bitrate : 6710886, 2097152, 1};
}

std::optional<VideoDropLog::Reason> dropReason(const DropLook& look) {
    using Reason = VideoDropLog::Reason;
    if (look.paused) return Reason::Paused;
    if (look.writeQueued) return Reason::WriteQueued;
    if (look.backlogged) return Reason::Backlogged;
    return std::nullopt;
}

bool keyFrameDue(bool firstFrame, int64_t idrReq, int64_t idrIntervalMs, uint64_t idrTimeMs,
                 uint64_t nowMs) {
    if (firstFrame || idrReq != 0) return true;
    // The order check comes before the unsigned subtraction, which would otherwise wrap to a huge
    // age when idrTimeMs lies ahead of nowMs.
    return idrIntervalMs > 0 && nowMs >= idrTimeMs && nowMs - idrTimeMs >= uint64_t(idrIntervalMs);
}

ReceiverEncoderSettings readReceiverEncoderSettings(const QVariantMap& dictionary) {
    ReceiverEncoderSettings s;
    // An absent key leaves the optional empty, so the caller can tell it from a sent 0.
    if (dictionary.contains(QStringLiteral("encoder_req_idr")))
        s.idrReq = readInteger(dictionary.value(QStringLiteral("encoder_req_idr")));
    if (dictionary.contains(QStringLiteral("encoder_i_interval")))
        s.idrInterval = readInteger(dictionary.value(QStringLiteral("encoder_i_interval")));
    s.hasSize = dictionary.contains(QStringLiteral("encoder_width")) &&
                dictionary.contains(QStringLiteral("encoder_height")) &&
                dictionary.contains(QStringLiteral("encoder_fps"));
    // Without all three size keys the bit rate is not read either and stays 0.
    if (!s.hasSize) return s;
    s.width = clampEncoderSide(readInteger(dictionary.value(QStringLiteral("encoder_width"))));
    s.height = clampEncoderSide(readInteger(dictionary.value(QStringLiteral("encoder_height"))));
    s.fps = clampEncoderFps(readInteger(dictionary.value(QStringLiteral("encoder_fps"))));
    // Clamped in 64 bits before narrowing, so a huge value ends at INT32_MAX instead of wrapping.
    s.bitrate = int32_t(std::clamp<int64_t>(
        readInteger(dictionary.value(QStringLiteral("encoder_bitrate"))), INT32_MIN, INT32_MAX));
    return s;
}

}  // namespace kelvra::video
