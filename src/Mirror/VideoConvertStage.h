#pragma once
// The video senders' conversion: a grabbed BGRA picture to the encoder's I420 picture, into one
// of two converters, each holding the picture converted into it last, so that the encode stage
// may still read the other one. A new picture is converted again only in the bands of rows where
// it changed since that converter's last picture (each converter follows the changed parts of
// the pictures grabbed since); a still screen's repeat reuses the picture converted already.
//
// Threads. One thread at a time (the capture queue). The picture returned by convert() is a lease
// on its converter, handed with the job to the encode stage's thread: the converter is not written
// again while a lease on it lives (convert() waits for the one it writes to be given back, which
// the encode stage has done by the time it takes the next job).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/BgraImage.h"
#include "Platform/I420Converter.h"
#include "Platform/ScreenCapture.h"

namespace kelvra {

// A converter's picture, leased: that converter is not written while a lease on it lives. Copies
// share the lease; the last one to go gives the converter back. Reads as the picture itself.
class ConvertedPicture {
public:
    ConvertedPicture() = default;
    bool isValid() const { return picture_.isValid(); }
    const I420Picture& picture() const { return picture_; }
    // A lease reads as its picture.
    operator const I420Picture&() const { return picture_; }  // NOLINT(google-explicit-constructor)

private:
    friend class VideoConvertStage;
    I420Picture picture_;
    std::shared_ptr<void> lease_;  // its end gives the converter back
};

class VideoConvertStage {
public:
    // Output size; `inHalves`: each conversion in two halves at once; `libswscaleOnly`: see
    // I420Converter; `changedPartsOnly`: convert only where a picture changed. False when a
    // converter cannot be set up.
    bool configure(int width, int height, bool inHalves, bool libswscaleOnly,
                   bool changedPartsOnly);

    // A new picture was grabbed that changed in `parts` (none: the whole picture).
    void noteChanged(const std::vector<ScreenRect>& parts);

    // The I420 picture of `picture` (numbered `id`, one number per grabbed picture), leased.
    // `repeat`: the picture last returned may be given again when it shows `id`. Invalid when the
    // conversion failed. Waits until the converter it writes is no longer leased.
    ConvertedPicture convert(const BgraImage& picture, uint64_t id, bool repeat);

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
    // The leases on each converter, shared with the leases themselves (the encode stage's thread
    // gives them back).
    struct Leases {
        std::mutex mutex;
        std::condition_variable returned;
        int count[2] = {0, 0};
    };
    ConvertedPicture lease(int index);

    Slot buffers_[2];
    int lastHanded_ = 1;  // the slot of the last picture returned
    bool changedPartsOnly_ = true;
    std::shared_ptr<Leases> leases_ = std::make_shared<Leases>();
};

}  // namespace kelvra
