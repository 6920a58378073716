/*
 * Declares the widget that stands between the connected session and the Qt windows. Control runs
 * both ways: calls from outside and button slots come in through the widget, where many methods
 * are one-line forwards to `session_`, and the session answers by calling the ConnectedSessionUi
 * overrides, which change what is on screen. State about the connection and the cast is read back
 * from the session on each call instead of being copied here. What the widget keeps itself is view
 * state: guarded pointers to windows, the source menu with its actions, the preview decoder and
 * the current link image. The forwards dereference `session_` unchecked, so they may run only once
 * the constructor has created it.
 */
#pragma once
// The connected view, and the views and windows of the connected session.
//
// Receiver discovery makes a new controller for every connection, with the chosen receiver's record,
// puts it into the main window as its content and becomes its ConnectSucceedOperator delegate.
// Making the controller loads the view and starts the session (ConnectedSession) for that receiver;
// the session owns the connection, its channels and its casts
// and drives this controller through ConnectedSessionUi: the connected view, the casting view it
// makes for every cast, the main window's content and the shared notice and reconnecting windows.
// The controller keeps the layout, the outlets and the buttons' slots; its session operations
// forward to the session.
//
// Everything here runs on the main thread.
#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "CastView/CastOperator.h"
#include "ConnectSucceedView/ConnectSucceedOperator.h"
#include "ConnectSucceedView/ConnectedSession.h"
#include "HostPreview/HostPreviewWindowController.h"
#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "ConnectSucceedView/ReconnectingWindowController.h"
#include "Others/TextFieldExpand/ButtonExpandOperator.h"

// Names are enough here because this header handles these types only through pointers; code that
// calls into them needs the full Qt headers.
class QAction;
class QFileDialog;
class QFrame;
class QLabel;
class QMenu;
class QSlider;

namespace Ui {
// The form class has the same name as the controller and differs only by namespace, so it must be
// written with the `Ui::` prefix inside kelvra.
class ConnectSucceedViewController;
}

