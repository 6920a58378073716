/*
 * Turns pointer, button, wheel and key requests into XTEST events on one connection. typeUnit()
 * looks a symbol up in a local copy of the server's key mapping and, when no key there gives it,
 * maps a spare key code to it. Keys and buttons pressed through key() and button(), wheel buttons
 * aside, and borrowed codes are recorded, so that releaseAll() and the destruction of Impl can
 * undo them. open() must succeed first; until then the calls send nothing.
 */
#include "Platform/XTestInjector.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "Platform/Log.h"
#include "Platform/ScreenGeometry.h"

namespace kelvra {

namespace {

constexpr xcb_keysym_t kNoSymbol = 0;
constexpr xcb_keysym_t kShiftL = 0xffe1;
constexpr size_t kSpareRotation = 8;  // borrowed key codes in turn before one is mapped again

}  // namespace

struct XTestInjector::Impl {
    xcb_connection_t* conn = nullptr;
    std::string display;
    xcb_window_t root = 0;
    ScreenRect screen;

    // The server's key mapping as last read: keysyms_[(code - minCode) * perCode + level].
    bool mappingKnown = false;
    uint8_t minCode = 0;
    uint8_t maxCode = 0;
    int perCode = 0;
    std::vector<xcb_keysym_t> keysyms;
    // 0 means that no left Shift key was found; X key codes start at 8, so 0 is never a real one.
    uint8_t shiftCode = 0;

    std::vector<uint8_t> spares;    // key codes without any symbol, borrowed for typing
    std::vector<uint8_t> borrowed;  // spares mapped now, oldest first
    std::set<uint8_t> heldKeys;
    std::set<uint8_t> heldButtons;

    ~Impl() {
        if (!conn) return;
        releaseAll();
        restoreBorrowed();
        // Acted on before the connection goes (a round trip, not only a flush).
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        xcb_disconnect(conn);
    }

    // A motion event names the root window its coordinates refer to; key and button events name
    // none. The zero time asks for no delay, and detail 0 makes a motion absolute rather than
    // relative.
    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
        xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME,
                            type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y, 0);
    }

    void releaseAll() {
        for (uint8_t k : heldKeys) fake(XCB_KEY_RELEASE, k);
        for (uint8_t b : heldButtons) fake(XCB_BUTTON_RELEASE, b);
        heldKeys.clear();
        heldButtons.clear();
    }

    void restoreBorrowed() {
        for (uint8_t code : borrowed) mapCode(code, kNoSymbol);
        borrowed.clear();
    }

    void mapCode(uint8_t code, xcb_keysym_t sym) {
        // Both levels get the same symbol, so a held Shift does not change what a borrowed key
        // types. That takes a row of at least two, even when the server has one symbol per key.
        std::vector<xcb_keysym_t> row(size_t(std::max(perCode, 2)), kNoSymbol);
        row[0] = row[1] = sym;
        xcb_change_keyboard_mapping(conn, 1, code, uint8_t(row.size()), row.data());
        // The local copy follows, so findKey() meets the borrowed code when the same character
        // comes again. With minCode 8 and perCode 7, code 200 has its row at (200 - 8) * 7 = 1344,
        // and slots 1344 and 1345 are set.
        if (mappingKnown && perCode >= 2) {
            const size_t at = size_t(code - minCode) * size_t(perCode);
            keysyms[at] = keysyms[at + 1] = sym;
        }
    }

    // Drops the mapping when the server said it changed (someone else, or a layout switch).
    void noteMappingChanges() {
        // Polling does not block. The mask drops the top bit, which marks events sent by a client,
        // and leaves the event type. The server sends MappingNotify to every client unasked, so
        // this object's own mapCode() calls cause a reload too.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            if ((ev->response_type & 0x7f) == XCB_MAPPING_NOTIFY) mappingKnown = false;
            std::free(ev);
        }
    }

    bool loadMapping() {
        if (mappingKnown) return true;
        const xcb_setup_t* setup = xcb_get_setup(conn);
        minCode = setup->min_keycode;
        maxCode = setup->max_keycode;
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, minCode, uint8_t(maxCode - minCode + 1)), nullptr);
        if (!reply) return false;
        perCode = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
        shiftCode = 0;
        spares.clear();
        for (int code = minCode; code <= maxCode; ++code) {
            const auto row = keysyms.begin() + (code - minCode) * perCode;
            if (!shiftCode && perCode > 0 && row[0] == kShiftL) shiftCode = uint8_t(code);
            const bool empty =
                std::all_of(row, row + perCode, [](xcb_keysym_t s) { return s == kNoSymbol; });
            // A borrowed code is not empty in the reply, since it carries the symbol typed on it;
            // without this test a reload would lose it as a spare.
            const bool ours =
                std::find(borrowed.begin(), borrowed.end(), uint8_t(code)) != borrowed.end();
            if (empty || ours) spares.push_back(uint8_t(code));
        }
        // Borrow from the top: low key codes are the ones keyboards have.
        std::reverse(spares.begin(), spares.end());
        // With codes 200 to 255 empty, the reversed list is cut to 255 down to 248.
        if (spares.size() > kSpareRotation) spares.resize(kSpareRotation);
        mappingKnown = true;
        return true;
    }

    // The first key giving `sym`: without modifiers first, then with Shift; lower codes first.
    std::optional<std::pair<uint8_t, int>> findKey(xcb_keysym_t sym) const {
        // Level 0 is the key alone, level 1 the key with Shift; higher levels are not searched.
        // Levels form the outer loop, so a plain key with a high code wins over a shifted one with
        // a low code.
        for (int level = 0; level < std::min(perCode, 2); ++level)
            for (int code = minCode; code <= maxCode; ++code)
                if (keysyms[size_t(code - minCode) * perCode + level] == sym)
                    return std::make_pair(uint8_t(code), level);
        return std::nullopt;
    }
};

