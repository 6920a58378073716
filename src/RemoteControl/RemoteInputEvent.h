#pragma once
// The reverse-control stream the receiver sends on TCP 52020: 16-byte records, every field
// big-endian, and the reader that splits the stream into records and pairs the records that act
// together. Bytes in, actions out: no sockets, no X.
//
//    0               4               8               12              16
//   +---------------+---------------+---------------+---------------+
//   | type (u32)    | value (i32)   | tv_sec (u32)  | tv_nsec (u32) |
//   +---------------+---------------+---------------+---------------+
//
// The time fields travel with the record and are not used.
//
// Thread contract: a RemoteInputReader is used from one thread at a time.
#include <QByteArray>

#include <cstdint>
#include <functional>

namespace kelvra {

struct RemoteInputEvent {
    static constexpr int kSize = 16;

    uint32_t type = 0;
    int32_t value = 0;
    uint32_t tv_sec = 0;
    uint32_t tv_nsec = 0;

    // Reads one record from `bytes` (at least kSize of them).
    static RemoteInputEvent decode(const char* bytes);
    QByteArray encode() const;

    bool operator==(const RemoteInputEvent&) const = default;
};

// The keyboard-viewer key of the receiver: a key-up record with this value asks for the on-screen
// keyboard instead of a key event.
inline constexpr int32_t kKeyboardViewerKey = 0xFFC4;

// What one record, or one completed pair, asks for.
struct RemoteAction {
    enum Kind {
        KeyDown,         // a: Mac virtual key code (low 16 bits of the value)
        KeyUp,           // a: Mac virtual key code
        KeyboardViewer,  // the receiver's keyboard-viewer key
        MouseDown,       // a: the value (low byte the button, the rest the click count)
        MouseUp,         // a: the value
        MoveRelative,    // a, b: x and y deltas
        MoveAbsolute,    // a, b: x and y in 1/11000 of the screen
        Scroll,          // a: horizontal, b: vertical
        TypeUnit,  // a: a UTF-16 code unit (any value: out of range is the consumer's to refuse)
    };
    Kind kind = KeyDown;
    int32_t a = 0;
    int32_t b = 0;

    bool operator==(const RemoteAction&) const = default;
};

// Splits the stream into records and turns them into actions:
//
//   type  action
//   1     key up (value 0xFFC4: the keyboard-viewer key)
//   2     key down
//   4/5   mouse button up / down
//   6, 7  relative move (x of the 6, y of the 7)
//   8     after a 2: key up of this value; otherwise the first half of an absolute move
//   9     after an 8: absolute move (x of the 8, y of the 9)
//   10    scroll: after a 14 on both axes (14 horizontal, 10 vertical), else vertical only
//   13    type one UTF-16 code unit
//   14    nothing yet (horizontal half of a scroll)
//   other nothing
//
// A record read while paused acts not at all and breaks the pair it interrupts.
class RemoteInputReader {
public:
    using Sink = std::function<void(const RemoteAction&)>;

    // Keeps `bytes` behind what has not been used yet.
    void append(const QByteArray& bytes) { buffer_.append(bytes); }
    // Acts on at most `maxRecords` whole records (fewer when fewer have arrived); returns how many
    // it consumed. `paused` consumes them without effect.
    int consume(int maxRecords, bool paused, const Sink& sink);
    // Whole records waiting.
    int pendingRecords() const { return int(buffer_.size() / RemoteInputEvent::kSize); }
    // Bytes kept (less than one record once every whole record was consumed).
    qsizetype bufferedBytes() const { return buffer_.size(); }
    void reset();

private:
    void act(const RemoteInputEvent& e, const Sink& sink) const;

    QByteArray buffer_;
    RemoteInputEvent prevevent_;
};

}  // namespace kelvra
