/*
 * Turns the login manager's D-Bus signal into two notifications and keeps the delay lock in step
 * with it. The constructor subscribes first and asks for the lock only once that worked; after
 * that, prepareForSleep posts each notification and then releases or retakes the lock. The lock is
 * an open file descriptor in delayFd_, with -1 for none, and closing it gives the lock back.
 */
#include "Platform/SleepWatcher.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QTimer>

#include <unistd.h>

#include "Platform/Log.h"

namespace kelvra {

namespace {

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginManager = QStringLiteral("org.freedesktop.login1.Manager");
constexpr int kReleaseDelayMs = 500;

QDBusConnection busFor(const QString& connectionName) {
    return connectionName.isEmpty() ? QDBusConnection::systemBus()
                                    : QDBusConnection(connectionName);
}

}  // namespace

NotificationCenter& workspaceNotificationCenter() {
    static NotificationCenter* center =
        new NotificationCenter();  // lives to the end of the process
    return *center;
}

void SleepWatcher::ensureStarted() {
    static SleepWatcher* watcher = nullptr;
    if (!watcher) watcher = new SleepWatcher();
}

SleepWatcher::SleepWatcher(const QString& busAddress, QObject* parent) : QObject(parent) {
    if (!busAddress.isEmpty()) {
        // Qt finds a connection by its name, so the object's address goes into it: two watchers
        // alive at once never share one.
        connectionName_ =
            QStringLiteral("kelvra-sleep-watcher-%1").arg(reinterpret_cast<quintptr>(this));
        QDBusConnection::connectToBus(busAddress, connectionName_);
    }
    QDBusConnection bus = busFor(connectionName_);
    if (!bus.isConnected()) {
        KLOG_INFO("sleep is not watched: no system bus ({})",
                  bus.lastError().message().toStdString());
        return;
    }
    watching_ = bus.connect(kLogin, kLoginPath, kLoginManager, QStringLiteral("PrepareForSleep"),
                            this, SLOT(prepareForSleep(bool)));
    if (!watching_) {
        KLOG_INFO("sleep is not watched: {}", bus.lastError().message().toStdString());
        return;
    }
    // Taken only when the signal is subscribed; otherwise nothing would release the lock before a
    // suspend, and each one would be held up.
    takeDelayLock();
}

SleepWatcher::~SleepWatcher() {
    releaseDelayLock();
    // Only a private connection is closed, as the system bus connection is shared by the whole
    // process.
    if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

void SleepWatcher::takeDelayLock() {
    if (delayFd_ >= 0) return;
    QDBusInterface login(kLogin, kLoginPath, kLoginManager, busFor(connectionName_));
    QDBusReply<QDBusUnixFileDescriptor> reply =
        login.call(QStringLiteral("Inhibit"), QStringLiteral("sleep"), QStringLiteral("Kelvra"),
                   QStringLiteral("Stopping the cast"), QStringLiteral("delay"));
    if (!reply.isValid()) {
        KLOG_INFO("no sleep delay lock: {}", reply.error().message().toStdString());
        return;
    }
    // The reply object closes its own descriptor when it is destroyed at the end of this function,
    // so a duplicate keeps the lock alive.
    delayFd_ = ::dup(reply.value().fileDescriptor());
}

void SleepWatcher::releaseDelayLock() {
    if (delayFd_ >= 0) ::close(delayFd_);
    delayFd_ = -1;
}

void SleepWatcher::prepareForSleep(bool start) {
    if (start) {
        workspaceNotificationCenter().post(kWorkspaceWillSleepNotification);
        // The observers have run; what they wrote gets a moment to leave before the system sleeps.
        QTimer::singleShot(kReleaseDelayMs, this, [this] { releaseDelayLock(); });
    } else {
        workspaceNotificationCenter().post(kWorkspaceDidWakeNotification);
        takeDelayLock();
    }
}

}  // namespace kelvra
