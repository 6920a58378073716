#pragma once
// Telling the user something where they look while the application's windows are out of the way:
// a desktop notification through the notification service of the session bus
// (org.freedesktop.Notifications), shown as the desktop shows them (a bubble, the notification
// list). Without a bus, or without a service that answers, the answer says so and the caller tells
// it another way.
//
// Main thread only: the answer comes on the main thread's event loop, never from within the call.
#include <QString>

#include <functional>

namespace kelvra {

// Sends a notification of the application (its icon and desktop entry "kelvra") with `summary` and
// `body`, both plain text of our own (the service may read markup in the body). `done` gets true
// once the service took it, false when there is no bus, no service, or no answer within a few
// seconds. `busAddress`: empty is the session bus; tests give their own.
void showDesktopNotification(const QString& summary, const QString& body,
                             std::function<void(bool shown)> done,
                             const QString& busAddress = QString());

}  // namespace kelvra
