/*
 * Walks the desktop portal's handshake for casting one monitor, with keyboard and pointer input
 * where offered, and hands the result out as a stream. start() reads what the portal offers, then
 * request() sends one call at a time and onResponse() receives its answer and picks the next:
 * CreateSession, SelectDevices when there is input, SelectSources, Start. openRemote() then
 * fetches the PipeWire socket and reports the stream through the granted callback. The shared
 * step_ tells late replies from current ones, so it is set before each call goes out. Failure,
 * closing and destruction all pass through the same teardown of subscriptions, session and input.
 */
#include "Platform/ScreenCastPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QRandomGenerator>

#include <fcntl.h>

#include "Platform/Log.h"
#include "Platform/RemoteDesktopSession.h"
#include "Platform/ScreenStream.h"

namespace kelvra {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// Source types and cursor modes are bit masks, while the persist mode and the response are plain
// values. The unsigned type matters: these go into option maps as variants, and the portal expects
// D-Bus type u, not i.
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kResponseCancelled = 1;
// A synchronous read of the portal's properties waits this long (activation included).
constexpr int kPropertyTimeoutMs = 5000;

// The properties of one of the portal's interfaces; empty when the portal does not have it (the
// frontend exports only the interfaces some backend implements).
QVariantMap portalProperties(const QDBusConnection& bus, const QString& interface) {
    // Blocks the calling thread until the reply or the timeout, without running its event loop.
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    call.setArguments({interface});
    const QDBusMessage reply = bus.call(call, QDBus::Block, kPropertyTimeoutMs);
    // An error or a timeout gives an empty map, where lookups read as 0: callers then see version
    // 0 and no source or device types.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return qdbus_cast<QVariantMap>(reply.arguments().constFirst());
}

QVariantMap screenCastProperties(const QDBusConnection& bus) {
    return portalProperties(bus, kScreenCast);
}

// The sender part of request and session object paths: the unique name without ':' and with
// '_' for '.'.
QString senderPart(const QDBusConnection& bus) {
    // For example ":1.42" becomes "1_42", since an object path element may hold neither ':' nor
    // '.'.
    QString name = bus.baseService();
    if (name.startsWith(QLatin1Char(':'))) name.remove(0, 1);
    return name.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// The stream list of Start's results, a(ua{sv}): the first stream's node and size.
bool firstStream(const QVariant& streams, uint32_t* node, int* width, int* height) {
    // QtDBus leaves a nested container such as this one undecoded inside a QDBusArgument, so it is
    // taken apart by hand below.
    if (!streams.canConvert<QDBusArgument>()) return false;
    const QDBusArgument arg = streams.value<QDBusArgument>();
    bool found = false;
    arg.beginArray();
    while (!arg.atEnd()) {
        uint nodeId = 0;
        QVariantMap props;
        arg.beginStructure();
        arg >> nodeId >> props;
        arg.endStructure();
        // Later streams are decoded and dropped: the read position must move past each structure,
        // or atEnd() would never turn true.
        if (found) continue;
        found = true;
        *node = nodeId;
        *width = *height = 0;
        // The size is optional; without it the stream is still accepted and reported as 0 x 0.
        const QVariant size = props.value(QStringLiteral("size"));
        if (size.canConvert<QDBusArgument>()) {
            const QDBusArgument s = size.value<QDBusArgument>();
            int w = 0, h = 0;
            s.beginStructure();
            s >> w >> h;
            s.endStructure();
            *width = w;
            *height = h;
        }
    }
    arg.endArray();
    return found;
}

// Takes the handle either as an object path or as a plain string. A missing one gives an empty
// string, and the caller then keeps the path it predicted.
QString handleText(const QVariant& v) {
    if (v.canConvert<QDBusObjectPath>() && v.userType() == qMetaTypeId<QDBusObjectPath>())
        return v.value<QDBusObjectPath>().path();
    return v.toString();
}

}  // namespace

ScreenCastPortal::ScreenCastPortal(QDBusConnection bus, Callbacks callbacks, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), callbacks_(std::move(callbacks)) {}

// Calls none of the callbacks. Call watchers still waiting are children of this object and go with
// it.
ScreenCastPortal::~ScreenCastPortal() { close(); }

// May block as long as the property read does.
bool ScreenCastPortal::isAvailable(const QDBusConnection& bus) {
    if (!bus.isConnected()) return false;
    const QVariantMap props = screenCastProperties(bus);
    return props.value(QStringLiteral("AvailableSourceTypes")).toUInt() & kSourceMonitor;
}

// Letters and digits only, such as "kelvra123", because the token becomes the last element of an
// object path. Used for sessions and requests alike.
QString ScreenCastPortal::newToken() {
    return QStringLiteral("kelvra%1").arg(QRandomGenerator::global()->generate());
}

void ScreenCastPortal::start(const QString& restoreToken) {
    // While a handshake or a granted session exists, another start is ignored without a callback;
    // close() comes first.
    if (step_ != Step::Idle) return;
    const QVariantMap props = screenCastProperties(bus_);
    if (!(props.value(QStringLiteral("AvailableSourceTypes")).toUInt() & kSourceMonitor)) {
        // This failure reaches the callback before start() returns.
        fail(Failure::Unavailable, QStringLiteral("no screen-cast portal for monitors"));
        return;
    }
    version_ = props.value(QStringLiteral("version")).toUInt();
    cursorModes_ = props.value(QStringLiteral("AvailableCursorModes")).toUInt();
    // The receiver's input too, where the desktop has a remote-desktop portal with a keyboard or a
    // pointer.
    const QVariantMap remote = portalProperties(bus_, kRemoteDesktop);
    remoteDesktopVersion_ = remote.value(QStringLiteral("version")).toUInt();
    // Device types other than these two are masked off. A result of 0 turns the whole handshake
    // into a plain screen cast.
    devices_ = remoteDesktopVersion_ == 0
                   ? 0
                   : remote.value(QStringLiteral("AvailableDeviceTypes")).toUInt() &
                         (RemoteDesktopSession::Keyboard | RemoteDesktopSession::Pointer);
    restoreToken_ = restoreToken;
    input_.reset();
    const QString sessionToken = newToken();
    // The path the portal should give the session, for example
    // /org/freedesktop/portal/desktop/session/1_42/kelvra7. The answer to CreateSession may
    // replace it.
    sessionPath_ = kPath + QStringLiteral("/session/") + senderPart(bus_) + QLatin1Char('/') +
                   sessionToken;
    KLOG_INFO("screen-cast portal: version {}, asking for a session{}", version_,
              devices_
                  ? fmt::format(" with input (remote desktop version {})", remoteDesktopVersion_)
                  : std::string());
    request(Step::CreateSession, sessionInterface(), QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), sessionToken}});
}

