#pragma once
// The 32-byte UDP datagram that reports the pointer to a receiver, in a 1920 x 1080 space.
//
//   offset size  value
//    0      2    0x29 0x29
//    2      2    0
//    4      1    1 when the pointer is visible, else 0
//    5      3    0
//    8      4    x scaled to a width of 1920:  (int)(x * 1920 / screenWidth + 0.5),  little-endian
//   12      4    y scaled to a height of 1080: (int)(y * 1080 / screenHeight + 0.5), little-endian
//   16     16    0
//
// x and y are the pointer's location in points with the origin at the bottom left of the screen.
#include <QByteArray>

namespace kelvra {

struct CursorPoint {
    double x = 0;
    double y = 0;
};

inline constexpr int kCursorDatagramSize = 32;

// Empty when the screen size is not positive.
QByteArray cursorDatagram(bool visible, CursorPoint point, double screenWidth, double screenHeight);

}  // namespace kelvra
