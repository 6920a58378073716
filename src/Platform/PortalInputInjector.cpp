#include "Platform/PortalInputInjector.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>

#include "Platform/RemoteDesktopSession.h"
#include "Platform/ScreenStream.h"

namespace kelvra {

namespace {

// X key codes of evdev keymaps are the kernel's input codes plus 8.
constexpr int kEvdevOffset = 8;
constexpr uint32_t kAxisVertical = 0;
constexpr uint32_t kAxisHorizontal = 1;
constexpr xkb_keysym_t kReturn = 0xff0d;

}  // namespace

PortalInputInjector::PortalInputInjector(std::shared_ptr<ScreenStream> stream)
    : stream_(std::move(stream)), session_(stream_ ? stream_->input() : nullptr) {}

PortalInputInjector::~PortalInputInjector() { releaseAll(); }

bool PortalInputInjector::canInject() const {
    return session_ && (session_->allows(RemoteDesktopSession::Pointer) ||
                        session_->allows(RemoteDesktopSession::Keyboard));
}

ScreenRect PortalInputInjector::screen() const {
    if (!stream_) return {};
    // The portal's size is the space of its absolute positions; the stream's own when it gave
    // none.
    if (session_ && session_->width() > 0 && session_->height() > 0)
        return {0, 0, session_->width(), session_->height()};
    return {0, 0, stream_->width(), stream_->height()};
}

std::optional<InputInjector::Point> PortalInputInjector::pointer() {
    if (at_) return at_;
    const ScreenRect r = screen();
    if (r.isEmpty()) return std::nullopt;
    return Point{r.width / 2, r.height / 2};
}

void PortalInputInjector::moveTo(int x, int y) {
    if (!canInject()) return;
    const ScreenRect r = screen();
    if (r.isEmpty()) return;
    x = std::clamp(x, 0, r.width - 1);
    y = std::clamp(y, 0, r.height - 1);
    at_ = Point{x, y};
    session_->pointerMotionAbsolute(stream_->node(), x, y);
}

void PortalInputInjector::button(uint8_t button, bool press) {
    if (!canInject()) return;
    const int32_t code = button == Left    ? kButtonLeft
                         : button == Right ? kButtonRight
                                           : kButtonMiddle;
    // The desktop counts presses per button and key: a second press without its release would
    // leave it down after the one release that follows, so only changes are sent.
    if (press ? !heldButtons_.insert(code).second : heldButtons_.erase(code) == 0) return;
    session_->pointerButton(code, press);
}

void PortalInputInjector::scroll(int horizontalSteps, int verticalSteps) {
    if (!canInject()) return;
    if (verticalSteps != 0) session_->pointerAxisDiscrete(kAxisVertical, verticalSteps);
    if (horizontalSteps != 0) session_->pointerAxisDiscrete(kAxisHorizontal, horizontalSteps);
}

void PortalInputInjector::key(uint8_t keycode, bool press) {
    if (!canInject() || keycode < kEvdevOffset) return;
    const int32_t code = keycode - kEvdevOffset;
    if (press ? !heldKeys_.insert(code).second : heldKeys_.erase(code) == 0) return;
    session_->keyboardKeycode(code, press);
}

bool PortalInputInjector::typeUnit(char16_t unit) {
    if (!canInject()) return false;
    // A new line is the Return key.
    const xkb_keysym_t sym =
        unit == u'\n' || unit == u'\r' ? kReturn : xkb_utf32_to_keysym(uint32_t(unit));
    if (sym == XKB_KEY_NoSymbol) return false;
    session_->keyboardKeysym(int32_t(sym), true);
    session_->keyboardKeysym(int32_t(sym), false);
    return true;
}

void PortalInputInjector::releaseAll() {
    // A session that ended has released everything on the desktop's side.
    if (session_ && session_->isOpen()) {
        for (int32_t code : heldKeys_) session_->keyboardKeycode(code, false);
        for (int32_t code : heldButtons_) session_->pointerButton(code, false);
    }
    heldKeys_.clear();
    heldButtons_.clear();
}

}  // namespace kelvra
