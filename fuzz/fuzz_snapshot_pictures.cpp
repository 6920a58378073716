// The version 1 preview's pictures from the datagrams to the decoded picture: the input is cut into
// reply datagrams (each behind a 2-byte big-endian length) for one assembler, and every picture it
// hands over is decoded as the preview does. A decoded picture is never larger than the decoder's
// bounds, and all its rows can be read.
//
// Input byte 0: bit 0 set gives the rest to the decoder straight away, as one picture (the
// assembler hands over any bytes from FF D8 to FF D9, so the decoder sees what a receiver sends);
// otherwise the rest are datagrams.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QBuffer>
#include <QImageReader>
#include <QSize>

#include "HostPreview/ScreenCapChunks.h"
#include "HostPreview/SnapshotDecoder.h"
#include "Platform/H264Decompressor.h"

namespace {
// Pictures the decoder takes but that are larger than this are not decoded here: decoding millions
// of pixels takes the image library's time (not this program's) and would slow the run a
// hundredfold. Their sizes still go through the decoder's bound when they are beyond it.
constexpr int64_t kFuzzDecodePixels = 512 * 512;

void decode(const QByteArray& jpeg) {
    using kelvra::SnapshotDecoder;
    {
        QBuffer buffer;
        buffer.setData(jpeg);
        buffer.open(QIODevice::ReadOnly);
        const QSize declared = QImageReader(&buffer, "JPEG").size();
        const int64_t pixels = int64_t(declared.width()) * declared.height();
        const bool beyond = declared.width() > SnapshotDecoder::kMaxSide ||
                            declared.height() > SnapshotDecoder::kMaxSide ||
                            pixels > SnapshotDecoder::kMaxPixels;
        if (pixels > kFuzzDecodePixels && !beyond) return;
    }
    const auto picture = kelvra::SnapshotDecoder::decodeJpeg(jpeg);
    if (!picture) return;
    if (picture->width <= 0 || picture->height <= 0 || picture->width > SnapshotDecoder::kMaxSide ||
        picture->height > SnapshotDecoder::kMaxSide ||
        int64_t(picture->width) * picture->height > SnapshotDecoder::kMaxPixels ||
        picture->stride < picture->width * 4)
        std::abort();
    // The first and the last row, whole: a short buffer shows here.
    const uint8_t* p = picture->data();
    volatile uint8_t sink = 0;
    for (int row : {0, picture->height - 1})
        for (int i = 0; i < picture->width * 4; i += 64)
            sink = sink + p[size_t(row) * size_t(picture->stride) + size_t(i)];
    (void)sink;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1) {
        decode(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
        return 0;
    }
    kelvra::ScreenCapAssembler assembler;
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        const QByteArray datagram(reinterpret_cast<const char*>(data + at), qsizetype(take));
        at += take;
        if (const auto picture = assembler.unpack(datagram)) {
            if (kelvra::isJPEGValid(*picture) != 0) std::abort();
            decode(*picture);
        }
    }
    return 0;
}
