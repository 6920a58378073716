/*
 * Adds a RandR monitor beside the existing ones and takes it away again. A plan is worked out
 * first: where the monitor goes and whether the root must grow. create() then grows the root if
 * needed, declares the monitor and keeps the connection, the atom and the former size in Impl,
 * from which destroy() undoes both steps. canCreate() stops after the plan, on a connection of its
 * own. takeEvents() works on the connection that create() left open.
 */
#include "Platform/VirtualDisplay.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>

#include "Platform/Log.h"
#include "Platform/XcbDisplay.h"

namespace kelvra {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// libxcb hands out replies and errors as malloc'ed blocks that the caller frees; a null one,
// meaning no reply or no error, passes through and tests false.
template <typename T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

// What the server offers for a new monitor: where it would go and whether the screen must grow.
struct Plan {
    ScreenRect rect;
    bool grow = false;
    int newWidth = 0;
    int newHeight = 0;
};

// The request names 1.6 as the highest version this client knows, and the server answers with the
// one it will speak: 1.4 fails here, 1.5 and 2.0 pass.
bool randr15(xcb_connection_t* conn) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
    if (!ext || !ext->present) return false;
    auto v =
        reply(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 6), nullptr));
    return v && (v->major_version > 1 || v->minor_version >= 5);
}

// The right edge of every monitor but `skip` (0: none skipped); the root's width without monitors.
int monitorsRightEdge(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t skip, int rootWidth) {
    auto monitors =
        reply(xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
    if (!monitors || monitors->nMonitors == 0) return rootWidth;
    // With monitors spanning 0 to 1920 and 1920 to 3200, the result is 3200, or 1920 when the
    // second is skipped. If the skipped monitor is the only one, it is 0 and the new monitor
    // starts at the left edge.
    int right = 0;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it))
        if (it.data->name != skip) right = std::max(right, it.data->x + it.data->width);
    return right;
}

bool hasMonitor(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t name) {
    auto monitors =
        reply(xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
    if (!monitors) return false;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it))
        if (it.data->name == name) return true;
    return false;
}

// Fills `plan` without changing the server; on failure `why` holds the reason and `plan` may be
// partly filled.
bool makePlan(xcb_connection_t* conn, const xcb_screen_t* screen, xcb_atom_t skip, int width,
              int height, Plan& plan, std::string& why) {
    if (!randr15(conn)) {
        why = "the X server has no RandR 1.5 monitors";
        return false;
    }
    const int rootWidth = screen->width_in_pixels;
    const int rootHeight = screen->height_in_pixels;
    const int right = monitorsRightEdge(conn, screen->root, skip, rootWidth);
    plan.rect = {right, 0, width, height};
    // On a 1920 x 1080 root whose monitors end at 1920, a 1280 x 720 request needs 3200 columns,
    // so the root must grow to 3200 x 1080. On a 3840 x 1080 root with the same monitors it fits
    // as it is.
    if (right + width <= rootWidth && height <= rootHeight) return true;  // room already
    plan.grow = true;
    plan.newWidth = right + width;
    plan.newHeight = std::max(rootHeight, height);
    auto range = reply(xcb_randr_get_screen_size_range_reply(
        conn, xcb_randr_get_screen_size_range(conn, screen->root), nullptr));
    // A missing range reply also counts as a refusal; the message then leaves out the largest
    // size.
    if (!range || plan.newWidth > range->max_width || plan.newHeight > range->max_height) {
        why = "the X server cannot grow its screen to " + std::to_string(plan.newWidth) + " x " +
              std::to_string(plan.newHeight) +
              (range ? " (largest " + std::to_string(range->max_width) + " x " +
                           std::to_string(range->max_height) + ")"
                     : std::string());
        return false;
    }
    return true;
}

