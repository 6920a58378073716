#pragma once
// An H.264 decoder for tests and benchmarks (libavcodec): takes Annex B payloads as they travel
// (codec data or one coded frame each), counts pictures and errors, and gives the last picture.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvra::test {

class H264TestDecoder {
public:
    H264TestDecoder();
    ~H264TestDecoder();
    H264TestDecoder(const H264TestDecoder&) = delete;
    H264TestDecoder& operator=(const H264TestDecoder&) = delete;

    // Decodes one payload; returns the number of pictures it gave (errors are counted, not returned).
    // A payload without a picture (codec data) is kept and decoded with the next one.
    int decode(const uint8_t* data, size_t size);
    int decode(const std::vector<uint8_t>& data) { return decode(data.data(), data.size()); }

    int pictures() const;
    int errors() const;
    // Of the last picture.
    int width() const;
    int height() const;
    bool lastWasKeyFrame() const;
    // The last picture as BGRA, rows of width * 4 bytes; empty before the first picture.
    std::vector<uint8_t> lastPictureBgra() const;
    // The last picture's luma plane as decoded (width * height bytes, rows without padding);
    // empty before the first picture.
    std::vector<uint8_t> lastPictureLuma() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The NAL unit types of an Annex B stream, in order (start codes of 3 or 4 bytes).
std::vector<int> nalUnitTypes(const uint8_t* data, size_t size);
inline std::vector<int> nalUnitTypes(const std::vector<uint8_t>& data) {
    return nalUnitTypes(data.data(), data.size());
}

}  // namespace kelvra::test
