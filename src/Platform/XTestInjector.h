#pragma once
// The input injector of an X11 session: mouse and keyboard events through the XTEST extension,
// over an xcb connection of its own. Typing a character goes through the server's current key
// mapping: the first key (lowest key code) that gives the character without modifiers, else with
// Shift; a character no key gives is typed on a spare key code mapped to it for the moment (kept
// until the spare is needed again or the injector closes, so that clients read the key with its
// mapping). Wheel steps are clicks of the wheel buttons (4 to 7).
//
// Events are buffered and sent by flush(), so that a batch of input costs one write.
//
// Thread contract: one object is used from one thread at a time (the main thread in the
// application).
#include <memory>
#include <string>

#include "Platform/InputInjector.h"

namespace kelvra {

class XTestInjector final : public InputInjector {
public:
    // The X wheel buttons.
    enum WheelButton : uint8_t { WheelUp = 4, WheelDown = 5, WheelLeft = 6, WheelRight = 7 };

    XTestInjector();
    ~XTestInjector() override;  // releases what it holds pressed and restores borrowed key codes
    XTestInjector(const XTestInjector&) = delete;
    XTestInjector& operator=(const XTestInjector&) = delete;

    // Connects to `display` (":N"), or to $DISPLAY when empty. False when no server answers or
    // the server lacks XTEST (nothing can be injected then).
    bool open(const std::string& display = {});
    bool isOpen() const;

    bool canInject() const override { return isOpen(); }
    // The whole X screen (root window).
    ScreenRect screen() const override;
    // The primary monitor (RandR), else the whole screen.
    ScreenRect castArea() const override;
    std::optional<Point> pointer() override;
    void moveTo(int x, int y) override;
    void button(uint8_t button, bool press) override;
    void scroll(int horizontalSteps, int verticalSteps) override;
    void key(uint8_t keycode, bool press) override;
    bool typeUnit(char16_t unit) override;
    void bell() override;
    void releaseAll() override;
    void flush() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace kelvra
