/*
 * Holds off display sleep and session idling through D-Bus inhibitors whose lifetime is that of
 * the returned object. Display sleep is tied to a cookie from the screen saver service, which the
 * destructor hands back; process activity is tied to a descriptor from logind, which the
 * destructor closes. A failed request is logged and still yields an object, one whose isHeld() is
 * false.
 */
#include "Platform/PowerAssertion.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <unistd.h>

#include "Platform/Log.h"

namespace kelvra {

namespace {

// Owns the descriptor it is given, with any negative value meaning that nothing is held.
class FdAssertion final : public PowerAssertion {
public:
    explicit FdAssertion(int fd) : fd_(fd) {}
    ~FdAssertion() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool isHeld() const override { return fd_ >= 0; }

private:
    int fd_;
};

const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

// A screen-saver inhibitor: its cookie, handed back at the end. The bus also drops it when this
// process leaves the bus.
class ScreenSaverAssertion final : public DisplaySleepAssertion {
public:
    // Whether the inhibitor is held is kept apart from the cookie, so no cookie value has to
    // double as a failure mark.
    ScreenSaverAssertion(QDBusConnection bus, uint32_t cookie, bool held)
        : bus_(std::move(bus)), cookie_(cookie), held_(held) {}
    ~ScreenSaverAssertion() override {
        if (!held_) return;
        QDBusInterface saver(kScreenSaverService, kScreenSaverPath, kScreenSaverService, bus_);
        // This call blocks until the service answers or the call times out, so destroying the
        // object can take a moment. An error is just logged, since a destructor has no one to
        // return it to.
        const QDBusMessage reply = saver.call(QStringLiteral("UnInhibit"), cookie_);
        if (reply.type() == QDBusMessage::ErrorMessage)
            KLOG_INFO("display-sleep assertion release: {}", reply.errorMessage().toStdString());
    }
    bool isHeld() const override { return held_; }
    uint32_t id() const override { return held_ ? cookie_ : 0; }

private:
    // The connection is kept because the cookie was granted to this bus client, and the release
    // has to come from the same one.
    QDBusConnection bus_;
    uint32_t cookie_;
    bool held_;
};

}  // namespace

std::unique_ptr<DisplaySleepAssertion> preventDisplaySleep(const QString& reason,
                                                           const QString& busAddress) {
    // An empty address selects the shared session bus; any other opens a connection of its own
    // under a fixed name.
    QDBusConnection bus =
        busAddress.isEmpty()
            ? QDBusConnection::sessionBus()
            : QDBusConnection::connectToBus(busAddress, QStringLiteral("kelvra-display-sleep"));
    if (!bus.isConnected()) {
        KLOG_INFO("display-sleep assertion not taken: no session bus ({})",
                  bus.lastError().message().toStdString());
        // Returning an unheld object instead of null lets callers query and destroy the result
        // without a check, and its destructor sends no release.
        return std::make_unique<ScreenSaverAssertion>(bus, 0, false);
    }
    QDBusInterface saver(kScreenSaverService, kScreenSaverPath, kScreenSaverService, bus);
    QDBusReply<uint> reply =
        saver.call(QStringLiteral("Inhibit"), QStringLiteral("Kelvra"), reason);
    if (!reply.isValid()) {
        KLOG_INFO("display-sleep assertion not taken: {}", reply.error().message().toStdString());
        return std::make_unique<ScreenSaverAssertion>(bus, 0, false);
    }
    return std::make_unique<ScreenSaverAssertion>(bus, reply.value(), true);
}

std::unique_ptr<PowerAssertion> beginProcessActivity(const QString& reason) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        KLOG_INFO("process activity not taken: no system bus ({})",
                  bus.lastError().message().toStdString());
        return std::make_unique<FdAssertion>(-1);
    }
    // Idle inhibitors of logind are on the system bus, unlike the screen saver's, which belong to
    // the user's session.
    QDBusInterface login(QStringLiteral("org.freedesktop.login1"),
                         QStringLiteral("/org/freedesktop/login1"),
                         QStringLiteral("org.freedesktop.login1.Manager"), bus);
    // The descriptor in the reply belongs to the reply object and closes with it, so a duplicate
    // is what outlives this function. Should dup fail, its -1 makes the result report itself as
    // not held.
    QDBusReply<QDBusUnixFileDescriptor> reply =
        login.call(QStringLiteral("Inhibit"), QStringLiteral("idle"), QStringLiteral("Kelvra"),
                   reason, QStringLiteral("block"));
    if (!reply.isValid()) {
        KLOG_INFO("process activity not taken: {}", reply.error().message().toStdString());
        return std::make_unique<FdAssertion>(-1);
    }
    // The inhibitor lasts as long as we keep a descriptor of it open.
    return std::make_unique<FdAssertion>(::dup(reply.value().fileDescriptor()));
}

}  // namespace kelvra
