#include "Platform/DesktopNotification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QVariantMap>

#include "Platform/Log.h"

namespace kelvra {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// A service that is started on demand answers its first call once it runs.
constexpr int kAnswerLimitMs = 5000;

QDBusConnection busAt(const QString& address) {
    if (address.isEmpty()) return QDBusConnection::sessionBus();
    // One connection per address (a test's private bus), kept for the run.
    return QDBusConnection::connectToBus(address,
                                         QStringLiteral("kelvra-notifications-%1").arg(address));
}

}  // namespace

void showDesktopNotification(const QString& summary, const QString& body,
                             std::function<void(bool shown)> done, const QString& busAddress) {
    QDBusConnection bus = busAt(busAddress);
    if (!bus.isConnected()) {
        KLOG_INFO("no desktop notification: no session bus ({})",
                  bus.lastError().message().toStdString());
        QTimer::singleShot(0, QCoreApplication::instance(), [done = std::move(done)] {
            if (done) done(false);
        });
        return;
    }
    //   Notify(app_name s, replaces_id u, app_icon s, summary s, body s, actions as, hints a{sv},
    //          expire_timeout i) -> id u
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService,
                                                       QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kelvra"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));  // normal
    call << QStringLiteral("Kelvra") << uint(0) << QStringLiteral("kelvra") << summary << body
         << QStringList() << hints << int(-1);  // -1: the service's own time on screen
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kAnswerLimitMs),
                                                QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         const QDBusPendingReply<uint> reply = *w;
                         if (reply.isError())
                             KLOG_INFO("no desktop notification: {}",
                                       reply.error().message().toStdString());
                         if (done) done(!reply.isError());
                     });
}

}  // namespace kelvra
