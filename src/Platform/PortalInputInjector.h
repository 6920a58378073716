#pragma once
// The input injector of a Wayland session: the receiver's input goes to the desktop through the
// remote-desktop portal session granted with the cast's stream (RemoteDesktopSession), as
// absolute pointer motion on the stream's node in the stream's pixels, evdev buttons (BTN_LEFT
// 0x110, BTN_RIGHT 0x111, BTN_MIDDLE 0x112), discrete wheel steps, keys by evdev key code (the X
// key code minus 8) and characters by keysym (the desktop finds the key and its modifiers).
//
// The portal tells nothing about the pointer, so pointer() is where this injector last put it (the
// stream's centre before the first move). A stream without a remote-desktop grant (the desktop's
// portal has no RemoteDesktop, the user did not allow the input) or a session that ended injects
// nothing and answers canInject() false. There is no bell.
//
// Thread contract: main thread only (the session's QtDBus connection).
#include <memory>
#include <set>

#include "Platform/InputInjector.h"

namespace kelvra {

class RemoteDesktopSession;
class ScreenStream;

class PortalInputInjector final : public InputInjector {
public:
    static constexpr int32_t kButtonLeft = 0x110;
    static constexpr int32_t kButtonRight = 0x111;
    static constexpr int32_t kButtonMiddle = 0x112;

    // `stream` may be null (no cast stream granted): nothing is injected then.
    explicit PortalInputInjector(std::shared_ptr<ScreenStream> stream);
    ~PortalInputInjector() override;  // releases what it holds pressed

    bool canInject() const override;
    // The portal's dialog asked the user before the grant.
    bool desktopAskedTheUser() const override { return true; }
    // The stream: (0, 0) and its size.
    ScreenRect screen() const override;
    ScreenRect castArea() const override { return screen(); }
    std::optional<Point> pointer() override;
    void moveTo(int x, int y) override;
    void button(uint8_t button, bool press) override;
    void scroll(int horizontalSteps, int verticalSteps) override;
    void key(uint8_t keycode, bool press) override;
    bool typeUnit(char16_t unit) override;
    void bell() override {}
    void releaseAll() override;
    void flush() override {}

private:
    std::shared_ptr<ScreenStream> stream_;
    std::shared_ptr<RemoteDesktopSession> session_;
    std::optional<Point> at_;
    std::set<int32_t> heldKeys_;     // evdev key codes
    std::set<int32_t> heldButtons_;  // evdev button codes
};

}  // namespace kelvra
