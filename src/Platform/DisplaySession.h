#pragma once
// Which kind of graphical session the application runs in. Screen capture (xcb GetImage) and
// input injection (XTest) work for the whole desktop only under X11: in a Wayland session the X
// server (Xwayland) shows none of the desktop (its root window reads black, even where X11
// windows are), and XTest cannot reach native windows. There the screen comes from the desktop's
// screen-cast portal. The screen source and the permission checks answer from this.
#include <QString>

namespace kelvra {

enum class DisplaySessionKind { X11, Wayland };

// The session as XDG_SESSION_TYPE and WAYLAND_DISPLAY tell it ("wayland", or a Wayland display
// named, is Wayland; anything else is X11).
DisplaySessionKind displaySessionKindFrom(const QString& xdgSessionType,
                                          const QString& waylandDisplay);
// The same, read from the process environment.
DisplaySessionKind displaySessionKind();

// The session as the user knows it, for messages: "X11" or "Wayland", with the desktop's name
// from `currentDesktop` (XDG_CURRENT_DESKTOP, entries separated by ':') when there is one, e.g.
// "Wayland (GNOME)".
QString displaySessionNameFrom(DisplaySessionKind kind, const QString& currentDesktop);
QString displaySessionName();

}  // namespace kelvra
