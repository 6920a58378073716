/*
 * Turns X property events into Qt signals. open() connects, selects property changes on the root
 * window and watches the connection's descriptor; each wake-up runs drainEvents(), which picks out
 * the relevant changes and calls refresh(). An event only says that something changed: refresh()
 * reads the whole state again from the server and emits only when it differs from state_.
 */
#include "Platform/ActiveWindowWatcher.h"

#include <QSocketNotifier>

#include "Platform/XcbDisplay.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelvra {

namespace {

}  // namespace

struct ActiveWindowWatcher::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t activeWindow = 0, wmState = 0, fullscreen = 0, currentDesktop = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    ~Impl() {
        // The notifier must go before the disconnect closes its descriptor; left to member
        // destruction, it would go after.
        notifier.reset();
        if (conn) xcb_disconnect(conn);
    }

    // The value of a property as 32-bit items (at most 64), or nothing.
    std::vector<uint32_t> property32(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        std::vector<uint32_t> out;
        // Waits for the server's answer. A window that has vanished gives a null reply, and the
        // result is then empty.
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, window, property, type, 0, 64), nullptr);
        if (r && r->format == 32) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
            // The length is in bytes, so 8 bytes make 2 items.
            out.assign(v, v + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return out;
    }

    void readClass(xcb_window_t window, QString& instance, QString& windowClass) {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
            nullptr);
        if (r && r->format == 8) {
            const QByteArray value(static_cast<const char*>(xcb_get_property_value(r)),
                                   xcb_get_property_value_length(r));
            // The property holds two strings, each ended by a zero byte: "xterm" and "XTerm" split
            // into three parts, the last one empty.
            const QList<QByteArray> parts = value.split('\0');
            if (!parts.isEmpty()) instance = QString::fromLatin1(parts.value(0));
            if (parts.size() > 1) windowClass = QString::fromLatin1(parts.value(1));
        }
        std::free(r);
    }
};

ActiveWindowWatcher::ActiveWindowWatcher(QObject* parent)
    : QObject(parent), d_(std::make_unique<Impl>()) {}

ActiveWindowWatcher::~ActiveWindowWatcher() = default;

bool ActiveWindowWatcher::open(const std::string& display) {
    // Drops any earlier connection with its notifier. After a failed open the new Impl has no
    // connection, which drainEvents() checks.
    d_ = std::make_unique<Impl>();
    const xcb::Display x = xcb::openDisplay(display);
    if (!x.conn) return false;
    xcb_connection_t* c = x.conn;
    d_->conn = c;
    d_->root = x.screen->root;
    d_->activeWindow = xcb::internAtom(c, "_NET_ACTIVE_WINDOW", false);
    d_->wmState = xcb::internAtom(c, "_NET_WM_STATE", false);
    d_->fullscreen = xcb::internAtom(c, "_NET_WM_STATE_FULLSCREEN", false);
    d_->currentDesktop = xcb::internAtom(c, "_NET_CURRENT_DESKTOP", false);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, d_->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    d_->notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    connect(d_->notifier.get(), &QSocketNotifier::activated, this, [this] { drainEvents(); });
    // Read after the root's events were selected, so a change in between arrives as an event and
    // is not lost.
    refresh();
    // While refresh() waits for replies, xcb may take events off the socket into its own queue,
    // where the notifier no longer sees them; they are handled here.
    drainEvents();
    return true;
}

void ActiveWindowWatcher::refresh() {
    State next;
    const auto active = d_->property32(d_->root, d_->activeWindow, XCB_ATOM_WINDOW);
    next.window = active.empty() ? 0 : active.front();
    if (next.window) {
        // Follow the window's own properties from now on.
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Selected before the reads below for the same reason. A formerly active window keeps its
        // selection, but drainEvents() ignores it because it is no longer state_.window.
        xcb_change_window_attributes(d_->conn, next.window, XCB_CW_EVENT_MASK, &mask);
        for (uint32_t atom : d_->property32(next.window, d_->wmState, XCB_ATOM_ATOM))
            if (atom == d_->fullscreen) next.fullscreen = true;
        d_->readClass(next.window, next.instance, next.windowClass);
    }
    if (next == state_) return;
    state_ = next;
    emit activeWindowChanged(state_);
}

void ActiveWindowWatcher::drainEvents() {
    if (!d_->conn) return;
    while (xcb_generic_event_t* e = xcb_poll_for_event(d_->conn)) {
        // The mask removes the flag of events sent by other clients: 156 becomes 28, the property
        // event. Errors arrive with type 0 and are just freed.
        if ((e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
            const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
            if (p->window == d_->root && p->atom == d_->currentDesktop) {
                // Refreshed first so that desktopChanged carries the current window; it is emitted
                // even when the state stayed the same.
                refresh();
                emit desktopChanged(state_);
            } else if ((p->window == d_->root && p->atom == d_->activeWindow) ||
                       (p->window == state_.window &&
                        (p->atom == d_->wmState || p->atom == XCB_ATOM_WM_CLASS))) {
                refresh();
            }
        }
        std::free(e);
    }
    xcb_flush(d_->conn);
}

}  // namespace kelvra
