#pragma once
// Opening an X display over xcb, for the platform layer's X11 modules only: it includes xcb's
// header, so nothing outside src/Platform/*.cpp includes it.
#include <xcb/xcb.h>

#include <string>

namespace kelvra::xcb {

// A connection to `display` (":N"), or to $DISPLAY when empty, and its default screen. Both are
// null when no X server answers (the failed connection is already closed).
struct Display {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
};
Display openDisplay(const std::string& display);

}  // namespace kelvra::xcb
