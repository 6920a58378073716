#include "Platform/X11Desktops.h"

#include <cstdlib>
#include <cstring>

#include "Platform/XcbDisplay.h"

namespace kelvra::x11 {

namespace {

// A CARDINAL property's first value, or `none`.
uint32_t cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, uint32_t none) {
    if (property == XCB_ATOM_NONE) return none;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    uint32_t value = none;
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
        value = *static_cast<const uint32_t*>(xcb_get_property_value(r));
    std::free(r);
    return value;
}

constexpr uint32_t kNone = 0xFFFFFFFEu;
constexpr uint32_t kAllDesktops = 0xFFFFFFFFu;

}  // namespace

bool moveToCurrentDesktop(uint32_t window, const std::string& display) {
    if (window == 0) return false;
    const xcb::Display x = xcb::openDisplay(display);
    if (!x.conn) return false;
    xcb_connection_t* c = x.conn;
    const xcb_window_t root = x.screen->root;
    const xcb_atom_t wmDesktop = xcb::internAtom(c, "_NET_WM_DESKTOP", true);
    const uint32_t current =
        cardinal(c, root, xcb::internAtom(c, "_NET_CURRENT_DESKTOP", true), kNone);
    const uint32_t on = cardinal(c, window, wmDesktop, kNone);
    bool asked = false;
    if (current != kNone && on != kNone && on != kAllDesktops && on != current) {
        // EWMH client messages to the root: the window moves to the current desktop, then is
        // activated as on a direct request of the user (source 2: a tray or a taskbar), which the
        // window manager grants whatever the last input time it saw.
        auto tell = [&](xcb_atom_t type, uint32_t first, uint32_t second) {
            xcb_client_message_event_t m{};
            m.response_type = XCB_CLIENT_MESSAGE;
            m.format = 32;
            m.window = window;
            m.type = type;
            m.data.data32[0] = first;
            m.data.data32[1] = second;
            xcb_send_event(
                c, 0, root,
                XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                reinterpret_cast<const char*>(&m));
        };
        tell(wmDesktop, current, 2);
        tell(xcb::internAtom(c, "_NET_ACTIVE_WINDOW", true), 2, XCB_CURRENT_TIME);
        asked = xcb_flush(c) > 0;
    }
    xcb_disconnect(c);
    return asked;
}

}  // namespace kelvra::x11
