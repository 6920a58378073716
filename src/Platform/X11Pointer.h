#pragma once
// The pointer of the X display: where it is and how large the screen it moves on is, asked of the
// X server over its own xcb connection (QueryPointer, the screen's root geometry).
//
// Thread contract: one object is used from one thread at a time.
#include <memory>
#include <string>

namespace kelvra {

class X11Pointer {
public:
    struct Position {
        bool visible = false;  // on this screen (false when it is on another screen of the display)
        int x = 0;             // from the screen's left edge
        int y = 0;             // from the screen's top edge
    };

    X11Pointer();
    ~X11Pointer();
    X11Pointer(const X11Pointer&) = delete;
    X11Pointer& operator=(const X11Pointer&) = delete;

    // Connects to `display` (":N"), or to $DISPLAY when empty. False when no server answers.
    bool open(const std::string& display = {});

    // The size of the default screen in pixels; 0 x 0 when not open.
    int screenWidth() const;
    int screenHeight() const;

    // Where the pointer is now; nothing (visible false) when the server cannot be asked.
    Position query();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace kelvra
