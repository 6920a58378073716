/*
 * Plays the desktop side of a portal conversation: calls arriving on the bus reach handle(), which
 * copies the current behaviour and builds its reply from that copy. A session request yields two
 * things, a Response signal on the request object and then that object's path as the method reply.
 * The accessors filter the call list kept by the bus service, so nothing is recorded here. The
 * mutex guards the two values the test and the handler share, the behaviour and the path of the
 * last session.
 */
#include "support/FakeScreenCastPortal.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>

#include <unistd.h>

#include "support/FakeBusService.h"

namespace {

// Travels as a D-Bus structure of two 32-bit integers, signature (ii), through the operators
// below.
struct PortalSize {
    int width = 0;
    int height = 0;
};
// Travels as (ua{sv}); the "streams" result is an array of these.
struct PortalStream {
    uint node = 0;
    QVariantMap properties;
};

}  // namespace

// The macro specialises a Qt template, so it must stand at global scope; the anonymous namespace
// is closed and reopened around it.
Q_DECLARE_METATYPE(PortalSize)
Q_DECLARE_METATYPE(PortalStream)

namespace {

// The order of the fields is the wire format. Without the begin and end calls the two numbers
// would go out as separate values, not as one structure.
QDBusArgument& operator<<(QDBusArgument& arg, const PortalSize& s) {
    arg.beginStructure();
    arg << s.width << s.height;
    arg.endStructure();
    return arg;
}
// qDBusRegisterMetaType needs both directions, so the reading operator must exist even where a
// type is only sent.
const QDBusArgument& operator>>(const QDBusArgument& arg, PortalSize& s) {
    arg.beginStructure();
    arg >> s.width >> s.height;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const PortalStream& s) {
    arg.beginStructure();
    arg << s.node << s.properties;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, PortalStream& s) {
    arg.beginStructure();
    arg >> s.node >> s.properties;
    arg.endStructure();
    return arg;
}

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

// Makes a path element of a unique bus name, since object paths allow neither colons nor dots:
// ":1.42" becomes "1_42".
QString senderPart(const QString& unique) {
    QString s = unique;
    if (s.startsWith(':')) s.remove(0, 1);
    return s.replace('.', '_');
}

}  // namespace

