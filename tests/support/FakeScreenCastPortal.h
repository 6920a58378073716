#pragma once
// A desktop's screen-cast portal for tests (org.freedesktop.portal.Desktop on a private bus): the
// ScreenCast interface's properties, CreateSession, SelectSources, Start and OpenPipeWireRemote,
// each request answered by a Response signal on the request object the caller's handle token
// names, sent before the method's reply, and Close on the session object. Start answers as the
// behaviour says (granted with one stream, or refused); the desktop's end of a session is
// closeSession(). With a remote-desktop version the RemoteDesktop interface is there too: its
// properties, CreateSession, SelectDevices, Start (which also gives the devices allowed) and the
// Notify calls, which are only recorded.
#include <QDBusMessage>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvra::test {

class FakeBusService;

class FakeScreenCastPortal {
public:
    struct Behaviour {
        uint32_t version = 4;
        uint32_t sourceTypes = 3;  // monitor and window
        uint32_t cursorModes = 7;
        uint32_t startResponse = 0;  // 0 granted, 1 cancelled by the user, 2 other
        uint32_t node = 0;
        int width = 0;
        int height = 0;
        QString restoreToken = QStringLiteral("restore-1");
        // RemoteDesktop: 0 for a portal without it (the wlroots one).
        uint32_t remoteDesktopVersion = 0;
        uint32_t deviceTypes = 7;     // keyboard, pointer, touchscreen
        uint32_t devicesAllowed = 3;  // what the user allowed: keyboard and pointer
        // The PipeWire socket OpenPipeWireRemote hands out (a new descriptor per call, taken).
        std::function<int()> remote;
    };

    FakeScreenCastPortal(const QString& busAddress, Behaviour behaviour);
    ~FakeScreenCastPortal();
    bool registered() const;

    void setBehaviour(Behaviour behaviour);
    // The calls received, by member name ("CreateSession", "SelectSources", "Start",
    // "OpenPipeWireRemote", "Close", "GetAll").
    std::vector<QDBusMessage> calls(const QString& member = {}) const;
    // The options map of the n-th SelectSources (SelectDevices) call.
    QVariantMap selectOptions(size_t n) const;
    QVariantMap selectDevicesOptions(size_t n) const;
    // The Notify calls of RemoteDesktop, each as its method name and the values after the session
    // and the options, e.g. "NotifyPointerButton 272 1"; `session` gets the session they named.
    std::vector<QString> notifications(QString* session = nullptr) const;
    // The desktop ends the last session it opened (Closed on the session object).
    void closeSession();

private:
    QVariantList handle(const QDBusMessage& call, QString* error);

    mutable std::mutex mutex_;
    Behaviour behaviour_;
    QString lastSession_;
    std::unique_ptr<FakeBusService> service_;
};

}  // namespace kelvra::test
