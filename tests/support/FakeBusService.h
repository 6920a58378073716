#pragma once
// A private message bus and fake services on it, for tests of code that calls D-Bus services
// synchronously from the main thread: the fake answers on a thread of its own, so a blocking call
// from the main thread gets its reply.
#include <QDBusMessage>
#include <QProcess>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;

namespace kelvra::test {

// dbus-daemon on a private address for the lifetime of the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    QString address() const { return address_; }  // empty when no bus could be started

private:
    QProcess process_;
    QString address_;
};

// One service name with one object path; every method call goes to `handler`, which returns the
// reply's arguments (or sets *error to send an error reply).
class FakeBusService {
public:
    using Handler = std::function<QVariantList(const QDBusMessage& call, QString* error)>;

    // `introspection`: the interfaces the object describes to callers that ask (the inner part of
    // its <node>), for clients that read properties through an introspected proxy.
    FakeBusService(const QString& busAddress, const QString& service, const QString& path,
                   Handler handler, const QString& introspection = QString());
    ~FakeBusService();
    bool registered() const { return registered_; }

    // Emits a signal from this service's connection.
    void emitSignal(const QString& interface, const QString& name, const QVariantList& arguments);
    // The same from another object path of the service (from any thread, the handler's included).
    void emitSignalAt(const QString& path, const QString& interface, const QString& name,
                      const QVariantList& arguments);

    // The method calls received so far ("Member" and arguments).
    std::vector<QDBusMessage> calls() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    QString connectionName_;
    QString path_;
    bool registered_ = false;
};

}  // namespace kelvra::test
