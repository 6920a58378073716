#pragma once
// The video senders' conversion: a grabbed BGRA picture to the encoder's I420 picture, into one
// of two converters, each holding the picture converted into it last, so that the encode stage
// may still read the other one. A new picture is converted again only in the bands of rows where
// it changed since that converter's last picture (each converter follows the changed parts of
// the pictures grabbed since); a still screen's repeat reuses the picture converted already.
//
// Threads. One thread at a time (the capture queue). The picture returned by convert() is read by
// the encode stage until it takes the next job; the next convert() writes the other converter.
#include <cstdint>
#include <vector>

#include "Platform/BgraImage.h"
#include "Platform/I420Converter.h"
#include "Platform/ScreenCapture.h"

namespace kelvra {

class VideoConvertStage {
public:
    // Output size; `inHalves`: each conversion in two halves at once; `libswscaleOnly`: see
    // I420Converter; `changedPartsOnly`: convert only where a picture changed. False when a
    // converter cannot be set up.
    bool configure(int width, int height, bool inHalves, bool libswscaleOnly,
                   bool changedPartsOnly);

    // A new picture was grabbed that changed in `parts` (none: the whole picture).
    void noteChanged(const std::vector<ScreenRect>& parts);

    // The I420 picture of `picture` (numbered `id`, one number per grabbed picture). `repeat`:
    // the picture last returned may be given again when it shows `id`. Null when the conversion
    // failed.
    const I420Picture* convert(const BgraImage& picture, uint64_t id, bool repeat);

private:
    // Changed parts followed between two conversions; more convert the whole picture.
    static constexpr size_t kMaxUnconvertedParts = 256;

    struct Slot {
        I420Converter converter;
        uint64_t id = 0;  // of the picture it holds (0: none)
        // Where the pictures grabbed since this converter last converted one changed; it
        // converts only those parts again.
        std::vector<ScreenRect> unconverted;
        bool unconvertedAll = true;
    };
    Slot buffers_[2];
    int lastHanded_ = 1;  // the slot of the last picture returned
    bool changedPartsOnly_ = true;
    I420Picture picture_;
};

}  // namespace kelvra
