#pragma once
// A presenter's slide for tests and benchmarks: a title, bullet lines of 11 to 14 px text, a table
// of numbers with 1 px rules, notes in 11 px text and a chart of thin lines, drawn with Qt's text
// (needs a QGuiApplication). Deterministic for a given size and font set. Also the luma PSNR of a
// picture against the slide's own luma, as the encoders see it.
#include <QImage>
#include <QRect>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvra::test {

struct StillSlide {
    QImage picture;  // Format_RGB32 (B, G, R, X bytes)
    QRect textArea;  // the bullet lines, the table and the notes
    QRect chartArea;
};

// The slide at `width` x `height` (at least 640 x 400).
StillSlide makeStillSlide(int width, int height);
// Shows it on the root window of `display`; false when the display cannot be opened.
bool showStillSlide(const std::string& display, const StillSlide& slide);

// The picture's luma, BT.601 studio range as the senders convert (width * height bytes).
std::vector<uint8_t> slideLuma(const QImage& picture);
// PSNR of `luma` against `reference` (both `width` wide, rows without padding) over `area`, dB
// (99 when equal).
double lumaPsnr(const std::vector<uint8_t>& reference, const std::vector<uint8_t>& luma, int width,
                const QRect& area);

}  // namespace kelvra::test
