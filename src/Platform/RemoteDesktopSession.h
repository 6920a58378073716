#pragma once
// The input half of a screen-cast grant from the desktop's remote-desktop portal
// (org.freedesktop.portal.RemoteDesktop of xdg-desktop-portal): the portal session that was asked
// for the keyboard and the pointer together with the monitor's stream, so that the user answered
// once, and the devices the user allowed. Input is sent as the portal's Notify calls on that
// session, without waiting for their replies (in order: one connection, one peer):
//
//   NotifyPointerMotionAbsolute (o session, a{sv} {}, u stream node, d x, d y)  stream pixels
//   NotifyPointerButton         (o session, a{sv} {}, i evdev button, u state)  1 pressed, 0 not
//   NotifyPointerAxisDiscrete   (o session, a{sv} {}, u axis, i steps)          0 vertical, 1 horiz.
//   NotifyKeyboardKeycode       (o session, a{sv} {}, i evdev key code, u state)
//   NotifyKeyboardKeysym        (o session, a{sv} {}, i keysym, u state)
//
// Each call goes out only while the session is open and the device it needs was allowed. The
// session ends (end()) when the portal conversation closes it or the desktop does; nothing is sent
// after that.
//
// Main thread only (QtDBus on the portal's connection); the last owner may destroy it on another
// thread (the stream that carries it lives as long as its capture).
#include <QDBusConnection>
#include <QString>
#include <QVariantList>

#include <cstdint>

namespace kelvra {

class RemoteDesktopSession {
public:
    // The portal's device types.
    enum Device : uint32_t { Keyboard = 1, Pointer = 2, Touchscreen = 4 };

    RemoteDesktopSession(QDBusConnection bus, QString sessionPath, uint32_t devices, int width,
                         int height);
    RemoteDesktopSession(const RemoteDesktopSession&) = delete;
    RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

    bool isOpen() const { return open_; }
    // The session is over (closed by this program or by the desktop): nothing more is sent.
    void end() { open_ = false; }
    uint32_t devices() const { return devices_; }
    bool allows(Device device) const { return open_ && (devices_ & device); }
    QString sessionPath() const { return sessionPath_; }
    // The stream's size as the portal gave it (the space of absolute positions); 0 when it gave
    // none.
    int width() const { return width_; }
    int height() const { return height_; }

    void pointerMotionAbsolute(uint32_t stream, double x, double y);
    void pointerButton(int32_t button, bool pressed);
    void pointerAxisDiscrete(uint32_t axis, int32_t steps);
    void keyboardKeycode(int32_t keycode, bool pressed);
    void keyboardKeysym(int32_t keysym, bool pressed);

private:
    void notify(Device device, const QString& method, const QVariantList& values);

    QDBusConnection bus_;
    QString sessionPath_;
    uint32_t devices_;
    int width_;
    int height_;
    bool open_ = true;
};

}  // namespace kelvra