namespace kelvra {

class ButtonExpand;
class CastViewController;
class H264Decoder;
class FlatButton;
class QDCustomBtn;

// One object plays five roles, so each collaborator can hold it through the narrow interface it
// needs. QWidget has to stay the first base, because Qt's meta-object compiler requires the
// QObject-derived class to come first in a multiple inheritance list.
class ConnectSucceedViewController : public QWidget,
                                     public CastOperator,
                                     public ButtonExpandOperator,
                                     public ReconnectingWindowOperator,
                                     public ConnectedSessionUi {
    Q_OBJECT
public:
    // Attempts of one re-establishment of a cast.
    static constexpr int32_t kRecastAttempts = ConnectedSession::kRecastAttempts;

    // `receiver`: the receiver of this connection.
    explicit ConnectSucceedViewController(DeviceRef receiver, QWidget* parent = nullptr,
                                          ConnectedSession::Options options = {});
    // Defined out of line because `ui_` points to a type that is incomplete here, and deleting it
    // takes the full form class. The body runs while all members still exist, so teardown that
    // needs both the session and the view pointers belongs there.
    ~ConnectSucceedViewController() override;

    // Hands out a modifiable session even from a const controller, since constness does not pass
    // through the unique_ptr. The reference is good only while this controller keeps the session,
    // so don't store it beyond that.
    ConnectedSession& session() const { return *session_; }

    // The run's preview decoder, handed to the preview windows this view opens.
    void setPreviewDecoder(std::shared_ptr<H264Decoder> decoder) {
        // The parameter is already the caller's copy, so moving it transfers that share without
        // touching the reference count. A second call replaces the decoder held here, and a null
        // pointer clears it.
        previewDecoder_ = std::move(decoder);
    }
    // The delegate is kept in the session alone, so setter and getter cannot disagree. It is a
    // plain pointer, and this class does nothing to extend its lifetime.
    void setConnectSucceedDelegate(ConnectSucceedOperator* delegate) {
        session_->setConnectSucceedDelegate(delegate);
    }
    ConnectSucceedOperator* connectSucceedDelegate() const {
        return session_->connectSucceedDelegate();
    }

    // ---- Start of a connection ----------------------------------------------------------------------
    void viewDidLoad();
    void connectSucceed_initValue() { session_->connectSucceed_initValue(); }
    void connectSucceed_initListen() { session_->connectSucceed_initListen(); }
    void startMasterControlRelated() { session_->startMasterControlRelated(); }
    void sendClientInformation() { session_->sendClientInformation(); }
    void MasterConStopTimer() { session_->MasterConStopTimer(); }
    void adjustSockConfig(const QString& ip) { session_->adjustSockConfig(ip); }
    void judgeIfpReconnect() { session_->judgeIfpReconnect(); }
    void packReplyInfoToReceiver() { session_->packReplyInfoToReceiver(); }
    void pingTV() { session_->pingTV(); }

    // ---- Casts ----------------------------------------------------------------------------------------
    void startCastOperator(int64_t value) { session_->startCastOperator(value); }
    // The device is passed on as given; nothing here compares it with `receiver_`.
    void startMirror(const DeviceRef& device) { session_->startMirror(device); }
    bool isMirroring() const { return session_->isMirroring(); }
    void keepScreenOn() { session_->keepScreenOn(); }
    void stopWakeTimer() { session_->stopWakeTimer(); }
    void mute_on() { session_->mute_on(); }
    void mute_off() { session_->mute_off(); }
    void pauseResumeCast() { session_->pauseResumeCast(); }
    void pauseCast() { session_->pauseCast(); }
    void startFullScreenOperator() { session_->startFullScreenOperator(); }
    void stopFullScreenOperator() { session_->stopFullScreenOperator(); }
    void startIfpOperator() { session_->startIfpOperator(); }
    // The rotation goes through unchanged, with no range check or conversion at this level.
    void serverRotationChangedOperatePack(int64_t rotation) {
        session_->serverRotationChangedOperatePack(rotation);
    }
    // Forwarding makes no thread switch: the session handles the event on the thread that calls
    // this. An event raised elsewhere must be posted to the main thread first.
    void mirrorMonitorCallback(CastEvent event) { session_->mirrorMonitorCallback(event); }
    void recastPack() { session_->recastPack(); }
    void recastOperator() { session_->recastOperator(); }
    void recastSuccessPack() { session_->recastSuccessPack(); }
    void recastCancelPack() { session_->recastCancelPack(); }
    bool screenRecordingJudgePack() { return session_->screenRecordingJudgePack(); }
    bool canRecordScreen() { return session_->canRecordScreen(); }
    void showScreenRecordingPrompt() { session_->showScreenRecordingPrompt(); }
    void changeAspectAtCasting() { session_->changeAspectAtCasting(); }
    void connectSucced_disconnect() { session_->connectSucced_disconnect(); }
    void stopBeforeAppWillExit() { session_->stopBeforeAppWillExit(); }
    void packShowMainWindow() { session_->packShowMainWindow(); }
    void receiveSleepNote(const Notification& note) { session_->receiveSleepNote(note); }
    void receiveWakeNote(const Notification& note) { session_->receiveWakeNote(note); }

    // CastOperator.
    void cast_disConnectOperator() override { session_->cast_disConnectOperator(); }
    void cast_pauseCastOperator() override { session_->cast_pauseCastOperator(); }
    void cast_stopCastOperator() override { session_->cast_stopCastOperator(); }
    void cast_fullScreenOperator() override { session_->cast_fullScreenOperator(); }
    void cast_fileShareOperator() override { session_->cast_fileShareOperator(); }

    // ReconnectingWindowOperator.
    void reconnecting_cancelButtonClick() override { session_->reconnecting_cancelButtonClick(); }

    // ---- Requests and the waiting room ----------------------------------------------------------------
    void fileShareButtonClickPack() { session_->fileShareButtonClickPack(); }
    void enterWaitingRoomStatePack() { session_->enterWaitingRoomStatePack(); }
    void exitWaitingRoomStatePack(int64_t value) { session_->exitWaitingRoomStatePack(value); }
    // Two overloads of this name work in opposite directions. With one argument the call goes into
    // the session; with two it is the session's instruction to the view. Neither has a default
    // argument, so the argument count alone decides: `(true)` asks the session, `(true, false)`
    // updates the widgets.
    void updateWaitingRoomRelateUI(bool waiting) { session_->updateWaitingRoomRelateUI(waiting); }

    // ---- The connected view ----------------------------------------------------------------------------
    void connectSucceed_initViewLabel();
    void updateCastSourceUIPosPack();
    void showCastSourceChoseMenuPack();
    void updateExpandScreenEntry();

    // ButtonExpandOperator: only this view's own settings button does something.
    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override;

    // ConnectedSessionUi.
    void showConnectedView() override;
    void newCastViewController() override;
    void showCastingView() override;
    void miniaturizeMainWindow() override;
    void frontAndKeyMainWindow() override;
    // The flag sets a state and does not toggle it, so a caller that passes true has to pass false
    // later to undo it.
    void setIgnoreWindowMouseEvent(bool ignore) override;
    void showDeviceName(const QString& name) override;
    void showPreviewOffered(bool offered) override;
    // Takes an image name and not a measurement, so the picture for a given quality is chosen
    // before the call gets here.
    void showLinkQuality(const QString& imageName) override;
    void showCastingFullScreenControl(bool shown) override;
    void updateFullScreenControl(CastState castState) override;
    // The counterpart of the one-argument overload, called by the session. An implementation that
    // called the one-argument form would lead back into the session.
    void updateWaitingRoomRelateUI(bool waiting, bool fullScreenOffered) override;
    void showTip(const QString& text) override;
    void notifyOutsideTheWindow(const QString& summary, const QString& body) override;
    // Three strings of the same type follow one another, so a swapped pair compiles without a
    // warning. Keep the order text, button title, identifier.
    void creatWarnWindow(const QString& text, const QString& buttonTitle,
                         const QString& identifier) override;
    bool warnWindowVisible() override;
    void closeWarnWindow() override;
    // Current attempt first, total second: `(2, 5)` means attempt 2 of 5. Both are int64_t, so the
    // compiler won't notice them reversed.
    void creatReconnectingWindow(int64_t attempt, int64_t attempts) override;
    void closeReconnectingWindow() override;
    void creatGetPermissionWindow(const QString& title, const QString& text,
                                  const QString& identifier) override;
    void closeGetPermissionWindow() override;
    // Returned by value, so the result stays usable after the window it came from has closed.
    QString warnWindowIdentifier() override;
    void creatRequestWindow(const QString& text, const QString& identifier) override;
    QString requestWindowIdentifier() override;
    bool requestWindowShows(const QString& text, const QString& identifier) override;
    void closeRequestWindow() override;
    void resetRequestWindowTitles() override;
    void stopSettingsMenuTracking() override;
    // The chosen file arrives through `done`, not as a return value. The callback is taken by
    // value and carries its captures along, so whatever they point to must still exist when it is
    // called.
    void runFileSharePanel(const QStringList& extensions,
                           std::function<void(const QString& file)> done) override;
    bool fileSharePanelVisible() override;
    void closeFileSharePanel() override;
    void setReceiveFileDelegate(ReceiveFileWinOperator* delegate) override;
    void showReceiveFileWindow(const QString& serverName, const QString& fileName,
                               const QString& url) override;
    bool receiveFileWindowOffers(const QString& fileName, const QString& url) override;
    // The file chooser of a file offer while it is open.
    QFileDialog* shareFilePanel() const { return shareFilePanel_; }
    // In the preview calls `portrait` picks one of two independent windows: true is the one in
    // `verticalHostPreviewWindowController_`, false the one in `hostPreviewWindowController_`.
    // Methods without the flag don't let the caller choose.
    void openPreviewWindow(bool portrait, const QString& address) override;
    void frontPreviewWindow(bool portrait) override;
    void reconnectPreviewWindow(const QString& address) override;
    void dropPreviewWindows() override;
    void closeAndDropPreviewWindow(bool portrait) override;
    bool previewWindowExists(bool portrait) override;
    // Asked separately from previewWindowExists() because a window object can exist while hidden;
    // existence alone does not mean the user sees it.
    bool previewWindowVisible(bool portrait) override;
    void closePreviewWindows() override;

    // The landscape and the portrait preview window, each or none.
    HostPreviewWindowController* hostPreviewWindowController() const {
        // The guarded pointer converts to a plain one, which loses the guard. Test the result for
        // null and fetch it again later instead of keeping it.
        return hostPreviewWindowController_;
    }
    HostPreviewWindowController* verticalHostPreviewWindowController() const {
        return verticalHostPreviewWindowController_;
    }

    // Outlets.
    QFrame* connectSucceed_boxView() const;
    // The accessors for form widgets are defined out of line because the form class is incomplete
    // in this header.
    QLabel* connectSucceed_connectToLable() const;
    QLabel* connectSucceed_connectDeviceName() const;
    QLabel* connectSucceed_connectDeviceIp() const;
    QDCustomBtn* connectSucceed_fullScreenButton() const;
    QLabel* connectSucceed_fullScreenLabel() const;
    QDCustomBtn* connectSucceed_disconnectButton() const;
    QLabel* connectSucceed_disconnectLabel() const;
    QLabel* connectSucceed_signalImage() const;
    QLabel* connectSucceed_imageView() const;
    QLabel* connectSucceed_imageViewLabel() const;
    FlatButton* connectSucceed_castButton() const;
    FlatButton* connectSucceed_ifpButton() const;
    QLabel* connectSucceed_castSourceLabel() const;
    QDCustomBtn* connectSucceed_castSourceButton() const;
    QDCustomBtn* connectSucceed_castSourceImgButton() const;
    QDCustomBtn* connectSucceed_masterControlButton() const;
    QDCustomBtn* connectSucceed_fileShareButton() const;
    QDCustomBtn* connectSucceed_volumeAdjustButton() const;
    QLabel* connectSucceed_volumeBackGroundImage() const;
    QSlider* connectSucceed_volumeAdjustSlider() const;
    ButtonExpand* connectSucceed_setButton() const;
    // The menu and its three actions are members of this class, not of the form, so these
    // accessors can be inline. They return null until the menu has been built.
    QMenu* connectSucceed_castSourceMenu() const { return castSourceMenu_; }
    QAction* connectSucceed_castFromMainScreen() const { return castFromMainScreen_; }
    QAction* connectSucceed_castFromExpandScreen() const { return castFromExpandScreen_; }
    QAction* connectSucceed_castFromAppWindow() const { return castFromAppWindow_; }

    // State (tests and the other parts of the session).
    CastViewController* castViewController() const;
    CastClient* castClient() const { return session_->castClient(); }
    bool isCast() const { return session_->isCast(); }
    bool isSupportMasterControl() const { return session_->isSupportMasterControl(); }
    bool isIniativeDisconnect() const { return session_->isIniativeDisconnect(); }
    bool isInviteCast() const { return session_->isInviteCast(); }
    uint32_t assertionID() const { return session_->assertionID(); }
    // A reference into the session, not a copy. Copy the string if it has to survive the session
    // or a later change of the value.
    const QString& defaultAudioId() const { return session_->defaultAudioId(); }
    int64_t supportMirrorType() const { return session_->supportMirrorType(); }
    // The caller gets its own share, so the object stays alive while that copy is held, even if
    // the session lets go of its own. The result can be null.
    std::shared_ptr<MasterControlChannel> masterControlChannel() const {
        return session_->masterControlChannel();
    }
    std::shared_ptr<DirectCastHeartbeat> directCastHeartbeat() const {
        return session_->directCastHeartbeat();
    }

public slots:
    // The default argument lets these slots be called directly, and lets a string-based connect
    // bind a signal without arguments, since moc also registers the shorter form. A
    // pointer-to-member connect ignores defaults and needs a lambda for such a signal.
    void connectSucceed_castButtonClickAction(QObject* sender = nullptr);
    void connectSucceed_ifpButtonClickAction(QObject* sender = nullptr);
    void connectSucceed_castSourceButtonClickAction(QObject* sender = nullptr);
    void connectSucceed_castSourceImgButtonClickAction(QObject* sender = nullptr);
    void connectSucceed_castFromMainScreenItemClickAction(QObject* sender = nullptr);
    void connectSucceed_castFromExpandScreenItemClickAction(QObject* sender = nullptr);
    void connectSucceed_castFromAppWindowItemClickAction(QObject* sender = nullptr);
    void connectSucceed_fileShareButtonClickAction(QObject* sender = nullptr);
    void connectSucceed_disconnectButtonClickAction(QObject* sender = nullptr);
    void connectSucceed_fullScreenButtonClickAction(QObject* sender = nullptr);
    void connectSucceed_masterControlButtonClickAction(QObject* sender = nullptr);
    void connectSucceed_volumeAdjustButtonClickAction(QObject* sender = nullptr);

private:
    std::shared_ptr<H264Decoder> previewDecoder_;
    void showContent(QWidget* view);

    // Has no initialiser, so its value is indeterminate until the constructor sets it.
    Ui::ConnectSucceedViewController* ui_;
    // Const, so one controller stays with one receiver for life.
    const DeviceRef receiver_;
    // Members are initialised in declaration order, whatever order the constructor's list uses.
    // Moved below `session_`, this would be set after the options had been handed over.
    const QString notificationBus_;  // before session_, which takes the options
    // Sole owner of the session. Members are destroyed in reverse order, so the pointers and the
    // image name below are gone before the session's own destructor runs; a callback at that point
    // must not rely on them.
    std::unique_ptr<ConnectedSession> session_;
    // QPointer does not own its target and turns null when the object is deleted, so test these
    // before each use.
    QPointer<CastViewController> castViewController_;
    QPointer<QFileDialog> shareFilePanel_;
    QPointer<HostPreviewWindowController> hostPreviewWindowController_;
    QPointer<HostPreviewWindowController> verticalHostPreviewWindowController_;
    QPointer<QMenu> setButtonMenu_;  // the settings pop-up menu of the last opening
    // The link-quality image both views show (empty: none measured yet).
    QString linkImage_;

    // Plain pointers, unlike the guarded ones above: they start null but are not reset if the
    // object is deleted, so the menu and actions must last as long as they are used here.
    QMenu* castSourceMenu_ = nullptr;
    QAction* castFromMainScreen_ = nullptr;
    QAction* castFromExpandScreen_ = nullptr;
    QAction* castFromAppWindow_ = nullptr;
};

}  // namespace kelvra
