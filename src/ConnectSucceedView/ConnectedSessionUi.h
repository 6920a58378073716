#pragma once
// What the connected session shows, and the few things it reads from its views: the session core
// (ConnectedSession) drives every view and window through this interface, so its flows run in
// tests without widgets. ConnectSucceedViewController implements it with the connected view, the
// casting view and the shared windows.
//
// The operations with an empty body are the places where windows that do not exist yet plug in
// (requests and invitations, the host preview, file sharing, the permission window): each says
// when the session calls it.
//
// Main thread only.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

#include "ConnectSucceedView/MasterControlMessage.h"

namespace kelvra {

class ReceiveFileWinOperator;

class ConnectedSessionUi {
public:
    virtual ~ConnectedSessionUi() = default;

    // ---- The main window -----------------------------------------------------------------------
    // The connected view becomes the main window's content.
    virtual void showConnectedView() = 0;
    // A new casting view replaces the previous one (which leaves the main window if it showed).
    virtual void newCastViewController() = 0;
    // The casting view becomes the main window's content; one is made when there is none.
    virtual void showCastingView() = 0;
    virtual void miniaturizeMainWindow() = 0;
    // The main window comes to the front and becomes the key window.
    virtual void frontAndKeyMainWindow() = 0;
    // The click-swallowing overlay of the main window comes or goes.
    virtual void setIgnoreWindowMouseEvent(bool ignore) = 0;

    // ---- What the views show -------------------------------------------------------------------
    // The receiver's name in the connected and the casting view.
    virtual void showDeviceName(const QString& name) = 0;
    // The receiver offers its screen for preview (the preview button, and the Cast button's place).
    virtual void showPreviewOffered(bool offered) = 0;
    // The link-quality image of both views.
    virtual void showLinkQuality(const QString& imageName) = 0;
    // The casting view's full-screen button and caption, when a casting view exists.
    virtual void showCastingFullScreenControl(bool shown) = 0;
    // The casting view's full-screen control for the receiver's cast state.
    virtual void updateFullScreenControl(CastState castState) = 0;
    // The casting view's waiting-room tip, and its full-screen controls (shown only when offered
    // and not waiting).
    virtual void updateWaitingRoomRelateUI(bool waiting, bool fullScreenOffered) = 0;

    // ---- Shared windows ------------------------------------------------------------------------
    // The one-button notice at the floating level.
    virtual void creatWarnWindow(const QString& text, const QString& buttonTitle,
                                 const QString& identifier) = 0;
    virtual bool warnWindowVisible() = 0;
    virtual void closeWarnWindow() = 0;
    // The one-button tip at the floating level: a notice that asks nothing and carries no request
    // (the notice above may stand for a pending request). Its text can be selected and copied.
    virtual void showTip(const QString& text) = 0;
    // A desktop notification (where the user looks while the main window is out of the way, as
    // during a cast), else the tray's message; the view's tip stays the place to read it again.
    virtual void notifyOutsideTheWindow(const QString& summary, const QString& body) {}
    // The reconnecting window for attempt `attempt` of `attempts`; its cancel button ends up in
    // ConnectedSession::reconnecting_cancelButtonClick.
    virtual void creatReconnectingWindow(int64_t attempt, int64_t attempts) = 0;
    virtual void closeReconnectingWindow() = 0;
    // The permission window (screen recording).
    virtual void creatGetPermissionWindow(const QString& title, const QString& text,
                                          const QString& identifier) {}
    virtual void closeGetPermissionWindow() {}

    // The identifier of the notice's button: a pending request is known only by it. The notice
    // keeps it after it closes.
    virtual QString warnWindowIdentifier() = 0;

    // ---- Requests, invitations and file sharing ------------------------------------------------
    // The settings pop-up menu stops tracking (closes), when it is open.
    virtual void stopSettingsMenuTracking() = 0;
    // The shared request window shows `text`, its confirm button carrying `identifier`.
    virtual void creatRequestWindow(const QString& text, const QString& identifier) = 0;
    // The request window's confirm identifier (kept after it closes).
    virtual QString requestWindowIdentifier() = 0;
    // Whether the request window is on screen with `text` (any text when it is empty) and
    // `identifier`.
    virtual bool requestWindowShows(const QString& text, const QString& identifier) = 0;
    // The shared request window closes (a notice replaces it, or the connection ends).
    virtual void closeRequestWindow() = 0;
    // The request window's buttons get their plain titles back.
    virtual void resetRequestWindowTitles() = 0;
    // The file chooser for one file of these extensions, without blocking; `done` gets the chosen
    // file's absolute path, or the empty text when the user cancelled.
    virtual void runFileSharePanel(const QStringList& extensions,
                                   std::function<void(const QString& file)> done) = 0;
    virtual bool fileSharePanelVisible() = 0;
    // The file-share open panel closes at the end of the connection.
    virtual void closeFileSharePanel() = 0;
    // The receive-file window reports to this delegate from now on.
    virtual void setReceiveFileDelegate(ReceiveFileWinOperator* delegate) = 0;
    // The receive-file window shows a file the receiver offers, at the floating level.
    virtual void showReceiveFileWindow(const QString& serverName, const QString& fileName,
                                       const QString& url) = 0;
    // Whether the receive-file window is on screen asking about the file `fileName` at `url`.
    virtual bool receiveFileWindowOffers(const QString& fileName, const QString& url) = 0;

    // ---- Host preview --------------------------------------------------------------------------
    // A new preview window (portrait or landscape) replaces that kind's previous one, shows and
    // starts the preview of the receiver at `address`.
    virtual void openPreviewWindow(bool portrait, const QString& address) {}
    // That kind's preview window, when there is one, comes to the front and becomes key.
    virtual void frontPreviewWindow(bool portrait) {}
    // After a re-established connection: the preview window in use (the landscape one when it is
    // visible, else the portrait one) connects its own control connection to `address` again when
    // it no longer reaches it, and asks the receiver to mirror again.
    virtual void reconnectPreviewWindow(const QString& address) {}
    // Both preview-window references are dropped (the user closed one; "ifpWindowWillClose").
    virtual void dropPreviewWindows() {}
    // That kind's preview window, when there is one, closes and its reference is dropped.
    virtual void closeAndDropPreviewWindow(bool portrait) {}
    virtual bool previewWindowExists(bool portrait) { return false; }
    virtual bool previewWindowVisible(bool portrait) { return false; }
    // Both preview windows close (the end of the connection, mirror mode 0).
    virtual void closePreviewWindows() {}
};

}  // namespace kelvra
