#pragma once
// Turns the version 1 preview's JPEG pictures into pictures for the display, away from the main
// thread: a 1920 x 1080 JPEG takes several milliseconds to decode, five times a second. Pictures
// are decoded one at a time in arrival order; when pictures come faster than they decode, only the
// newest waiting one is kept (an older one would be shown only to be replaced at once). A JPEG
// that does not decode is skipped. Each shown picture carries its number (1, 2, ...) in
// BgraPicture::sequence.
//
// A JPEG's header declares its size, and decoding allocates for that size whatever the file holds:
// a few bytes from the network could ask for gigabytes. The size is read from the header first and
// a picture with a side above kMaxSide or more than kMaxPixels pixels is refused undecoded. The
// receivers' screens are at most 3840 x 2160 (8.3 million pixels); the bounds leave twice that.
//
// Threads: made, fed and destroyed on the main thread; the decoding runs on a serial queue of its
// own; the callback runs on the main thread and never after the decoder is gone.
#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>

namespace kelvra {

class BgraPicture;

class SnapshotDecoder : public std::enable_shared_from_this<SnapshotDecoder> {
public:
    using PictureHandler = std::function<void(const std::shared_ptr<const BgraPicture>&)>;
    static constexpr int kMaxSide = 8192;
    static constexpr int64_t kMaxPixels = 4096 * 4096;

    static std::shared_ptr<SnapshotDecoder> create(PictureHandler onPicture);
    ~SnapshotDecoder();

    void decode(QByteArray jpeg);

    // The picture of a JPEG (opaque BGRA), none when it does not decode or its declared size is
    // out of bounds. Any thread.
    static std::shared_ptr<BgraPicture> decodeJpeg(const QByteArray& jpeg);

private:
    struct Shared;
    explicit SnapshotDecoder(PictureHandler onPicture);

    PictureHandler onPicture_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kelvra