// CreateSession and Start must go to the same interface. Selecting sources and opening the
// PipeWire remote use the screen-cast interface in both cases.
QString ScreenCastPortal::sessionInterface() const {
    return devices_ ? kRemoteDesktop : kScreenCast;
}

void ScreenCastPortal::request(Step step, const QString& interface, const QString& method,
                               QVariantList arguments, QVariantMap options) {
    // At most one Response subscription exists at a time, so the previous one goes first.
    dropResponse();
    step_ = step;
    const QString token = newToken();
    requestPath_ = kPath + QStringLiteral("/request/") + senderPart(bus_) + QLatin1Char('/') + token;
    // Subscribed before the call is sent: the path is known from the token, and a quick Response
    // would otherwise be lost.
    bus_.connect(kService, requestPath_, kRequest, QStringLiteral("Response"), this,
                 SLOT(onResponse(uint, QVariantMap)));
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, interface, method);
    call.setArguments(arguments);
    // The default timeout (-1) covers only the reply that names the request object. The user may
    // take longer, since that answer comes as the Response signal.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, -1), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, step, method](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                // The Response can be handled before this reply, moving step_ on, and close() sets
                // it to Idle. A late reply must then neither fail the new step nor change its
                // subscription.
                if (step_ != step) return;  // answered already, or over
                // When the call itself fails no Response is to be expected, so the handshake ends
                // here.
                if (reply.isError()) {
                    fail(Failure::Failed,
                         QStringLiteral("%1: %2").arg(method, reply.error().message()));
                    return;
                }
                // A portal that does not follow the handle token names its request object
                // itself: its Response comes from there.
                const QString path = reply.value().path();
                if (!path.isEmpty() && path != requestPath_ && !requestPath_.isEmpty()) {
                    dropResponse();
                    requestPath_ = path;
                    bus_.connect(kService, requestPath_, kRequest, QStringLiteral("Response"),
                                 this, SLOT(onResponse(uint, QVariantMap)));
                }
            });
}

