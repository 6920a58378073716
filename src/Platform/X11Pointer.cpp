/*
 * Asks the X server where the pointer is and keeps the connection, root window and screen size
 * that open() obtained. query() makes one round trip per call on that connection; the size is read
 * once in open() and not updated later.
 */
#include "Platform/X11Pointer.h"

#include "Platform/XcbDisplay.h"

#include <cstdlib>

namespace kelvra {

struct X11Pointer::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    int width = 0;
    int height = 0;
    ~Impl() {
        if (conn) xcb_disconnect(conn);
    }
};

X11Pointer::X11Pointer() : d_(std::make_unique<Impl>()) {}
X11Pointer::~X11Pointer() = default;

bool X11Pointer::open(const std::string& display) {
    // Replacing Impl closes the connection of an earlier open() and leaves the size at 0 x 0 if
    // this one fails.
    d_ = std::make_unique<Impl>();
    const xcb::Display x = xcb::openDisplay(display);
    if (!x.conn) return false;
    d_->conn = x.conn;
    d_->root = x.screen->root;
    d_->width = x.screen->width_in_pixels;
    d_->height = x.screen->height_in_pixels;
    return true;
}

int X11Pointer::screenWidth() const { return d_->width; }
int X11Pointer::screenHeight() const { return d_->height; }

X11Pointer::Position X11Pointer::query() {
    Position p;
    if (!d_->conn) return p;
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(d_->conn, xcb_query_pointer(d_->conn, d_->root), nullptr);
    if (!reply) return p;
    p.visible = reply->same_screen != 0;
    p.x = reply->root_x;
    p.y = reply->root_y;
    std::free(reply);
    return p;
}

}  // namespace kelvra
