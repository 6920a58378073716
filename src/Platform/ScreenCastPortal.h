#pragma once
// The desktop's screen-cast portal (org.freedesktop.portal.ScreenCast of xdg-desktop-portal), the
// way a Wayland session lets a program record the screen, and with it the remote-desktop portal
// (org.freedesktop.portal.RemoteDesktop) where the desktop has one (GNOME, KDE; the wlroots portal
// has none), so that the user answers once for the screen and the receiver's input. The
// conversation, each step answered by a Response signal on its own request object:
//
//   without RemoteDesktop                      with RemoteDesktop
//   ScreenCast.CreateSession                   RemoteDesktop.CreateSession
//                                              RemoteDesktop.SelectDevices (keyboard, pointer;
//                                                kept "until revoked", the restore token)
//   ScreenCast.SelectSources (one monitor,     ScreenCast.SelectSources (the same, on the same
//     the cursor embedded, kept "until           session; what is kept is asked with the
//     revoked", the restore token)               devices)
//   ScreenCast.Start                           RemoteDesktop.Start (devices and streams)
//   ScreenCast.OpenPipeWireRemote (the PipeWire socket)
//
// Start is where the desktop asks the user, or not when the restore token of an earlier grant
// still holds. The grant is a ScreenStream (remote, node, monitor size) with the new restore
// token; with RemoteDesktop the stream carries the session's input (RemoteDesktopSession) when the
// user allowed the keyboard or the pointer. Whether the desktop has RemoteDesktop is asked of the
// portal (its properties), not guessed. The portal's own dialog is the permission: a refusal (the
// user cancelled) or any failure ends the conversation with failed(). A session the desktop closes
// later (the user stopped sharing) is told by closed(); its input ends with it.
//
// Main thread only (QtDBus on the given connection).
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace kelvra {

class RemoteDesktopSession;
class ScreenStream;

class ScreenCastPortal : public QObject {
    Q_OBJECT
public:
    enum class Failure {
        Unavailable,  // no screen-cast portal for monitors on this bus
        Refused,      // the user cancelled the desktop's dialog
        Failed,       // the portal reported an error, or its answer was unusable
    };
    struct Callbacks {
        std::function<void(std::shared_ptr<ScreenStream> stream, const QString& restoreToken)>
            granted;
        std::function<void(Failure failure, const QString& message)> failed;
        std::function<void()> closed;
    };

    ScreenCastPortal(QDBusConnection bus, Callbacks callbacks, QObject* parent = nullptr);
    // Closes the portal session when one is open.
    ~ScreenCastPortal() override;

    // The bus offers screen casts of monitors (the portal's AvailableSourceTypes has MONITOR).
    static bool isAvailable(const QDBusConnection& bus);

    // Starts the conversation; `restoreToken` (may be empty) is the one an earlier grant gave.
    // One conversation at a time: a call while one runs or a session is open does nothing.
    void start(const QString& restoreToken);
    // Closes the portal session (the stream ends); no callback follows.
    void close();
    // A conversation runs or its session is open.
    bool isBusy() const { return step_ != Step::Idle; }
    bool isGranted() const { return step_ == Step::Granted; }

private slots:
    void onResponse(uint response, const QVariantMap& results);
    void onSessionClosed();

private:
    enum class Step { Idle, CreateSession, SelectDevices, SelectSources, Start, Granted };
    // Calls `method` of `interface` with `arguments` plus an options map carrying a new handle
    // token, after subscribing to the Response of the request object that token names.
    void request(Step step, const QString& interface, const QString& method, QVariantList arguments,
                 QVariantMap options);
    void selectSources();
    // The input session is over (nothing more is sent on it).
    void endInput();
    // The interface that owns the session: RemoteDesktop when input is asked for too.
    QString sessionInterface() const;
    void fail(Failure failure, const QString& message);
    void dropResponse();
    void openRemote(const QVariantMap& startResults);
    QString newToken();

    QDBusConnection bus_;
    Callbacks callbacks_;
    Step step_ = Step::Idle;
    QString restoreToken_;
    QString requestPath_;
    QString sessionPath_;
    uint32_t version_ = 0;
    uint32_t cursorModes_ = 0;
    // The desktop's RemoteDesktop, when it offers a keyboard or a pointer: its version and the
    // devices asked for (0: a screen-cast session only).
    uint32_t remoteDesktopVersion_ = 0;
    uint32_t devices_ = 0;
    std::shared_ptr<RemoteDesktopSession> input_;
};

}  // namespace kelvra