// The arguments must match those of the connect for Qt to find the subscription. An empty path
// means there is none, so repeated calls do nothing.
void ScreenCastPortal::dropResponse() {
    if (requestPath_.isEmpty()) return;
    bus_.disconnect(kService, requestPath_, kRequest, QStringLiteral("Response"), this,
                    SLOT(onResponse(uint, QVariantMap)));
    requestPath_.clear();
}

void ScreenCastPortal::onResponse(uint response, const QVariantMap& results) {
    const Step step = step_;
    // A request object answers once. The subscription ends before the next step makes its own.
    dropResponse();
    // 0 is success; 1 means the user cancelled and reports Refused; anything else, such as 2,
    // reports Failed.
    if (response != 0) {
        fail(response == kResponseCancelled ? Failure::Refused : Failure::Failed,
             QStringLiteral("the desktop answered %1").arg(response));
        return;
    }
    switch (step) {
    case Step::CreateSession: {
        const QString handle = handleText(results.value(QStringLiteral("session_handle")));
        if (!handle.isEmpty()) sessionPath_ = handle;
        // Done only now, because the session's final path is known from this answer. The same path
        // is needed later to disconnect.
        bus_.connect(kService, sessionPath_, kSession, QStringLiteral("Closed"), this,
                     SLOT(onSessionClosed()));
        if (!devices_) {
            selectSources();
            break;
        }
        // A remote-desktop session keeps its grant through its devices.
        QVariantMap options{{QStringLiteral("types"), devices_}};
        // The remote-desktop interface takes persist options from version 2 on, so an older one is
        // asked without them and the user's choice is not kept.
        if (remoteDesktopVersion_ >= 2) {
            options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
            if (!restoreToken_.isEmpty())
                options.insert(QStringLiteral("restore_token"), restoreToken_);
        }
        request(Step::SelectDevices, kRemoteDesktop, QStringLiteral("SelectDevices"),
                {QVariant::fromValue(QDBusObjectPath(sessionPath_))}, options);
        break;
    }
    case Step::SelectDevices:
        selectSources();
        break;
    case Step::SelectSources:
        request(Step::Start, sessionInterface(), QStringLiteral("Start"),
                {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QString()}, {});
        break;
    case Step::Start:
        openRemote(results);
        break;
    // No request is out in these states, so there is nothing to advance.
    case Step::Idle:
    case Step::Granted:
        break;
    }
}

// Asks for a single monitor, matching firstStream(), which uses one stream. Options are added only
// where the interface version knows them: version 3 with cursor modes 3 gets the embedded cursor
// (3 & 2 is not 0) but no persist mode.
void ScreenCastPortal::selectSources() {
    QVariantMap options{{QStringLiteral("types"), kSourceMonitor},
                        {QStringLiteral("multiple"), false}};
    if (version_ >= 2 && (cursorModes_ & kCursorEmbedded))
        options.insert(QStringLiteral("cursor_mode"), kCursorEmbedded);
    // In a remote-desktop session the devices carry what is kept; the portal takes no persist
    // mode for its sources.
    if (version_ >= 4 && !devices_) {
        options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (!restoreToken_.isEmpty())
            options.insert(QStringLiteral("restore_token"), restoreToken_);
    }
    request(Step::SelectSources, kScreenCast, QStringLiteral("SelectSources"),
            {QVariant::fromValue(QDBusObjectPath(sessionPath_))}, options);
}