namespace kelvra::test {

// The types are registered before the service exists, so that the first call handled can already
// marshal them. The handler captures this, so the object must stay at one address for as long as
// service_ lives.
FakeScreenCastPortal::FakeScreenCastPortal(const QString& busAddress, Behaviour behaviour)
    : behaviour_(std::move(behaviour)) {
    qDBusRegisterMetaType<PortalSize>();
    qDBusRegisterMetaType<PortalStream>();
    qDBusRegisterMetaType<QList<PortalStream>>();
    service_ = std::make_unique<FakeBusService>(
        busAddress, QStringLiteral("org.freedesktop.portal.Desktop"), kPath,
        [this](const QDBusMessage& call, QString* error) { return handle(call, error); });
}

// Defined here because unique_ptr needs the complete FakeBusService to delete it. As the last
// member declared, service_ is destroyed first, while the mutex and the behaviour its handler uses
// still exist.
FakeScreenCastPortal::~FakeScreenCastPortal() = default;

bool FakeScreenCastPortal::registered() const { return service_->registered(); }

// Counts from the next call on: a call already in handle() finishes with the copy it took.
void FakeScreenCastPortal::setBehaviour(Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = std::move(behaviour);
}

std::vector<QDBusMessage> FakeScreenCastPortal::calls(const QString& member) const {
    std::vector<QDBusMessage> out;
    for (const QDBusMessage& m : service_->calls())
        if (member.isEmpty() || m.member() == member) out.push_back(m);
    return out;
}

// Counts n from zero among the SelectSources calls alone. The options are the second argument,
// after the session handle; a missing call or a shorter one gives an empty map.
QVariantMap FakeScreenCastPortal::selectOptions(size_t n) const {
    const auto c = calls(QStringLiteral("SelectSources"));
    if (n >= c.size() || c[n].arguments().size() < 2) return {};
    return qdbus_cast<QVariantMap>(c[n].arguments().at(1));
}

QVariantMap FakeScreenCastPortal::selectDevicesOptions(size_t n) const {
    const auto c = calls(QStringLiteral("SelectDevices"));
    if (n >= c.size() || c[n].arguments().size() < 2) return {};
    return qdbus_cast<QVariantMap>(c[n].arguments().at(1));
}

std::vector<QString> FakeScreenCastPortal::notifications(QString* session) const {
    std::vector<QString> out;
    for (const QDBusMessage& m : calls()) {
        if (!m.member().startsWith("Notify")) continue;
        const QVariantList args = m.arguments();
        // Overwritten by each Notify call, so the caller ends up with the session of the last one;
        // without such calls it keeps its old value.
        if (session && !args.isEmpty()) *session = qdbus_cast<QDBusObjectPath>(args.at(0)).path();
        QString line = m.member();
        // Arguments 0 and 1 are the session and the options. A call with (session, options, 272,
        // 1) therefore adds " 272" and " 1" to its method name.
        for (int i = 2; i < args.size(); ++i) line += ' ' + args.at(i).toString();
        out.push_back(line);
    }
    return out;
}

void FakeScreenCastPortal::closeSession() {
    QString session;
    {
        // Only the path is copied under the lock; the signal goes out after its release, so the
        // mutex is not held during a call into the bus service.
        std::lock_guard<std::mutex> lock(mutex_);
        session = lastSession_;
    }
    service_->emitSignalAt(session, QStringLiteral("org.freedesktop.portal.Session"),
                           QStringLiteral("Closed"), {QVariantMap()});
}

// Sets *error to refuse a call and returns an empty list with it; an empty list without an error
// is a plain empty reply.
QVariantList FakeScreenCastPortal::handle(const QDBusMessage& call, QString* error) {
    Behaviour b;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One copy keeps the whole answer consistent if the test changes the behaviour meanwhile,
        // and lets b.remote() run without the lock.
        b = behaviour_;
    }
    const QString member = call.member();
    const bool remoteDesktop = call.interface() == "org.freedesktop.portal.RemoteDesktop";
    if (member == "GetAll") {
        // The interface asked about is an argument here, not the interface of the call, so
        // remoteDesktop can't decide this case.
        const QString interface = call.arguments().value(0).toString();
        if (interface == "org.freedesktop.portal.RemoteDesktop" && b.remoteDesktopVersion > 0)
            return {QVariantMap{{"AvailableDeviceTypes", b.deviceTypes},
                                {"version", b.remoteDesktopVersion}}};
        if (interface != "org.freedesktop.portal.ScreenCast") {
            *error = "no such interface";
            return {};
        }
        return {QVariantMap{{"AvailableSourceTypes", b.sourceTypes},
                            {"AvailableCursorModes", b.cursorModes},
                            {"version", b.version}}};
    }
    if (member == "Close") return {};
    if (member.startsWith("Notify")) {
        if (!remoteDesktop || b.remoteDesktopVersion == 0) *error = "no such interface";
        return {};
    }
    // CreateSession and Start exist on both interfaces, so the name of the method alone would not
    // turn away a RemoteDesktop call.
    if (remoteDesktop && b.remoteDesktopVersion == 0) {
        *error = "no such interface";
        return {};
    }
    if (member == "OpenPipeWireRemote") {
        const int fd = b.remote ? b.remote() : -1;
        if (fd < 0) {
            *error = "no PipeWire";
            return {};
        }
        // The constructor duplicates fd, so the number from b.remote() is closed right after and
        // the reply keeps its own descriptor.
        QDBusUnixFileDescriptor descriptor(fd);
        ::close(fd);
        return {QVariant::fromValue(descriptor)};
    }
    // The requests: the options map is the last argument.
    const QVariantMap options = qdbus_cast<QVariantMap>(call.arguments().value(
        call.arguments().size() - 1));
    // The caller can work this path out beforehand and listen on it before calling: sender ":1.42"
    // with token "t1" gives the portal path followed by "/request/1_42/t1".
    const QString request = kPath + "/request/" + senderPart(call.service()) + "/" +
                            options.value("handle_token").toString();
    uint response = 0;
    QVariantMap results;
    if (member == "CreateSession") {
        const QString session = kPath + "/session/" + senderPart(call.service()) + "/" +
                                options.value("session_handle_token").toString();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Kept for closeSession(); a later CreateSession replaces it.
            lastSession_ = session;
        }
        results.insert("session_handle", session);
    } else if (member == "SelectSources" || member == "SelectDevices") {
    } else if (member == "Start") {
        // Any response but 0 leaves the results empty, so a refused Start carries no streams.
        response = b.startResponse;
        if (response == 0) {
            PortalStream stream;
            stream.node = b.node;
            stream.properties.insert("size", QVariant::fromValue(PortalSize{b.width, b.height}));
            stream.properties.insert("source_type", 1u);
            results.insert("streams", QVariant::fromValue(QList<PortalStream>{stream}));
            if (!b.restoreToken.isEmpty()) results.insert("restore_token", b.restoreToken);
            if (remoteDesktop) results.insert("devices", b.devicesAllowed);
        }
    } else {
        *error = "unknown method " + member;
        // Returns before the signal below, so an unknown method gets an error and no Response.
        return {};
    }
    service_->emitSignalAt(request, QStringLiteral("org.freedesktop.portal.Request"),
                           QStringLiteral("Response"), {response, results});
    return {QVariant::fromValue(QDBusObjectPath(request))};
}

}  // namespace kelvra::test
