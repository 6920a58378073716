#include "Platform/X11Pointer.h"

#include <xcb/xcb.h>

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
    d_ = std::make_unique<Impl>();
    int screenNumber = 0;
    xcb_connection_t* conn =
        xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn) xcb_disconnect(conn);
        return false;
    }
    d_->conn = conn;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        d_ = std::make_unique<Impl>();
        return false;
    }
    d_->root = it.data->root;
    d_->width = it.data->width_in_pixels;
    d_->height = it.data->height_in_pixels;
    return true;
}

bool X11Pointer::isOpen() const { return d_->conn != nullptr; }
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
