/*
 * Decodes JPEG bytes on a serial queue and passes the pictures to a handler through the main
 * queue. decode() puts the bytes in a one-place slot and starts a drain loop unless one is
 * running; the loop empties the slot, decodes, numbers the picture and posts it. The slot, busy
 * flag and counter live in Shared, which the loop co-owns, so they outlast the decoder if it goes
 * first.
 */
#include "HostPreview/SnapshotDecoder.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <mutex>
#include <optional>

#include "Platform/H264Decompressor.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

namespace kelvra {

namespace {

// Keeps the QImage as a member so that the pointer from data() stays valid as long as the picture
// does.
class ImagePicture final : public BgraPicture {
public:
    explicit ImagePicture(QImage image) : image_(std::move(image)) {
        width = image_.width();
        height = image_.height();
        stride = int(image_.bytesPerLine());
    }
    const uint8_t* data() const override { return image_.constBits(); }

private:
    QImage image_;
};

}  // namespace

struct SnapshotDecoder::Shared {
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("kelvra.preview.snapshots");
    std::mutex mutex;  // guards the fields below
    std::optional<QByteArray> waiting;
    bool busy = false;
    uint64_t shown = 0;
};

std::shared_ptr<SnapshotDecoder> SnapshotDecoder::create(PictureHandler onPicture) {
    return std::shared_ptr<SnapshotDecoder>(new SnapshotDecoder(std::move(onPicture)));
}

SnapshotDecoder::SnapshotDecoder(PictureHandler onPicture)
    : onPicture_(std::move(onPicture)), shared_(std::make_shared<Shared>()) {}

SnapshotDecoder::~SnapshotDecoder() = default;

std::shared_ptr<BgraPicture> SnapshotDecoder::decodeJpeg(const QByteArray& jpeg) {
    QBuffer buffer;
    buffer.setData(jpeg);
    if (!buffer.open(QIODevice::ReadOnly)) return nullptr;
    QImageReader reader(&buffer, "JPEG");
    // The header alone: nothing is decoded or allocated for the picture yet.
    const QSize size = reader.size();
    // Both bounds matter: 8192 x 2048 is exactly kMaxPixels and passes, while 8192 x 4096 is
    // refused though neither side is too long.
    if (!size.isValid() || size.width() > kMaxSide || size.height() > kMaxSide ||
        int64_t(size.width()) * size.height() > kMaxPixels)
        return nullptr;
    // What the decoder may allocate, in MiB: the largest picture allowed as 32-bit pixels.
    reader.setAllocationLimit(int(kMaxPixels * 4 / (1024 * 1024)) + 1);
    QImage image = reader.read();
    if (image.isNull()) return nullptr;
    // BGRA with alpha 255 in memory on a little-endian machine.
    if (image.format() != QImage::Format_RGB32) image.convertTo(QImage::Format_RGB32);
    return std::make_shared<ImagePicture>(std::move(image));
}

void SnapshotDecoder::decode(QByteArray jpeg) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->waiting = std::move(jpeg);
        if (shared_->busy) return;
        shared_->busy = true;
    }
    // Weak, so queued work does not prolong the decoder's life; weak_from_this() needs a
    // shared_ptr owner, which create() provides.
    const std::weak_ptr<SnapshotDecoder> self = weak_from_this();
    const std::shared_ptr<Shared> shared = shared_;
    shared->queue->async([self, shared] {
        for (;;) {
            QByteArray bytes;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (!shared->waiting) {
                    // Cleared under the same lock that found the slot empty. Otherwise decode()
                    // could fill the slot in between, see busy still set and return, leaving the
                    // picture with no loop to take it.
                    shared->busy = false;
                    return;
                }
                bytes = std::move(*shared->waiting);
                shared->waiting.reset();
            }
            std::shared_ptr<BgraPicture> picture = decodeJpeg(bytes);
            if (!picture) continue;  // not a picture: skipped
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                // Counted after a successful decode, so a skipped JPEG leaves no gap in the
                // numbers.
                picture->sequence = ++shared->shown;
            }
            std::shared_ptr<const BgraPicture> shown = std::move(picture);
            MainQueue::runAsync([self, shown] {
                if (const std::shared_ptr<SnapshotDecoder> decoder = self.lock())
                    decoder->onPicture_(shown);
            });
        }
    });
}

}  // namespace kelvra
