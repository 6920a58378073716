/*
 * Makes test pictures of colour bars and converts H.264 between its two framings. colourBarAt()
 * decides each pixel's colour; colourBarsBgra() fills a frame from it, which colourBarStream()
 * feeds to the encoder again and again and snapshotJpeg() uses as its background. The encoder's
 * length-prefixed output passes through annexBFromLengthPrefixed() before it is stored as a
 * picture. The functions keep no changing state between calls, so they can be called in any order.
 */
#include "support/ColourBars.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <cstdlib>

#include "Platform/H264Encoder.h"

namespace kelvra::test {

// Stops at the first unit whose length runs past the end and returns the units before it. For
// example, 00 00 00 02 AA BB becomes 00 00 00 01 AA BB.
std::string annexBFromLengthPrefixed(const uint8_t* data, size_t size) {
    std::string out;
    size_t at = 0;
    while (at + 4 <= size) {
        const size_t length = (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) |
                              (size_t(data[at + 2]) << 8) | size_t(data[at + 3]);
        at += 4;
        if (at + length > size) break;
        // The explicit length is needed because the literal begins with a zero byte and would
        // otherwise be taken as empty.
        out.append("\0\0\0\1", 4);
        out.append(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return out;
}

// Each unit runs from one 4-byte start code to the next, or to the end of the input. Bytes before
// the first code are dropped, and input without any code gives an empty string.
std::string lengthPrefixedFromAnnexB(const std::string& annexB) {
    std::string out;
    const std::string code("\0\0\0\1", 4);
    size_t at = annexB.find(code);
    while (at != std::string::npos) {
        const size_t start = at + 4;
        size_t next = annexB.find(code, start);
        const size_t end = next == std::string::npos ? annexB.size() : next;
        const uint32_t n = uint32_t(end - start);
        const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        out.append(length, 4);
        out.append(annexB, start, n);
        at = next;
    }
    return out;
}

QColor colourBarAt(int x, int width) {
    // Needs 0 <= x < width, since x == width would give index 8, past the last bar. At width 640,
    // x = 79 gives 632 / 640 = 0 and x = 80 gives 1.
    const uint32_t rgb = kColourBars[size_t(x * 8 / width)];
    return QColor(int(rgb >> 16) & 0xff, int(rgb >> 8) & 0xff, int(rgb) & 0xff);
}

std::vector<uint8_t> colourBarsBgra(int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QColor c = colourBarAt(x, width);
            uint8_t* p = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
            p[0] = uint8_t(c.blue());
            p[1] = uint8_t(c.green());
            p[2] = uint8_t(c.red());
            p[3] = 0xff;
        }
    return pixels;
}

ColourBarStream colourBarStream(int width, int height, int count, int fps) {
    ColourBarStream stream;
    H264Encoder encoder;
    H264EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.fps = fps;
    settings.averageBitRate = 8'000'000;
    if (!encoder.configure(settings)) return stream;
    const std::vector<uint8_t> pixels = colourBarsBgra(width, height);
    const BgraImage image{pixels.data(), width, height, width * 4};
    H264Sample sample;
    for (int i = 0; i < count; ++i) {
        // A frame that yields no sample is skipped, so the stream can hold fewer than `count`
        // pictures.
        if (!encoder.encode(image, i == 0, sample)) continue;
        if (stream.codecData.empty() && sample.parameterSets) {
            stream.codecData.append("\0\0\0\1", 4);
            stream.codecData.append(reinterpret_cast<const char*>(sample.parameterSets->sps.data()),
                                    sample.parameterSets->sps.size());
            stream.codecData.append("\0\0\0\1", 4);
            stream.codecData.append(reinterpret_cast<const char*>(sample.parameterSets->pps.data()),
                                    sample.parameterSets->pps.size());
        }
        stream.pictures.push_back(annexBFromLengthPrefixed(sample.data.data(), sample.data.size()));
    }
    return stream;
}

bool coloursClose(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QColor snapshotBand(int variant) {
    static const QColor bands[] = {QColor(200, 30, 30), QColor(30, 170, 60), QColor(40, 60, 200)};
    // The second modulo keeps negative variants in range: -1 gives -1, then 2, then band 2.
    return bands[((variant % 3) + 3) % 3];
}

QByteArray snapshotJpeg(int width, int height, int variant) {
    const std::vector<uint8_t> bgra = colourBarsBgra(width, height);
    QImage image = QImage(bgra.data(), width, height, width * 4, QImage::Format_RGB32).copy();
    {
        QPainter painter(&image);
        // The height is what remains below the start row, so rounding leaves no gap: a height of
        // 10 starts the band at row 7 and makes it 3 rows.
        painter.fillRect(0, height * 3 / 4, width, height - height * 3 / 4, snapshotBand(variant));
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return jpeg;
}

}  // namespace kelvra::test
