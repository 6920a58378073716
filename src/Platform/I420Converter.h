#pragma once
// BGRA pictures converted to I420 at a set size (BT.601 studio range, luma per pixel; libyuv,
// which also scales a picture of another size), into a picture the converter owns and keeps
// between conversions: a picture that changed in a few places is converted again only in the
// bands of rows those places touch.
//
// Not thread-safe: one thread at a time. The converter's helper thread (two-thread conversion)
// lives and ends with it; the caller's thread waits for it within each conversion. Two converters
// may run on two threads at once; the encoder reads a converter's picture while no conversion
// into that converter runs.
#include "Platform/BgraImage.h"
#include "Platform/ScreenCapture.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvra {

// A view of an I420 picture: the Y plane at full size, U and V at half width and height. The
// planes stay their owner's.
struct I420Picture {
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
    int width = 0;
    int height = 0;

    bool isValid() const { return plane[0] && plane[1] && plane[2] && width > 0 && height > 0; }
};

class I420Converter {
public:
    I420Converter();
    ~I420Converter();
    I420Converter(const I420Converter&) = delete;
    I420Converter& operator=(const I420Converter&) = delete;

    // Sets the output size (even, 2 or more) and whether a picture is converted in two halves at
    // the same time (the lower half on a helper thread). A new size drops the picture held.
    // False, holding nothing, for an invalid size or without memory.
    bool configure(int width, int height, bool twoThreads);
    // Every picture through libswscale, whole, on one thread: the conversion and scaling as they
    // were before, for a benchmark's comparison in the same run. Off by default.
    void setLibswscaleOnly(bool on);
    void reset();

    // Converts `source`, scaling it to the output size. `changedParts`: where `source` differs from
    // the picture converted last (source coordinates); used only when no scaling is needed and a
    // picture is held. None: the whole picture. False (holding nothing) when the picture is
    // invalid or the conversion failed.
    bool convert(const BgraImage& source, const std::vector<ScreenRect>* changedParts = nullptr);

    // The picture converted last; invalid while none is held.
    bool hasPicture() const;
    I420Picture picture() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kelvra
