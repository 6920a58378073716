#pragma once
// The rules of the preview's input: where a mouse position lands on the receiver's screen, the
// command texts of touches and long presses, which keys become receiver key codes, and the move
// throttle.
//
// The receiver's screen is 1280 x 720 whatever its rotation, x to the right, y downwards. A position
// in the content view (x from the left, y from the top, both in the view's units) maps to
//   x = px * 1280 / W,   y = py * 720 / H
// in double precision, each truncated toward zero. A view without width or height maps nothing.
//
// Command texts (the control connection to TCP 8121):
//   touch (action 0 down, 2 move, 1 up)  "MIRRORTOUCHEVENT\r\n<action>\r\n{<x>,<y>}\r\n"
//   long press (two commands, one write) "SWICHEVENT\r\n1\r\n\r\nTOUCHLOGNPRESS\r\n{<x>,<y>}\r\n"
//
// Pure values; any thread.
#include <QByteArray>

#include <cstdint>
#include <optional>

namespace kelvra {

struct ReceiverPoint {
    int64_t x = 0;
    int64_t y = 0;
    bool operator==(const ReceiverPoint&) const = default;
};

enum class TouchAction : int { Down = 0, Up = 1, Move = 2 };

namespace preview_input {

inline constexpr double kReceiverWidth = 1280;
inline constexpr double kReceiverHeight = 720;
// Moves closer together than this (milliseconds) are not sent.
inline constexpr double kMoveIntervalMs = 15;
// Receiver key codes.
inline constexpr int16_t kKeyBack = 4;
inline constexpr int16_t kKeyHome = 3;
inline constexpr int16_t kKeyEnter = 66;
inline constexpr int16_t kKeyDelete = 67;
inline constexpr int16_t kKeyForwardDelete = 112;

std::optional<ReceiverPoint> mapToReceiver(double px, double py, double width, double height);
// True when (px, py) lies within a view of `width` x `height` (edges included).
bool insideView(double px, double py, double width, double height);

QByteArray touchCommand(TouchAction action, const ReceiverPoint& point);
QByteArray longPressCommand(const ReceiverPoint& point);

// The receiver key code for a key of this keyboard (a Qt::Key value): Return and Enter 66,
// Backspace 67, Delete 112; none for every other key.
std::optional<int16_t> receiverKeyCode(int qtKey);

// The portrait window's size on a screen `screenHeight` high under a menu bar `menuBarHeight` high:
// height = 16 * (screenHeight / 16) - menuBarHeight, width = height * 9 / 16, in whole numbers
// rounded toward zero (900 and 24 give 490 x 872).
struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};
WindowSize portraitWindowSize(int screenHeight, int menuBarHeight);

}  // namespace preview_input

// Lets one move through per kMoveIntervalMs: a move no later than that after the last one taken is
// dropped; presses and releases never pass through here.
class MoveThrottle {
public:
    bool take(double nowMs);
    int64_t curTime() const { return curTime_; }

private:
    int64_t curTime_ = 0;
};

}  // namespace kelvra
