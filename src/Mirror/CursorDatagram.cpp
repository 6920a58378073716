/*
 * Packs pointer visibility and position into a fixed-size datagram, leaving the bytes it does not
 * set at zero.
 */
#include "Mirror/CursorDatagram.h"

#include <cstdint>

namespace kelvra {

namespace {
void putInt32LE(QByteArray& out, int offset, int32_t value) {
    // Unsigned, so negative values shift predictably; 960 (0x3C0) becomes C0 03 00 00.
    const auto u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}
}  // namespace

QByteArray cursorDatagram(bool visible, CursorPoint point, double screenWidth,
                          double screenHeight) {
    // Written as negations so that NaN is rejected too.
    if (!(screenWidth > 0) || !(screenHeight > 0)) return {};
    QByteArray out(kCursorDatagramSize, '\0');
    out[0] = 0x29;
    out[1] = 0x29;
    out[4] = visible ? 1 : 0;
    // x = 683 on a 1366 wide screen gives 960.5, cut to 960.
    putInt32LE(out, 8, static_cast<int32_t>(point.x * 1920 / screenWidth + 0.5));
    putInt32LE(out, 12, static_cast<int32_t>(point.y * 1080 / screenHeight + 0.5));
    return out;
}

}  // namespace kelvra
