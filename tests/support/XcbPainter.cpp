#include "support/XcbPainter.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>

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
    xcb_create_gc(d->conn, d->gc, d->screen->root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                  values);
    sync();
    return true;
}

uint32_t XcbPainter::root() const { return d->screen ? d->screen->root : 0; }

void XcbPainter::fillRect(uint32_t drawable, int x, int y, int width, int height, uint32_t rgb) {
    xcb_change_gc(d->conn, d->gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)};
    xcb_poly_fill_rectangle(d->conn, drawable, d->gc, 1, &r);
}

void XcbPainter::putImage(uint32_t drawable, int x, int y, int width, int height,
                          const uint8_t* bgrx) {
    // In bands, so each request stays well below the server's request size limit.
    const int rowsPerBand = std::max(1, (1 << 20) / (width * 4));
    for (int row = 0; row < height; row += rowsPerBand) {
        const int rows = std::min(rowsPerBand, height - row);
        xcb_put_image(d->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, d->gc, uint16_t(width),
                      uint16_t(rows), int16_t(x), int16_t(y + row), 0, d->screen->root_depth,
                      uint32_t(width * rows * 4), bgrx + size_t(row) * size_t(width) * 4);
    }
}

uint32_t XcbPainter::createPixmap(int width, int height, const uint8_t* bgrx) {
    const xcb_pixmap_t p = xcb_generate_id(d->conn);
    xcb_create_pixmap(d->conn, d->screen->root_depth, p, d->screen->root, uint16_t(width),
                      uint16_t(height));
    d->pixmaps.push_back(p);
    if (bgrx) putImage(p, 0, 0, width, height, bgrx);
    return p;
}

void XcbPainter::copyArea(uint32_t source, uint32_t destination, int srcX, int srcY, int dstX,
                          int dstY, int width, int height) {
    xcb_copy_area(d->conn, source, destination, d->gc, int16_t(srcX), int16_t(srcY), int16_t(dstX),
                  int16_t(dstY), uint16_t(width), uint16_t(height));
}

uint32_t XcbPainter::createWindow(int x, int y, int width, int height, uint32_t rgb) {
    const xcb_window_t w = xcb_generate_id(d->conn);
    const uint32_t values[] = {rgb, 1};  // background pixel, override-redirect
    xcb_create_window(d->conn, XCB_COPY_FROM_PARENT, w, d->screen->root, int16_t(x), int16_t(y),
                      uint16_t(width), uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      d->screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(d->conn, w);
    return w;
}

void XcbPainter::warpPointer(int x, int y) {
    xcb_warp_pointer(d->conn, XCB_NONE, d->screen->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
}

namespace {

// Declares a RandR monitor; `output` (0: none) is the output it takes over.
bool declareMonitor(xcb_connection_t* conn, xcb_window_t root, const std::string& name, int x,
                    int y, int width, int height, bool primary, xcb_randr_output_t output) {
    std::unique_ptr<xcb_randr_query_version_reply_t, decltype(&std::free)> version(
        xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr),
        &std::free);
    if (!version || (version->major_version == 1 && version->minor_version < 5)) return false;
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(name.size()), name.c_str()),
                              nullptr),
        &std::free);
    if (!atom) return false;
    // libxcb 1.15's xcb_randr_set_monitor closes the connection here (request length exceeded),
    // so the request is put together by hand: header, window, the monitor record, its output.
    struct {
        xcb_randr_set_monitor_request_t head;
        xcb_randr_monitor_info_t info;
        xcb_randr_output_t output;
    } request{};
    static_assert(sizeof(request) == 36);
    request.head.window = root;
    request.info.name = atom->atom;
    request.info.primary = primary ? 1 : 0;
    request.info.nOutput = output ? 1 : 0;
    request.info.x = int16_t(x);
    request.info.y = int16_t(y);
    request.info.width = uint16_t(width);
    request.info.height = uint16_t(height);
    request.info.width_in_millimeters = uint32_t(width / 4);
    request.info.height_in_millimeters = uint32_t(height / 4);
    request.output = output;
    static const xcb_protocol_request_t kProtocol = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    struct iovec parts[3];
    parts[2].iov_base = &request;
    parts[2].iov_len = output ? 36 : 32;
    const xcb_void_cookie_t cookie{
        xcb_send_request(conn, XCB_REQUEST_CHECKED, parts + 2, &kProtocol)};
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
        xcb_request_check(conn, cookie), &std::free);
    return !error && !xcb_connection_has_error(conn);
}

}  // namespace

bool XcbPainter::setMonitor(const std::string& name, int x, int y, int width, int height,
                            bool primary) {
    return declareMonitor(d->conn, d->screen->root, name, x, y, width, height, primary, 0);
}

bool XcbPainter::setMonitorOverFirstOutput(const std::string& name, int x, int y, int width,
                                           int height) {
    std::unique_ptr<xcb_randr_get_screen_resources_reply_t, decltype(&std::free)> resources(
        xcb_randr_get_screen_resources_reply(
            d->conn, xcb_randr_get_screen_resources(d->conn, d->screen->root), nullptr),
        &std::free);
    if (!resources || resources->num_outputs == 0) return false;
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(resources.get())[0];
    return declareMonitor(d->conn, d->screen->root, name, x, y, width, height, true, output);
}

void XcbPainter::deleteMonitor(const std::string& name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            d->conn, xcb_intern_atom(d->conn, 1, uint16_t(name.size()), name.c_str()), nullptr),
        &std::free);
    if (atom && atom->atom)
        std::free(xcb_request_check(d->conn,
                                    xcb_randr_delete_monitor_checked(d->conn, root(), atom->atom)));
}

void XcbPainter::sync() {
    std::free(xcb_get_input_focus_reply(d->conn, xcb_get_input_focus(d->conn), nullptr));
}

}  // namespace kelvra::test
