#pragma once
// A picture of eight vertical colour bars (white, yellow, cyan, green, magenta, red, blue, black)
// and an H.264 stream of it made with libx264, laid out as the mirroring peer sends it: one
// codec-data payload (start code, SPS, start code, PPS) and one payload per picture, every NAL
// unit behind a 4-byte start code.
#include <QByteArray>
#include <QColor>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvra::test {

inline constexpr std::array<uint32_t, 8> kColourBars = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                                        0xff00ff, 0xff0000, 0x0000ff, 0x000000};

// The BGRA pixels (stride width * 4).
std::vector<uint8_t> colourBarsBgra(int width, int height);
// The bar colour at x of a picture `width` wide.
QColor colourBarAt(int x, int width);

// A JPEG snapshot of a receiver's screen for the version 1 preview: the bars over the top three
// quarters and, over the bottom quarter, a band of snapshotBand(variant), so that consecutive
// snapshots differ where it can be seen.
QByteArray snapshotJpeg(int width, int height, int variant);
QColor snapshotBand(int variant);

struct ColourBarStream {
    std::string codecData;
    std::vector<std::string> pictures;
};
// `count` pictures of the bars at `width` x `height` (the first an IDR picture).
ColourBarStream colourBarStream(int width, int height, int count, int fps = 60);

// [u32 BE length][unit] ... as [00 00 00 01][unit] ..., and back.
std::string annexBFromLengthPrefixed(const uint8_t* data, size_t size);
std::string lengthPrefixedFromAnnexB(const std::string& annexB);

// True when every channel of `a` and `b` differs by at most `tolerance`.
bool coloursClose(const QColor& a, const QColor& b, int tolerance);

}  // namespace kelvra::test
