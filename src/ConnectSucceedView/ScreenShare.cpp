/*
 * Obtains the right to capture the screen and holds it for one cast. On X11 ready() is true at
 * once; elsewhere request() starts a portal whose callbacks change asking_ and granted_ and
 * publish or clear the current ScreenStream. release() undoes all of that and can be called in any
 * state.
 */
#include "ConnectSucceedView/ScreenShare.h"

#include "Global/settings.h"
#include "Platform/DisplaySession.h"
#include "Platform/Log.h"
#include "Platform/ScreenStream.h"
#include "Platform/Settings.h"

namespace kelvra {

ScreenShare::ScreenShare(const QString& busAddress, QObject* parent)
    : QObject(parent), busAddress_(busAddress) {
    if (!busAddress_.isEmpty()) {
        // The object's address makes the name unique among live instances. Qt hands back an
        // existing connection when a name is reused, so a shared name would let one instance
        // disconnect another's bus.
        connectionName_ =
            QStringLiteral("kelvra-screen-share-%1").arg(reinterpret_cast<quintptr>(this));
        QDBusConnection::connectToBus(busAddress_, connectionName_);
    }
}

ScreenShare::~ScreenShare() {
    release();
    // The portal was built on bus(), so it goes before the named connection is dropped.
    portal_.reset();
    if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

QDBusConnection ScreenShare::bus() const {
    return connectionName_.isEmpty() ? QDBusConnection::sessionBus()
                                     : QDBusConnection(connectionName_);
}

bool ScreenShare::canRecord() {
    if (displaySessionKind() == DisplaySessionKind::X11) return true;
    return granted_ || ScreenCastPortal::isAvailable(bus());
}

bool ScreenShare::ready() const {
    return displaySessionKind() == DisplaySessionKind::X11 || granted_;
}

void ScreenShare::request(std::function<void(std::optional<Obstacle>)> done) {
    if (ready()) {
        done(std::nullopt);
        return;
    }
    if (asking_) return;
    asking_ = true;
    done_ = std::move(done);
    ScreenCastPortal::Callbacks callbacks;
    callbacks.granted = [this](std::shared_ptr<ScreenStream> stream, const QString& token) {
        asking_ = false;
        granted_ = true;
        // An empty token leaves the stored one in place for the next start.
        if (!token.isEmpty())
            Settings::standard().setString(token, defaults_key::ScreenCastRestoreToken);
        ScreenStream::setCurrent(std::move(stream));
        // Moving the callback into a local keeps it alive while it runs, even if it calls
        // release(), which clears done_.
        if (auto done = std::move(done_)) done(std::nullopt);
    };
    callbacks.failed = [this](ScreenCastPortal::Failure failure, const QString&) {
        asking_ = false;
        granted_ = false;
        const Obstacle obstacle = failure == ScreenCastPortal::Failure::Unavailable
                                      ? Obstacle::NoPortal
                                      : Obstacle::Refused;
        if (auto done = std::move(done_)) done(obstacle);
    };
    callbacks.closed = [this] {
        granted_ = false;
        ScreenStream::setCurrent(nullptr);
        if (lost_) lost_();
    };
    portal_ = std::make_unique<ScreenCastPortal>(bus(), std::move(callbacks));
    portal_->start(Settings::standard().stringForKey(defaults_key::ScreenCastRestoreToken));
}

void ScreenShare::release() {
    asking_ = false;
    // Cleared before the portal closes, so a callback raised by close() finds nobody to report to.
    done_ = nullptr;
    if (portal_) portal_->close();
    if (granted_) ScreenStream::setCurrent(nullptr);
    granted_ = false;
}

}  // namespace kelvra