bool setMonitor(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t name, const ScreenRect& r) {
    // libxcb 1.15's xcb_randr_set_monitor closes the connection (request length exceeded), so the
    // request is put together by hand: header, window, the monitor record without outputs.
    struct {
        xcb_randr_set_monitor_request_t head;
        xcb_randr_monitor_info_t info;
    } request{};
    // 8 bytes of header and window plus 24 of monitor record. The bytes go out as they lie in
    // memory, so padding would spoil the request. The zeroed start leaves the output count at 0.
    static_assert(sizeof(request) == 32);
    request.head.window = root;
    request.info.name = name;
    request.info.x = int16_t(r.x);
    request.info.y = int16_t(r.y);
    request.info.width = uint16_t(r.width);
    request.info.height = uint16_t(r.height);
    // About 96 pixels per inch.
    request.info.width_in_millimeters = uint32_t(r.width * 254 / 960);
    // 254 / 960 is 25.4 mm per inch over 96 pixels in whole numbers: 1920 pixels give 508 mm.
    request.info.height_in_millimeters = uint32_t(r.height * 254 / 960);
    static const xcb_protocol_request_t kProtocol = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    // xcb_send_request may use the two entries before the vector it is given, so the data sits in
    // the third and the call gets parts + 2.
    struct iovec parts[3];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof(request);
    const xcb_void_cookie_t cookie{
        xcb_send_request(conn, XCB_REQUEST_CHECKED, parts + 2, &kProtocol)};
    // Waits until the server has dealt with the request; a null error alone could also mean a lost
    // connection, hence the second test.
    auto error = reply(xcb_request_check(conn, cookie));
    return !error && !xcb_connection_has_error(conn);
}

struct Connection {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    bool open(const std::string& display) {
        int number = 0;
        conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &number);
        if (!conn || xcb_connection_has_error(conn)) return false;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        // `number` is the screen part of the display name, so ":0.1" steps once to the second
        // screen. A number past the last screen leaves `screen` null and open() fails.
        for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
        screen = it.rem ? it.data : nullptr;
        return screen != nullptr;
    }
    ~Connection() {
        if (conn) xcb_disconnect(conn);
    }
};

}  // namespace

// The state of one virtual display. Replacing it with a fresh Impl both clears the fields and
// closes the connection through ~Connection.
struct VirtualDisplay::Impl {
    Connection x;
    xcb_atom_t name = XCB_ATOM_NONE;
    ScreenRect rect;
    bool created = false;
    bool grown = false;
    int oldWidth = 0, oldHeight = 0, oldWidthMm = 0, oldHeightMm = 0;
    uint8_t randrEventBase = 0;
    bool looked = false;  // takeEvents ran since the creation
};

VirtualDisplay::VirtualDisplay() : d_(std::make_unique<Impl>()) {}
VirtualDisplay::~VirtualDisplay() { destroy(); }

bool VirtualDisplay::canCreate(const std::string& display, int width, int height,
                               std::string* why) {
    Connection x;
    std::string reason;
    Plan plan;
    bool ok = false;
    if (!x.open(display))
        reason = "no X display";
    else
        ok = makePlan(x.conn, x.screen, XCB_ATOM_NONE, width, height, plan, reason);
    if (why) *why = reason;
    return ok;
}

