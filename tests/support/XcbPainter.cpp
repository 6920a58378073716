#include "support/XcbPainter.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace kelvra::test {

struct XcbPainter::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_gcontext_t gc = 0;
    std::vector<uint32_t> pixmaps;
};

XcbPainter::XcbPainter() : d(std::make_unique<Impl>()) {}

XcbPainter::~XcbPainter() {
    if (!d->conn) return;
    for (uint32_t p : d->pixmaps) xcb_free_pixmap(d->conn, p);
    xcb_disconnect(d->conn);
}

bool XcbPainter::open(const std::string& display) {
    int screenNumber = 0;
    d->conn = xcb_connect(display.c_str(), &screenNumber);
    if (!d->conn || xcb_connection_has_error(d->conn)) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(d->conn));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    d->screen = it.data;
    d->gc = xcb_generate_id(d->conn);
    const uint32_t values[] = {0, 0};  // foreground, no graphics exposures
    xcb_create_gc(d->conn, d->gc, d->screen->root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    sync();
    return true;
}

uint32_t XcbPainter::root() const { return d->screen ? d->screen->root : 0; }

void XcbPainter::fillRect(uint32_t drawable, int x, int y, int width, int height, uint32_t rgb) {
    xcb_change_gc(d->conn, d->gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)};
    xcb_poly_fill_rectangle(d->conn, drawable, d->gc, 1, &r);
}

void XcbPainter::putImage(uint32_t drawable, int x, int y, int width, int height, const uint8_t* bgrx) {
    // In bands, so each request stays well below the server's request size limit.
    const int rowsPerBand = std::max(1, (1 << 20) / (width * 4));
    for (int row = 0; row < height; row += rowsPerBand) {
        const int rows = std::min(rowsPerBand, height - row);
        xcb_put_image(d->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, d->gc, uint16_t(width), uint16_t(rows),
                      int16_t(x), int16_t(y + row), 0, d->screen->root_depth, uint32_t(width * rows * 4),
                      bgrx + size_t(row) * size_t(width) * 4);
    }
}

uint32_t XcbPainter::createPixmap(int width, int height, const uint8_t* bgrx) {
    const xcb_pixmap_t p = xcb_generate_id(d->conn);
    xcb_create_pixmap(d->conn, d->screen->root_depth, p, d->screen->root, uint16_t(width), uint16_t(height));
    d->pixmaps.push_back(p);
    if (bgrx) putImage(p, 0, 0, width, height, bgrx);
    return p;
}

void XcbPainter::copyArea(uint32_t source, uint32_t destination, int srcX, int srcY, int dstX, int dstY, int width,
                          int height) {
    xcb_copy_area(d->conn, source, destination, d->gc, int16_t(srcX), int16_t(srcY), int16_t(dstX), int16_t(dstY),
                  uint16_t(width), uint16_t(height));
}

uint32_t XcbPainter::createWindow(int x, int y, int width, int height, uint32_t rgb) {
    const xcb_window_t w = xcb_generate_id(d->conn);
    const uint32_t values[] = {rgb, 1};  // background pixel, override-redirect
    xcb_create_window(d->conn, XCB_COPY_FROM_PARENT, w, d->screen->root, int16_t(x), int16_t(y), uint16_t(width),
                      uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, d->screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(d->conn, w);
    return w;
}

void XcbPainter::warpPointer(int x, int y) {
    xcb_warp_pointer(d->conn, XCB_NONE, d->screen->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
}

void XcbPainter::sync() {
    std::free(xcb_get_input_focus_reply(d->conn, xcb_get_input_focus(d->conn), nullptr));
}

}  // namespace kelvra::test
