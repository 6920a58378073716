/*
 * Turns pointer and keyboard input into D-Bus method calls on one portal session. Each public
 * method names the device it needs, the portal method and the typed values; notify checks the
 * grant, puts the session in front and sends without waiting for an answer.
 */
#include "Platform/RemoteDesktopSession.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QVariantMap>

namespace kelvra {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

}  // namespace

RemoteDesktopSession::RemoteDesktopSession(QDBusConnection bus, QString sessionPath,
                                           uint32_t devices, int width, int height)
    : bus_(std::move(bus)),
      sessionPath_(std::move(sessionPath)),
      devices_(devices),
      width_(width),
      height_(height) {}

// The permission is checked at each call, so input arriving after end() is dropped silently.
void RemoteDesktopSession::notify(Device device, const QString& method,
                                  const QVariantList& values) {
    if (!allows(device)) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop, method);
    // The leading arguments are the session and an empty options map. The path is wrapped in
    // QDBusObjectPath because a plain QString would be marshalled as a string, not an object path.
    QVariantList arguments{QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariantMap()};
    arguments += values;
    call.setArguments(arguments);
    bus_.send(call);
}

void RemoteDesktopSession::pointerMotionAbsolute(uint32_t stream, double x, double y) {
    notify(Pointer, QStringLiteral("NotifyPointerMotionAbsolute"), {stream, x, y});
}

void RemoteDesktopSession::pointerButton(int32_t button, bool pressed) {
    // The QVariant's type decides the D-Bus type, so a bare bool would go out as a boolean instead
    // of the unsigned state.
    notify(Pointer, QStringLiteral("NotifyPointerButton"), {button, uint32_t(pressed ? 1 : 0)});
}

void RemoteDesktopSession::pointerAxisDiscrete(uint32_t axis, int32_t steps) {
    notify(Pointer, QStringLiteral("NotifyPointerAxisDiscrete"), {axis, steps});
}

void RemoteDesktopSession::keyboardKeycode(int32_t keycode, bool pressed) {
    notify(Keyboard, QStringLiteral("NotifyKeyboardKeycode"), {keycode, uint32_t(pressed ? 1 : 0)});
}

void RemoteDesktopSession::keyboardKeysym(int32_t keysym, bool pressed) {
    notify(Keyboard, QStringLiteral("NotifyKeyboardKeysym"), {keysym, uint32_t(pressed ? 1 : 0)});
}

}  // namespace kelvra
