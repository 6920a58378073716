#pragma once
// Whether the screen of this session can be cast, and the grant a cast needs before it starts.
//
// An X11 session needs nothing: any client reads the whole screen. A Wayland session needs its
// desktop's screen-cast portal: the cast asks it for a stream when it starts (the desktop shows its
// own dialog, or none when the restore token of an earlier grant still holds), the stream becomes
// the one the video senders capture (ScreenStream::current), and it stays granted while the cast
// and its re-establishments last; the end of the cast closes it. A desktop without the portal, a
// refusal, or a session the desktop ends later is what the caller shows the user.
//
// Main thread only.
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "Platform/ScreenCastPortal.h"

namespace kelvra {

class ScreenShare : public QObject {
    Q_OBJECT
public:
    // Why the screen cannot be cast.
    enum class Obstacle {
        NoPortal,    // a Wayland session without a screen-cast portal
        Refused,     // the desktop's dialog was cancelled, or the portal failed
        Unreadable,  // the granted stream ended, or the desktop stopped the sharing
    };

    // `busAddress`: the bus of the portal; empty: the session bus.
    explicit ScreenShare(const QString& busAddress = {}, QObject* parent = nullptr);
    ~ScreenShare() override;

    // The screen can be cast at all here: an X11 session, or a Wayland session with the portal.
    bool canRecord();
    // A cast may start now: an X11 session, or a granted stream.
    bool ready() const;
    // A Wayland session: asks the portal. `done` is called once, with no obstacle (granted) or
    // why not. While a request runs, further ones are dropped (their `done` is never called).
    void request(std::function<void(std::optional<Obstacle>)> done);
    bool asking() const { return asking_; }
    // The cast is over: the portal session closes and the stream is current no more.
    void release();
    // Called when the desktop ends a granted session (the user stopped the sharing).
    void setLostCallback(std::function<void()> lost) { lost_ = std::move(lost); }

private:
    QDBusConnection bus() const;

    QString busAddress_;
    QString connectionName_;
    std::unique_ptr<ScreenCastPortal> portal_;
    bool asking_ = false;
    bool granted_ = false;
    std::function<void(std::optional<Obstacle>)> done_;
    std::function<void()> lost_;
};

}  // namespace kelvra
