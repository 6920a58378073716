#pragma once
// Which kind of graphical session the application runs in. Screen capture (xcb GetImage) and
// input injection (XTest) work for the whole desktop only under X11: in a Wayland session the X
// server (Xwayland) sees only the X11 windows, and XTest cannot reach native windows. The
// permission checks answer from this.
#include <QString>

namespace kelvra {

enum class DisplaySessionKind { X11, Wayland };

// The session as XDG_SESSION_TYPE and WAYLAND_DISPLAY tell it ("wayland", or a Wayland display
// named, is Wayland; anything else is X11).
DisplaySessionKind displaySessionKindFrom(const QString& xdgSessionType,
                                          const QString& waylandDisplay);
// The same, read from the process environment.
DisplaySessionKind displaySessionKind();

}  // namespace kelvra