XTestInjector::XTestInjector() : d_(std::make_unique<Impl>()) {}
XTestInjector::~XTestInjector() = default;

bool XTestInjector::open(const std::string& display) {
    // Replacing Impl releases what an earlier connection held, restores its key codes and closes
    // it, so no key state passes to the new one.
    d_ = std::make_unique<Impl>();
    int screenNumber = 0;
    xcb_connection_t* conn =
        xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn) xcb_disconnect(conn);
        return false;
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn, &xcb_test_id);
    if (!xtest || !xtest->present) {
        KLOG_WARN("the X server has no XTEST extension: input cannot be injected");
        xcb_disconnect(conn);
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(conn);
        return false;
    }
    d_->conn = conn;
    d_->display = display;
    d_->root = it.data->root;
    d_->screen = {0, 0, it.data->width_in_pixels, it.data->height_in_pixels};
    return true;
}

bool XTestInjector::isOpen() const { return d_->conn != nullptr; }

ScreenRect XTestInjector::screen() const { return d_->screen; }

ScreenRect XTestInjector::castArea() const {
    if (!d_->conn) return {};
    const ScreenRect r = ScreenGeometry::shared().primaryMonitor(d_->display);
    return r.isEmpty() ? d_->screen : r;
}

std::optional<XTestInjector::Point> XTestInjector::pointer() {
    if (!d_->conn) return std::nullopt;
    xcb_query_pointer_reply_t* reply =
        xcb_query_pointer_reply(d_->conn, xcb_query_pointer(d_->conn, d_->root), nullptr);
    if (!reply) return std::nullopt;
    const Point p{reply->root_x, reply->root_y};
    std::free(reply);
    return p;
}

void XTestInjector::moveTo(int x, int y) {
    if (!d_->conn) return;
    // The protocol carries 16-bit coordinates: clamping turns 40000 into 32767, where a bare cast
    // would wrap to -25536.
    d_->fake(XCB_MOTION_NOTIFY, 0, int16_t(std::clamp(x, -32768, 32767)),
             int16_t(std::clamp(y, -32768, 32767)));
}

void XTestInjector::button(uint8_t button, bool press) {
    if (!d_->conn) return;
    d_->fake(press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
    // Wheel buttons are clicked, never held.
    if (button >= WheelUp) return;
    if (press)
        d_->heldButtons.insert(button);
    else
        d_->heldButtons.erase(button);
}

void XTestInjector::scroll(int horizontalSteps, int verticalSteps) {
    if (!d_->conn) return;
    auto click = [this](uint8_t wheel, int times) {
        for (int i = 0; i < times; ++i) {
            d_->fake(XCB_BUTTON_PRESS, wheel);
            d_->fake(XCB_BUTTON_RELEASE, wheel);
        }
    };
    // scroll(-2, 3) gives three clicks of button 5, then two of button 6. A value of 0 picks a
    // direction but clicks zero times.
    click(verticalSteps > 0 ? WheelDown : WheelUp, std::abs(verticalSteps));
    click(horizontalSteps > 0 ? WheelRight : WheelLeft, std::abs(horizontalSteps));
}

void XTestInjector::key(uint8_t keycode, bool press) {
    if (!d_->conn) return;
    d_->fake(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
    if (press)
        d_->heldKeys.insert(keycode);
    else
        d_->heldKeys.erase(keycode);
}

bool XTestInjector::typeUnit(char16_t unit) {
    if (!d_->conn) return false;
    const xcb_keysym_t sym = xkb_utf32_to_keysym(uint32_t(unit));
    if (sym == kNoSymbol) return false;
    d_->noteMappingChanges();
    if (!d_->loadMapping()) return false;
    std::optional<std::pair<uint8_t, int>> found = d_->findKey(sym);
    if (!found) {
        if (d_->spares.empty()) return false;
        // Borrow the spare used longest ago.
        const uint8_t code = d_->spares.front();
        std::rotate(d_->spares.begin(), d_->spares.begin() + 1, d_->spares.end());
        d_->borrowed.erase(std::remove(d_->borrowed.begin(), d_->borrowed.end(), code),
                           d_->borrowed.end());
        d_->borrowed.push_back(code);
        d_->mapCode(code, sym);
        found = std::make_pair(code, 0);
    }
    const auto [code, level] = *found;
    // Shift is left alone when it is already held through key(), as the release below would let go
    // of a key the caller still holds. The presses here are paired with their releases, so they
    // are not entered in heldKeys.
    const bool shift = level == 1 && d_->shiftCode && !d_->heldKeys.count(d_->shiftCode);
    if (shift) d_->fake(XCB_KEY_PRESS, d_->shiftCode);
    d_->fake(XCB_KEY_PRESS, code);
    d_->fake(XCB_KEY_RELEASE, code);
    if (shift) d_->fake(XCB_KEY_RELEASE, d_->shiftCode);
    return true;
}

void XTestInjector::bell() {
    if (d_->conn) xcb_bell(d_->conn, 0);
}

void XTestInjector::releaseAll() {
    if (!d_->conn) return;
    // Read before the sets are cleared; with nothing held, the wait for a reply is skipped.
    const bool anyHeld = !d_->heldKeys.empty() || !d_->heldButtons.empty();
    d_->releaseAll();
    if (!anyHeld) return;
    // A round trip: the server has acted on the releases before this returns, so that nothing
    // stays pressed whatever happens to this process next.
    std::free(xcb_get_input_focus_reply(d_->conn, xcb_get_input_focus(d_->conn), nullptr));
}

void XTestInjector::flush() {
    if (d_->conn) xcb_flush(d_->conn);
}

}  // namespace kelvra
