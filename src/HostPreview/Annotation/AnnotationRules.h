#pragma once
// The rules of annotating the receiver's screen from the preview window: where a canvas point lands
// on the receiver, the pen colours, and how wide a stroke is drawn locally.
//
// The receiver's screen is 1280 x 720 whatever its rotation, x to the right, y downwards. A point of
// the canvas (x from the left, y from the top, in the canvas's units) of a canvas W x H maps to
//   x = px * 1280 / W,   y = py * 720 / H
// in double precision and not rounded (the paint command carries them as 32-bit floats).
//
// Pen colours (ARGB, alpha in the top byte; the paint commands carry them as signed decimals):
//
//   ARGB        signed      identifier   colour
//   0xFF000000  -16777216   "black"      black
//   0xFFFFFF00  -256        "yellow"     yellow
//   0xFFFFFFFF  -1          "white"      white
//   0xFFFF0000  -65536      "red"        red       (the default pen, size 3)
//   0xFFFFA500  -23296      "orang"      orange
//   0xFF0000FF  -16776961   "blue"       blue
//   0xFF008000  -16744448   "green"      green
//   0xFF8743A5  -7912539    "purple"     purple
//   0xFF708090  -9404272    "gray"       gray
//   0xFF8B4513  -7650029    "brown"      brown
//
// The canvas draws a colour of the table with that value itself. The identifier is also the name of
// the colour's swatch image. An identifier outside the table
// counts as "red"; an ARGB value outside it is sent as it stands but drawn red.
//
// Pure values; any thread.
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace kelvra::annotation {

inline constexpr int32_t kDefaultColor = int32_t(0xFFFF0000);
inline constexpr int32_t kDefaultLineSize = 3;
// Local strokes are erased this long after a release.
inline constexpr int kEraseAfterMs = 3000;

struct PenColor {
    int32_t argb;
    const char* identifier;
};
// The ten colours, in the tool box's order.
const std::array<PenColor, 10>& penColors();

// The ARGB value of a tool-box identifier; red for one outside the table.
int32_t argbForIdentifier(const QString& identifier);
// The identifier of a tool-box identifier as the tool box shows it: itself, or "red".
QString knownIdentifier(const QString& identifier);
// The ARGB colour a stroke of this pen colour is drawn with locally: the value itself when it is
// in the table, else red.
int32_t localColor(int32_t argb);

// A canvas point on the receiver's screen; none for a canvas without width or height.
std::optional<QPointF> mapToReceiver(QPointF point, double width, double height);

// The width a stroke of pen size `size` is drawn with locally: a little thinner than the receiver
// draws it, less so in full screen; never below 0 (the thinnest line).
double localStrokeWidth(int32_t size, bool fullScreen);

}  // namespace kelvra::annotation
