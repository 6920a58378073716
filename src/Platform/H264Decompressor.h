#pragma once
// The H.264 decompression session: libavcodec's H.264 decoder and libswscale, turning one coded
// picture at a time into a 32-bit BGRA picture.
//
// A session is made from one SPS and one PPS (NAL units without start code or length prefix) and
// takes access units in the length-prefixed form, every NAL unit behind its 4-byte big-endian
// length:
//
//   +-----------+-----------+-----------+-----------+-----
//   | L1 u32 BE | L1 bytes  | L2 u32 BE | L2 bytes  | ...
//   +-----------+-----------+-----------+-----------+-----
//
// Each decode runs to its end before it returns (one decoder thread, low delay: a picture comes out
// of the call that brought it). The picture is converted at the size the decoder gives it (which
// follows the stream's SPS, also when a new one changes it mid-session), so a picture is never
// drawn or read at a stale size. A unit that fails to decode costs only that unit.
//
// Pictures are handed out by reference and their pixel buffers return to a small pool when the
// last reference goes, so a steady stream allocates nothing per picture.
//
// One thread at a time; a picture may be read and released on any thread.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvra {

// One decoded picture: BGRA bytes (B, G, R, A=255), rows top to bottom, `stride` bytes apart.
class BgraPicture {
public:
    virtual ~BgraPicture() = default;
    virtual const uint8_t* data() const = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    uint64_t sequence = 0;  // set by the owner of the decoder: which picture of the stream this is
};

class H264Decompressor {
public:
    H264Decompressor();
    ~H264Decompressor();
    H264Decompressor(const H264Decompressor&) = delete;
    H264Decompressor& operator=(const H264Decompressor&) = delete;

    // Ends any current session and makes one from the parameter sets. False (with the reason in
    // `error`) when they do not make a decoder; no session then.
    bool open(const QByteArray& sps, const QByteArray& pps, QString* error = nullptr);
    void close();
    bool isOpen() const;

    // Decodes one access unit. Null when no picture came out; `status` (when given) is then the
    // decoder's negative error code, or 0 when the unit simply held no picture.
    std::shared_ptr<BgraPicture> decode(const uint8_t* data, size_t size, int* status = nullptr);

    struct Timings {
        double decodeMs = 0;
        double convertMs = 0;
    };
    // Of the last decode call.
    Timings lastTimings() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kelvra
