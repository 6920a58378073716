#pragma once
// Mouse and keyboard input injected into the desktop the user sees, for reverse control. One
// interface, one backing per kind of session, chosen by openInputInjector:
//
//   X11 session      XTestInjector: the XTEST extension of the X server
//   Wayland session  PortalInputInjector: the remote-desktop portal session granted together with
//                    the cast's screen-cast stream; none granted: an injector that injects nothing
//                    (never XTEST: under Wayland it would reach only the Xwayland windows, whatever
//                    window the user has in front)
//
// Positions are pixels of the injector's own space (screen()): the X root window, or the cast
// stream. Keys are positions: the Linux input code of the key plus 8 (the X key code of evdev
// keymaps). Every key and button pressed through an injector and still held is released by
// releaseAll() and when the injector is destroyed.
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
    // Pointer buttons (the X numbering).
    enum Button : uint8_t { Left = 1, Middle = 2, Right = 3 };
    struct Point {
        int x = 0;
        int y = 0;
        bool operator==(const Point&) const = default;
    };

    virtual ~InputInjector() = default;

    // Injected input reaches the desktop the user sees (false: it would have no effect, or no
    // backing could be reached).
    virtual bool canInject() const = 0;
    // The desktop asked the user itself before it let this injector in (the remote-desktop
    // portal's dialog); false where it posts whatever it is given (XTEST), so that the user's own
    // answer must be asked first.
    virtual bool desktopAskedTheUser() const { return false; }
    // The whole space positions are given in.
    virtual ScreenRect screen() const = 0;
    // The part of screen() the cast shows (the primary monitor, the stream); fractions of the
    // receiver's screen are taken of it.
    virtual ScreenRect castArea() const = 0;
    // Where the pointer is now; nothing when it cannot be told.
    virtual std::optional<Point> pointer() = 0;

    virtual void moveTo(int x, int y) = 0;
    virtual void button(uint8_t button, bool press) = 0;
    // Wheel steps: positive scrolls the content down (vertical) or to the right (horizontal).
    virtual void scroll(int horizontalSteps, int verticalSteps) = 0;
    virtual void key(uint8_t keycode, bool press) = 0;
    // Types one UTF-16 code unit (down and up). False for a unit that no key can type (a lone
    // surrogate, a control character without a key).
    virtual bool typeUnit(char16_t unit) = 0;
    // The bell, for input that cannot be typed at all (where the backing has one).
    virtual void bell() = 0;
    // Releases every key and button pressed through this object and still held, and returns once
    // the backing has been told (the X server has acted on them, or the calls are on their way).
    virtual void releaseAll() = 0;
    // Sends what was buffered.
    virtual void flush() = 0;
};

// The injector for this session (DisplaySession): XTEST on `display` (":N"; empty: $DISPLAY)
// under X11, the current cast stream's remote-desktop grant under Wayland. Never null; one that
// reached nothing answers canInject() false.
std::unique_ptr<InputInjector> openInputInjector(const std::string& display);

}  // namespace kelvra
