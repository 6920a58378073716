#pragma once
// Opening an X display over xcb, for the platform layer's X11 modules only: it includes xcb's
// header, so nothing outside src/Platform/*.cpp includes it.
#include <xcb/xcb.h>

#include <string>
#include <string_view>

namespace kelvra::xcb {

// A connection to `display` (":N"), or to $DISPLAY when empty, and its default screen. Both are
// null when no X server answers (the failed connection is already closed).
struct Display {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
};
Display openDisplay(const std::string& display);

// The atom named `name`; with `onlyIfExists`, XCB_ATOM_NONE when the server has none of that name
// (instead of making it). XCB_ATOM_NONE too when the server does not answer.
xcb_atom_t internAtom(xcb_connection_t* conn, std::string_view name, bool onlyIfExists);

}  // namespace kelvra::xcb
