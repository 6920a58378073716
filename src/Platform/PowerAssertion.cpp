#include "Platform/PowerAssertion.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <unistd.h>

#include "Platform/Log.h"

namespace kelvra {

namespace {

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

}  // namespace

std::unique_ptr<PowerAssertion> beginProcessActivity(const QString& reason) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        KLOG_INFO("process activity not taken: no system bus ({})", bus.lastError().message().toStdString());
        return std::make_unique<FdAssertion>(-1);
    }
    QDBusInterface login(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                         QStringLiteral("org.freedesktop.login1.Manager"), bus);
    QDBusReply<QDBusUnixFileDescriptor> reply =
        login.call(QStringLiteral("Inhibit"), QStringLiteral("idle"), QStringLiteral("Kelvra"), reason,
                   QStringLiteral("block"));
    if (!reply.isValid()) {
        KLOG_INFO("process activity not taken: {}", reply.error().message().toStdString());
        return std::make_unique<FdAssertion>(-1);
    }
    // The inhibitor lasts as long as we keep a descriptor of it open.
    return std::make_unique<FdAssertion>(::dup(reply.value().fileDescriptor()));
}

}  // namespace kelvra
