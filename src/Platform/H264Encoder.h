#pragma once
// The H.264 compression session: a real-time encoder (libx264) fed with BGRA pictures.
//
// The encoder is set up for live casting: no frame reordering (no B-frames), no lookahead and
// zero frame delay (every encode returns its frame at once), an average bit rate with a data-rate
// limit (VBV maximum rate and buffer), and key frames only when the caller forces one (no
// periodic key frames, no scene-cut detection). Or, with a fixed quantiser, every frame (key
// frames too) at that quantiser without rate control or limit: the rate control codes a picture
// at a quantiser it chooses, and holds a picture it is told to code finer to the size it planned
// for it, so a still picture made fine needs an encoder of its own. The parameter sets (SPS, PPS) are not repeated in
// the stream; they are delivered with each sample, as a format description is, so the sender can
// put them in a packet of their own before each key frame.
//
// Input pictures of any size are converted to I420 and scaled to the encode size (I420Converter),
// or come converted already. The rate may change while the encoder runs (setRate: from the next
// frame on, no new key frame, no new parameter sets); only an encoder opened with a data-rate
// limit can, as the library changes its rate at run time only with the limit on. Not thread-safe: one thread at a time. The encoder's own threads (settings.threads) and a helper
// thread for the conversion's second half live and end with the encoder; the caller's thread
// waits for them within each encode.
#include "Platform/BgraImage.h"
#include "Platform/I420Converter.h"
#include "Platform/ScreenCapture.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvra {

struct H264EncoderSettings {
    int width = 0;  // encode size: even, 2 to 8192
    int height = 0;
    int fps = 20;                    // expected frame rate, 1 or more; drives the rate control
    int64_t averageBitRate = 0;      // bit/s
    int64_t dataRateLimitBytes = 0;  // at most this many bytes ...
    int dataRateLimitSeconds = 1;    // ... in this many seconds (0 bytes: no limit)
    // Speed. The defaults meet the casting targets on one core: ultrafast encodes a 1920x1080
    // frame of desktop content in 6 to 8 ms (the next preset, superfast, takes 11 to 14 ms), and
    // implies the Constrained Baseline profile. One thread gives one slice per frame; more
    // threads split frames into slices (never a frame delay); 0 lets the encoder choose from
    // the processors it may run on. With more than one thread, a picture that needs no scaling is
    // also converted in two halves at the same time.
    std::string preset = "ultrafast";
    int threads = 1;
    // 1 to 51: every frame at this quantiser, without rate control or data-rate limit (the rate
    // fields are kept, but only rate() reports them). 0: the rate control.
    int fixedQuantiser = 0;

    bool operator==(const H264EncoderSettings&) const = default;
};

// The rate an open encoder works to: the average, and the data-rate limit as a maximum rate and
// the size of the buffer it fills at that rate (bounds the size of any one frame).
struct H264Rate {
    int64_t averageBitRate = 0;  // bit/s
    int64_t maxBitRate = 0;      // bit/s (0: no limit)
    int64_t bufferBits = 0;      // bits (0: no limit)

    bool operator==(const H264Rate&) const = default;
};

// SPS and PPS of one encoder configuration, without start codes or length prefixes.
struct H264ParameterSets {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
};

// One encoded frame, laid out as an encoded sample: every NAL unit behind a 4-byte big-endian
// length (no start codes), with the format description (the parameter sets) beside it.
struct H264Sample {
    std::vector<uint8_t> data;
    std::shared_ptr<const H264ParameterSets> parameterSets;
    bool keyFrame = false;  // an IDR picture
    int64_t pts = 0;        // frame counter of the configuration
    int quantiser = 0;      // the frame's quantiser (the rate control's choice, or the fixed one)
};

class H264Encoder {
public:
    H264Encoder();
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Opens the encoder with `settings`, or opens a new one when they differ from the current ones
    // (new parameter sets; the first frame after it is a key frame). Invalid settings (odd or
    // too small size, fps below 1, rate below 1) close the encoder and return false.
    bool configure(const H264EncoderSettings& settings);
    // Ends the current encoder (finishes the session); configure opens a new one.
    void close();
    bool isOpen() const;

    // What the open encoder actually runs with (for benchmarks and logs).
    int activeThreads() const;
    std::string profileName() const;  // from the SPS, e.g. "Constrained Baseline"
    int level() const;                // level_idc, e.g. 40 for 4.0

    // The rate the open encoder works to now, in the library's steps of 1000 bit/s: the
    // settings' after configure, then what setRate gave.
    H264Rate rate() const;
    // Changes the rate from the next frame on, without a key frame or new parameter sets; an
    // average above the maximum is held to the maximum. False, with the rate unchanged, when the
    // encoder is closed, was configured without a data-rate limit or with a fixed quantiser, or
    // for a value below 1.
    bool setRate(const H264Rate& rate);

    // The current parameter sets (none while closed).
    std::shared_ptr<const H264ParameterSets> parameterSets() const;

    // Converts and encodes one picture, scaling it to the encode size. `forceKeyFrame` makes this
    // frame an IDR picture. Returns true when a frame came out (into `out`, whose buffer is
    // reused); false when the encoder is closed, the picture is invalid, or the encoder produced
    // nothing for it. `changedParts`: where the picture differs from the one the last encode
    // converted (picture coordinates); only the bands of rows they touch are converted again
    // when the picture needs no scaling. None: the whole picture.
    bool encode(const BgraImage& picture, bool forceKeyFrame, H264Sample& out,
                const std::vector<ScreenRect>* changedParts = nullptr);
    // Encodes the picture the last encode converted once more, without converting it again (a
    // still screen). False as encode, and when nothing was converted since configure.
    bool encodeAgain(bool forceKeyFrame, H264Sample& out);
    // Encodes a picture converted elsewhere (an I420Converter's), at the encode size; the encoder
    // copies it in, so it may change again once this returns. False as encode, and for a picture
    // of another size.
    bool encode(const I420Picture& picture, bool forceKeyFrame, H264Sample& out);

    // Time spent in the last encode call, split into the conversion and the encoding proper
    // (wall time); and the processor time the encoding proper took: of the calling thread, and of
    // each of the encoder's own threads (those it started when opened, with more than one thread),
    // time waiting for a processor not counted.
    struct Timings {
        double convertMs = 0;
        double encodeMs = 0;
        double encodeCpuMs = 0;
        std::vector<double> workerCpuMs;
    };
    Timings lastTimings() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kelvra
