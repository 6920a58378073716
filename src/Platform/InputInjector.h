#pragma once
// Mouse and keyboard events injected into the X session through the XTEST extension, over an xcb
// connection of its own. Typing a character goes through the server's current key mapping: the
// first key (lowest key code) that gives the character without modifiers, else with Shift; a
// character no key gives is typed on a spare key code mapped to it for the moment (kept until the
// spare is needed again or the injector closes, so that clients read the key with its mapping).
//
// Events are buffered and sent by flush(), so that a batch of input costs one write.
//
// Thread contract: one object is used from one thread at a time (the main thread in the
// application).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ScreenCapture.h"

namespace kelvra {

class InputInjector {
public:
    // X pointer buttons.
    enum Button : uint8_t {
        Left = 1,
        Middle = 2,
        Right = 3,
        WheelUp = 4,
        WheelDown = 5,
        WheelLeft = 6,
        WheelRight = 7
    };
    struct Point {
        int x = 0;
        int y = 0;
        bool operator==(const Point&) const = default;
    };

    InputInjector();
    ~InputInjector();  // releases what it holds pressed and restores borrowed key codes
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // Connects to `display` (":N"), or to $DISPLAY when empty. False when no server answers or
    // the server lacks XTEST (nothing can be injected then).
    bool open(const std::string& display = {});
    bool isOpen() const;

    // The whole X screen (root window) in pixels.
    ScreenRect screen() const;
    // Where the pointer is now; nothing when the server cannot be asked.
    std::optional<Point> pointer();

    void moveTo(int x, int y);
    void button(uint8_t button, bool press);
    void key(uint8_t keycode, bool press);
    // Types one UTF-16 code unit (down and up). False for a unit that no key can type (a lone
    // surrogate, a control character without a key).
    bool typeUnit(char16_t unit);
    // The bell, for input that cannot be typed at all.
    void bell();
    // Releases every key and button pressed through this object and still held, and returns once
    // the server has acted on the releases.
    void releaseAll();
    // Sends what was buffered.
    void flush();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace kelvra
