#pragma once
// The X window manager's virtual desktops (EWMH): a top-level window asked for by the user comes
// to the desktop the user looks at. On a display without such a window manager, or for a window
// that is not on this X display (a Wayland session), nothing happens.
//
// Thread contract: any thread; each call opens and closes a connection of its own.
#include <cstdint>
#include <string>

namespace kelvra::x11 {

// Asks the window manager to move `window` (an X window id) to the current desktop when it lies
// on another one, and to activate it there as a direct request of the user. True when the move
// was asked. `display`: ":N", or $DISPLAY when empty.
bool moveToCurrentDesktop(uint32_t window, const std::string& display = {});

}  // namespace kelvra::x11
