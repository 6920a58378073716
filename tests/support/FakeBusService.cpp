/*
 * Starts a bus daemon as a child process and puts fake services on it. Each FakeBusService has its
 * own named connection, a worker thread and a ServiceObject living on that thread, which records a
 * call, asks the handler for the answer and sends it. The list of calls is shared between that
 * thread and the test, so a mutex in Impl guards it. The PrivateBus has to be running before a
 * service is made, because its address is needed to connect.
 */
#include "support/FakeBusService.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QStandardPaths>
#include <QThread>

#include "support/TestUtil.h"

namespace kelvra::test {

PrivateBus::PrivateBus() {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) return;
    // --nofork keeps the daemon as this direct child, so the destructor's terminate() reaches it.
    // The address arrives as one line on standard output, which is why a line is awaited below.
    process_.start(daemon, {"--session", "--nofork", "--print-address=1"});
    if (!process_.waitForStarted(5000)) return;
    pumpUntil([&] { return process_.canReadLine(); }, 5000);
    address_ = QString::fromUtf8(process_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    process_.terminate();
    process_.waitForFinished(3000);
}

// Lives on the service's worker thread and borrows the mutex and the call list from Impl, which
// must outlive it.
class ServiceObject : public QDBusVirtualObject {
public:
    ServiceObject(FakeBusService::Handler handler, std::mutex* mutex,
                  std::vector<QDBusMessage>* calls, QString introspection)
        : handler_(std::move(handler)),
          mutex_(mutex),
          calls_(calls),
          introspection_(std::move(introspection)) {}
    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
        if (m.type() != QDBusMessage::MethodCallMessage) return false;
        // Answered before the recording step, so introspection requests neither show up in calls()
        // nor reach the handler.
        if (m.interface() == "org.freedesktop.DBus.Introspectable") {
            c.send(m.createReply(QString("<node>%1</node>").arg(introspection_)));
            return true;
        }
        {
            // The lock covers only the append. The handler runs without it and may therefore call
            // calls() itself without a deadlock.
            std::lock_guard<std::mutex> lock(*mutex_);
            calls_->push_back(m);
        }
        QString error;
        const QVariantList reply = handler_(m, &error);
        if (!error.isEmpty())
            c.send(m.createErrorReply(QDBusError::Failed, error));
        else
            c.send(m.createReply(reply));
        return true;
    }

private:
    FakeBusService::Handler handler_;
    std::mutex* mutex_;
    std::vector<QDBusMessage>* calls_;
    QString introspection_;
};

struct FakeBusService::Impl {
    mutable std::mutex mutex;
    std::vector<QDBusMessage> calls;
    QThread thread;
    ServiceObject* object = nullptr;
};

FakeBusService::FakeBusService(const QString& busAddress, const QString& service,
                               const QString& path, Handler handler, const QString& introspection)
    : impl_(std::make_unique<Impl>()), path_(path) {
    // The object's address makes the name unique, so two fakes of the same service do not end up
    // sharing one connection.
    connectionName_ = QString("fake-%1-%2").arg(service).arg(reinterpret_cast<quintptr>(this));
    QDBusConnection connection = QDBusConnection::connectToBus(busAddress, connectionName_);
    if (!connection.isConnected()) return;
    impl_->thread.start();
    impl_->object =
        new ServiceObject(std::move(handler), &impl_->mutex, &impl_->calls, introspection);
    registered_ = connection.registerVirtualObject(path, impl_->object, QDBusConnection::SubPath);
    impl_->object->moveToThread(&impl_->thread);  // after registering: its helpers move with it
    // The service name is claimed last, so a client that sees the name finds the object already
    // registered.
    registered_ = registered_ && connection.registerService(service);
}

FakeBusService::~FakeBusService() {
    {
        // The inner scope drops this handle before the connection is disconnected by name.
        QDBusConnection connection(connectionName_);
        connection.unregisterObject(path_, QDBusConnection::UnregisterTree);
    }
    QDBusConnection::disconnectFromBus(connectionName_);
    // The thread must have ended before the object is deleted, or a call could still be running
    // inside it.
    impl_->thread.quit();
    impl_->thread.wait();
    delete impl_->object;
}

void FakeBusService::emitSignal(const QString& interface, const QString& name,
                                const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(path_, interface, name);
    signal.setArguments(arguments);
    QDBusConnection(connectionName_).send(signal);
}

void FakeBusService::emitSignalAt(const QString& path, const QString& interface,
                                  const QString& name, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
    signal.setArguments(arguments);
    QDBusConnection(connectionName_).send(signal);
}

std::vector<QDBusMessage> FakeBusService::calls() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->calls;
}

}  // namespace kelvra::test
