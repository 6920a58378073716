/*
 * Connects to an X server, picks the screen the display name selects and looks up atoms by name.
 * openDisplay() hands the connection to its caller, who must close it with xcb_disconnect().
 */
#include "Platform/XcbDisplay.h"

#include <cstdlib>

namespace kelvra::xcb {

Display openDisplay(const std::string& display) {
    int screenNumber = 0;
    xcb_connection_t* conn =
        xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn) xcb_disconnect(conn);
        return {};
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(conn);
        return {};
    }
    // The screen lies in the connection's setup data, so it is valid only until the disconnect.
    return {conn, it.data};
}

xcb_atom_t internAtom(xcb_connection_t* conn, std::string_view name, bool onlyIfExists) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, onlyIfExists, static_cast<uint16_t>(name.size()), name.data()),
        nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return atom;
}

}  // namespace kelvra::xcb