void ScreenCastPortal::openRemote(const QVariantMap& results) {
    uint32_t node = 0;
    int width = 0, height = 0;
    if (!firstStream(results.value(QStringLiteral("streams")), &node, &width, &height)) {
        fail(Failure::Failed, QStringLiteral("Start gave no stream"));
        return;
    }
    // Passed on with the stream so that a later start() can offer it; empty when the portal gave
    // none.
    const QString token = results.value(QStringLiteral("restore_token")).toString();
    if (devices_) {
        // What the user allowed of the keyboard and the pointer (none: the cast runs without
        // input).
        const uint32_t allowed = results.value(QStringLiteral("devices")).toUInt() & devices_;
        KLOG_INFO("remote-desktop portal: devices {} allowed", allowed);
        if (allowed)
            input_ =
                std::make_shared<RemoteDesktopSession>(bus_, sessionPath_, allowed, width, height);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast,
                                                       QStringLiteral("OpenPipeWireRemote"));
    call.setArguments({QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariantMap()});
    step_ = Step::Granted;  // a Closed from here on ends the grant
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, node, width, height, token](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                // close() and onSessionClosed() both leave Granted. Without this check a stream of
                // an ended session would be handed out.
                if (step_ != Step::Granted) return;  // closed meanwhile
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                // The reply closes its own descriptor when destroyed, so the stream gets a
                // duplicate. It is numbered 3 or higher, clear of the standard streams, and is not
                // inherited across exec. A failed duplication gives -1 and takes the same path as
                // a failed call.
                const int fd = reply.isError() || !reply.value().isValid()
                                   ? -1
                                   : ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
                if (fd < 0) {
                    fail(Failure::Failed, QStringLiteral("OpenPipeWireRemote: %1")
                                              .arg(reply.isError() ? reply.error().message()
                                                                   : QStringLiteral("no socket")));
                    return;
                }
                KLOG_INFO("screen-cast portal: stream node {} of {} x {}", node, width, height);
                auto stream = std::make_shared<ScreenStream>(fd, node, width, height);
                // Null when no device was allowed. The stream shares the object with this class,
                // which can still end it.
                stream->setInput(input_);
                if (callbacks_.granted) callbacks_.granted(std::move(stream), token);
            });
}

void ScreenCastPortal::onSessionClosed() {
    KLOG_INFO("screen-cast portal: the desktop closed the session");
    // Read before the reset below, since it decides the callback: a handshake under way reports
    // failed, a granted session reports closed.
    const bool wasGranted = step_ == Step::Granted;
    const bool wasAsking = step_ != Step::Idle && !wasGranted;
    bus_.disconnect(kService, sessionPath_, kSession, QStringLiteral("Closed"), this,
                    SLOT(onSessionClosed()));
    // Cleared so that a later close() sends no Close to a session that is already gone.
    sessionPath_.clear();
    dropResponse();
    step_ = Step::Idle;
    endInput();
    if (wasAsking) {
        if (callbacks_.failed)
            callbacks_.failed(Failure::Refused, QStringLiteral("the desktop closed the session"));
    } else if (wasGranted && callbacks_.closed) {
        callbacks_.closed();
    }
}

void ScreenCastPortal::fail(Failure failure, const QString& message) {
    KLOG_WARN("screen-cast portal: {}", message.toStdString());
    // Before the callback, so that the callback finds the state Idle and may call start() again.
    close();
    if (callbacks_.failed) callbacks_.failed(failure, message);
}

void ScreenCastPortal::close() {
    dropResponse();
    if (!sessionPath_.isEmpty()) {
        bus_.disconnect(kService, sessionPath_, kSession, QStringLiteral("Closed"), this,
                        SLOT(onSessionClosed()));
        // During CreateSession the path is only a prediction, with no confirmed session behind it.
        // In later steps Close is sent without waiting for a reply, so the destructor does not
        // block on it.
        if (step_ != Step::CreateSession) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(kService, sessionPath_, kSession, "Close");
            bus_.send(call);
        }
        sessionPath_.clear();
    }
    step_ = Step::Idle;
    endInput();
}

void ScreenCastPortal::endInput() {
    // Dropping the pointer would not be enough: a stream handed out earlier may still hold the
    // input, so it is ended explicitly.
    if (input_) input_->end();
    input_.reset();
}

}  // namespace kelvra
