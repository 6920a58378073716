/*
 * Turns mouse positions, key values and move times into what the receiver takes. insideView tests
 * a position, and mapToReceiver gives the point that touchCommand and longPressCommand write as
 * text. Only MoveThrottle keeps state, the time of the last move taken.
 */
#include "HostPreview/PreviewInput.h"

#include <Qt>

#include <cmath>

namespace kelvra {

namespace preview_input {

std::optional<ReceiverPoint> mapToReceiver(double px, double py, double width, double height) {
    // Negated comparisons refuse a NaN size too; width <= 0 would let it through.
    if (!(width > 0) || !(height > 0) || !std::isfinite(px) || !std::isfinite(py))
        return std::nullopt;
    return ReceiverPoint{int64_t(std::trunc(px * kReceiverWidth / width)),
                         int64_t(std::trunc(py * kReceiverHeight / height))};
}

bool insideView(double px, double py, double width, double height) {
    return px >= 0 && py >= 0 && px <= width && py <= height;
}

QByteArray touchCommand(TouchAction action, const ReceiverPoint& point) {
    return QByteArray("MIRRORTOUCHEVENT\r\n") + QByteArray::number(int(action)) + "\r\n{" +
           QByteArray::number(point.x) + "," + QByteArray::number(point.y) + "}\r\n";
}

QByteArray longPressCommand(const ReceiverPoint& point) {
    return QByteArray("SWICHEVENT\r\n1\r\n\r\nTOUCHLOGNPRESS\r\n{") + QByteArray::number(point.x) +
           "," + QByteArray::number(point.y) + "}\r\n";
}

std::optional<int16_t> receiverKeyCode(int qtKey) {
    switch (qtKey) {
    case Qt::Key_Delete:
        return kKeyForwardDelete;
    case Qt::Key_Backspace:
        return kKeyDelete;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return kKeyEnter;
    default:
        return std::nullopt;
    }
}

WindowSize portraitWindowSize(int screenHeight, int menuBarHeight) {
    const int height = 16 * (screenHeight / 16) - menuBarHeight;
    // Multiplying first keeps the precision: 872 * 9 / 16 is 490, while 872 / 16 * 9 would give
    // 486.
    return {height * 9 / 16, height};
}

}  // namespace preview_input

bool MoveThrottle::take(double nowMs) {
    // A gap of exactly 15 ms is refused: after a move at 1000, 1015 is dropped and 1016 passes.
    if (nowMs - double(curTime_) <= preview_input::kMoveIntervalMs) return false;
    curTime_ = int64_t(nowMs);
    return true;
}

}  // namespace kelvra
