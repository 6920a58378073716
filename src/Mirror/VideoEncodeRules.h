#pragma once
// The rules both video senders share: the encode size for a screen, the fit into the box the
// receiver asks for, the bit rates, the key-frame rule, the drop rule, and the receiver's encoder
// settings as they arrive in the settings notification. Plain functions of their inputs.
#include <QVariantMap>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "Mirror/VideoDropLog.h"
#include "Rtsp/EncoderLimits.h"

namespace kelvra::video {

struct EncodeSize {
    int width = 0;
    int height = 0;
    bool operator==(const EncodeSize&) const = default;
};

// The capture-session sender rounds the encode size up to a multiple of 8, the display-stream
// sender to an even number.
enum class SizeRounding { MultipleOf8, Even };

// The encode size at creation: a screen larger than 1920 x 1080 pixels (1080 x 1920 when it is
// not wider than high) is scaled down to fit that box, keeping its shape; then rounded up.
EncodeSize encodeSizeForScreen(int screenWidth, int screenHeight, SizeRounding rounding);

// The encode size for the receiver's box: a screen with more pixels than the box is scaled down
// to fit it (the box turned upright for a screen that is not wider than high); then rounded up
// to even numbers.
EncodeSize fitToReceiverBox(int screenWidth, int screenHeight, int boxWidth, int boxHeight);

// Average bit rate and data-rate limit of an encoder.
struct EncoderRate {
    int64_t averageBitRate = 0;      // bit/s
    int64_t dataRateLimitBytes = 0;  // bytes ...
    int dataRateLimitSeconds = 1;    // ... per this many seconds
    bool operator==(const EncoderRate&) const = default;
};

// Capture-session sender: `bitrate` when at least 1, else 6,710,886 bit/s; 1 MiB per second.
EncoderRate captureSessionRate(int64_t bitrate);
// Display-stream sender, by encode height: below 1081 `bitrate` or 3,355,443 bit/s with 1 MiB
// per second; from 1081 on `bitrate` or 6,710,886 bit/s with 2 MiB per second.
EncoderRate displayStreamRate(int64_t bitrate, int encodeHeight);

// A key frame is forced for the first frame (and after new codec data was asked for), while the
// receiver asks for key frames, and when the key-frame interval (ms, 0 none) has passed since
// the last forced one.
bool keyFrameDue(bool firstFrame, int64_t idrReq, int64_t idrIntervalMs, uint64_t idrTimeMs,
                 uint64_t nowMs);

// What the drop rule looks at, for a picture at the source (the capture stage) and again when its
// encode starts (the encode stage, while the picture waited for the encoder).
struct DropLook {
    bool paused = false;       // the cast is paused
    bool writeQueued = false;  // a write of an earlier frame is still queued on the connection
    bool backlogged = false;  // earlier frames still unsent by the system or unread by the receiver
};
// Why the picture is dropped, if it is: the pause first (a paused cast sends nothing, whatever its
// connection), then a write still queued, then a backlog. None: the picture goes on.
std::optional<VideoDropLog::Reason> dropReason(const DropLook& look);

// The settings notification's dictionary ("encoder_width", "encoder_height", "encoder_fps",
// "encoder_bitrate", "encoder_req_idr", "encoder_i_interval", decimal texts).
struct ReceiverEncoderSettings {
    std::optional<int64_t> idrReq;       // "encoder_req_idr" when present
    std::optional<int64_t> idrInterval;  // "encoder_i_interval" when present
    bool hasSize = false;                // width, height and fps all present
    int width = 0;                       // clamped to 16..4096
    int height = 0;                      // clamped to 16..4096
    int fps = 0;                         // clamped to 1..60
    int32_t bitrate = 0;                 // "encoder_bitrate", 0 when absent
};
// Reads the dictionary, clamping the box and the frame rate: the receiver's values reach the
// scaler and the encoder, and a negative or huge one must not.
ReceiverEncoderSettings readReceiverEncoderSettings(const QVariantMap& dictionary);

}  // namespace kelvra::video