bool VirtualDisplay::create(const std::string& display, const std::string& name, int width,
                            int height, std::string* error) {
    // An earlier monitor of this object goes first, so the plan is made without it and its saved
    // root size is not lost.
    destroy();
    d_ = std::make_unique<Impl>();
    std::string why;
    // Drops the half-made state and its connection, but undoes nothing on the server; a step that
    // has already changed the root must restore it before calling this.
    auto fail = [&](std::string reason) {
        if (error) *error = reason;
        d_ = std::make_unique<Impl>();
        return false;
    };
    if (!d_->x.open(display)) return fail("no X display");
    xcb_connection_t* conn = d_->x.conn;
    const xcb_screen_t* screen = d_->x.screen;
    d_->name = xcb::internAtom(conn, name, false);
    if (d_->name == XCB_ATOM_NONE) return fail("no atom for the monitor's name");
    // A monitor of this name left behind (a run that ended without removing it) is replaced.
    Plan plan;
    if (!makePlan(conn, screen, d_->name, width, height, plan, why)) return fail(why);
    xcb_randr_select_input(conn, screen->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    // RandR events are numbered from a base the server assigns; takeEvents() needs it to recognise
    // them. It is read only after makePlan() has found the extension present.
    d_->randrEventBase = xcb_get_extension_data(conn, &xcb_randr_id)->first_event;
    if (plan.grow) {
        // Kept before the change, since destroy() and the failure path below restore exactly these
        // values.
        d_->oldWidth = screen->width_in_pixels;
        d_->oldHeight = screen->height_in_pixels;
        d_->oldWidthMm = screen->width_in_millimeters;
        d_->oldHeightMm = screen->height_in_millimeters;
        // Keeps the root's pixel density: 1920 pixels over 508 mm is about 0.265, so 3200 pixels
        // are given as 846 mm. The 0.26 only avoids dividing by a zero width.
        const double mmPerPixel =
            d_->oldWidth > 0 ? double(d_->oldWidthMm) / double(d_->oldWidth) : 0.26;
        auto err = reply(xcb_request_check(
            conn, xcb_randr_set_screen_size_checked(conn, screen->root, uint16_t(plan.newWidth),
                                                    uint16_t(plan.newHeight),
                                                    uint32_t(plan.newWidth * mmPerPixel),
                                                    uint32_t(plan.newHeight * mmPerPixel))));
        if (err)
            return fail("the X server refused to grow its screen to " +
                        std::to_string(plan.newWidth) + " x " + std::to_string(plan.newHeight));
        d_->grown = true;
    }
    if (!setMonitor(conn, screen->root, d_->name, plan.rect)) {
        // `created` is still false, so destroy() would skip this restore. The flush sends the
        // request before fail() closes the connection.
        if (d_->grown)
            xcb_randr_set_screen_size(conn, screen->root, uint16_t(d_->oldWidth),
                                      uint16_t(d_->oldHeight), uint32_t(d_->oldWidthMm),
                                      uint32_t(d_->oldHeightMm));
        xcb_flush(conn);
        return fail("the X server refused the monitor");
    }
    d_->rect = plan.rect;
    d_->created = true;
    KLOG_INFO("virtual display {} at {},{} {} x {}{}", name, plan.rect.x, plan.rect.y,
              plan.rect.width, plan.rect.height, d_->grown ? " (screen grown)" : "");
    return true;
}

void VirtualDisplay::destroy() {
    if (!d_->created) return;
    xcb_connection_t* conn = d_->x.conn;
    const xcb_window_t root = d_->x.screen->root;
    // The monitor goes before the root shrinks, so it is not left lying outside. Each checked
    // request waits for the server, so both are handled before the connection closes; errors are
    // freed and otherwise ignored.
    std::free(xcb_request_check(conn, xcb_randr_delete_monitor_checked(conn, root, d_->name)));
    if (d_->grown)
        std::free(
            xcb_request_check(conn, xcb_randr_set_screen_size_checked(
                                        conn, root, uint16_t(d_->oldWidth), uint16_t(d_->oldHeight),
                                        uint32_t(d_->oldWidthMm), uint32_t(d_->oldHeightMm))));
    d_ = std::make_unique<Impl>();
}

uint32_t VirtualDisplay::id() const { return d_->created ? d_->name : 0; }
ScreenRect VirtualDisplay::rect() const { return d_->created ? d_->rect : ScreenRect{}; }

int VirtualDisplay::connectionFd() const {
    return d_->created ? xcb_get_file_descriptor(d_->x.conn) : -1;
}

bool VirtualDisplay::takeEvents() {
    if (!d_->created) return false;
    // The first look follows the set-up's replies: servers that send no notification for a new
    // monitor (Xvfb) show it in their monitor list at once.
    bool screenChanged = !d_->looked;
    d_->looked = true;
    // Empties the queue, as one wake-up of the descriptor can stand for several events. The mask
    // removes the bit that marks events sent by another client.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(d_->x.conn)) {
        if ((ev->response_type & 0x7f) == d_->randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY)
            screenChanged = true;
        std::free(ev);
    }
    // The monitor list is asked for only after a reason to look, which spares a round trip on
    // other calls. A false result can therefore mean that nothing new arrived, not that the
    // monitor is gone.
    return screenChanged && hasMonitor(d_->x.conn, d_->x.screen->root, d_->name);
}

}  // namespace kelvra
