#pragma once
// The connected session without its views: everything that happens while the sender is connected
// to one receiver, as one coordinator of the parts that do the work.
//
// Receiver discovery makes a new connected view for every connection, with the chosen receiver's
// record; the view makes one session and starts it with that record. The start opens the
// connection's channels (SessionChannels: master control when the receiver takes part in it, the
// direct-cast heartbeat unless the receiver is a Windows receiver or a Zopi box, the link-quality
// ping) and its share server (SessionFileShare). Casts and their re-establishment are
// CastLifecycle's; requests, invitations and the waiting room SessionRequests'; the host preview's
// windows SessionPreview's. The session keeps
// the receiver's record (renamed when the receiver reports another name) and hands it to the part
// that needs it; it owns the connection until it hands back through
// ConnectSucceedOperator::disConnectOperator.
//
// What the session does itself: the start and the end of the connection, the gating of the views'
// buttons under master control, and the routing of the channels' events to the parts.
//
// Everything it shows goes through ConnectedSessionUi. Everything here runs on the main thread;
// the channels hand their events to the main queue before they reach the session.
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "ConnectSucceedView/CastClient.h"
#include "ConnectSucceedView/CastLifecycle.h"
#include "ConnectSucceedView/ConnectSucceedOperator.h"
#include "ConnectSucceedView/DirectCastHeartbeat.h"
#include "ConnectSucceedView/MasterControlChannel.h"
#include "ConnectSucceedView/MasterControlGate.h"
#include "ConnectSucceedView/SessionRequests.h"
#include "FileTransfer/FileShareServer.h"
#include "FileTransfer/ReceiveFileWinOperator.h"
#include "Global/Device.h"
#include "Platform/NotificationCenter.h"

namespace kelvra {

class ConnectedSessionUi;
class SessionChannels;
class SessionFileShare;
class SessionPreview;

// Values tests change; the application keeps the defaults.
struct ConnectedSessionOptions {
    MasterControlTiming masterControl;
    QString displaySleepBus;  // the bus of the display-sleep assertion; empty: the session bus
    QString screenCastBus;    // the bus of the screen-cast portal (Wayland); empty: the session bus
    QString notificationBus;  // the bus of the views' desktop notifications; empty: the session bus
    int showMainWindowDelayMs = 500;      // after a cast that broke (-1)
    CastClientFactory castClientFactory;  // empty: castClientFactory()
    int requestTimeoutMs = 11000;         // a request's answer limit
    int invitationTimeoutMs = 11000;      // the answer limit of an invitation or a start question
    double directCastPeriodSeconds = 1.0;  // the direct-cast heartbeat's tick
    FileShareServer::Config fileShare = FileShareServer::defaultConfig();
};

class ConnectedSession : public QObject,
                         public MasterControlChannelDelegate,
                         public DirectCastHeartbeatDelegate,
                         public ReceiveFileWinOperator,
                         public SessionRequestsActions {
    Q_OBJECT
public:
    // Attempts of one re-establishment of a cast.
    static constexpr int32_t kRecastAttempts = CastLifecycle::kRecastAttempts;

    using Options = ConnectedSessionOptions;

    explicit ConnectedSession(ConnectedSessionUi& ui, Options options = {},
                              QObject* parent = nullptr);
    ~ConnectedSession() override;

    void setConnectSucceedDelegate(ConnectSucceedOperator* delegate) { delegate_.reset(delegate); }
    ConnectSucceedOperator* connectSucceedDelegate() const { return delegate_.get(); }

    // ---- Start of a connection -------------------------------------------------------------------
    // Starts the connection's work for `receiver`, the chosen receiver (once the views are set up).
    void start(const DeviceRef& receiver);
    void connectSucceed_initValue();
    void connectSucceed_initListen();
    void startMasterControlRelated();
    void sendClientInformation();
    void MasterConStopTimer();
    // Replaces the main control socket (port 8121) to `ip`.
    void adjustSockConfig(const QString& ip);
    void judgeIfpReconnect();
    void packReplyInfoToReceiver();
    // Starts the link-quality ping for the receiver; runs on the ping queue.
    void pingTV();
    // The receiver of this connection, with the name it reported last.
    const DeviceRef& receiver() const { return receiver_; }

    // ---- The buttons of the views ----------------------------------------------------------------
    // Cast: refused while a notice shows or without the screen-recording permission; otherwise a new
    // casting view, and the cast starts or is asked for as the receiver's cast mode says.
    void castButtonClicked();
    // Host preview: opened or asked for as the receiver's mirror mode says.
    void previewButtonClicked();
    void fileShareButtonClickPack();
    // Disconnect in the connected view: no invitation, no open request or notice, then the end.
    void disconnectButtonClicked();

    // ---- Casts (CastLifecycle) -------------------------------------------------------------------
    // Starts a cast when none runs, stops the one that runs otherwise (the Cast button's toggle).
    void startCastOperator(int64_t value) override { cast_->startCastOperator(value); }
    // What an accepted invitation and a granted cast request do: a cast starts when none runs;
    // one that runs goes on.
    void startCastUnlessCasting() override { cast_->startCastUnlessCasting(); }
    void startMirror(const DeviceRef& device) { cast_->startMirror(device); }
    bool isMirroring() const override { return cast_->isMirroring(); }
    void keepScreenOn() { cast_->keepScreenOn(); }
    void stopWakeTimer() { cast_->stopWakeTimer(); }
    void mute_on() { cast_->mute_on(); }
    void mute_off() { cast_->mute_off(); }
    void pauseResumeCast() { cast_->pauseResumeCast(); }
    void pauseCast() { cast_->pauseCast(); }
    void startFullScreenOperator() { requests_->startFullScreenOperator(); }
    void stopFullScreenOperator() { requests_->stopFullScreenOperator(); }
    void startIfpOperator() override;
    // A new rotation of the receiver while a preview is open: the preview window of the other
    // orientation closes, and 0.5 s later the matching one opens (changeToPreview).
    void serverRotationChangedOperatePack(int64_t rotation);
    // Opens the preview window of that orientation when there is none, or brings it to the front
    // when it is hidden.
    void changeToPreview(bool portrait);
    void mirrorMonitorCallback(CastEvent event) { cast_->mirrorMonitorCallback(event); }
    void recastPack() { cast_->recastPack(); }
    void recastOperator() { cast_->recastOperator(); }
    void recastSuccessPack() { cast_->recastSuccessPack(); }
    void recastCancelPack() { cast_->recastCancelPack(); }
    bool screenRecordingJudgePack() override { return cast_->screenRecordingJudgePack(); }
    // The screen can be cast here: an X11 session, or a Wayland session whose desktop has a
    // screen-cast portal (which asks the user when the cast starts).
    bool canRecordScreen() { return cast_->canRecordScreen(); }
    // The permission window, saying why the screen of this session cannot be cast (by default:
    // no way to record it).
    void showScreenRecordingPrompt(int obstacle = 0) { cast_->showScreenRecordingPrompt(obstacle); }
    // The receiver's input cannot be injected here: the permission window says so.
    void showRemoteControlPermissionPrompt() { cast_->showRemoteControlPermissionPrompt(); }
    void changeAspectAtCasting() { cast_->changeAspectAtCasting(); }
    void connectSucced_disconnect();
    void stopBeforeAppWillExit();
    void packShowMainWindow() { cast_->packShowMainWindow(); }
    void receiveSleepNote(const Notification& note);
    void receiveWakeNote(const Notification& note);

    // What the casting view asks (CastOperator) and the reconnecting window's cancel button.
    void cast_disConnectOperator();
    void cast_pauseCastOperator();
    void cast_stopCastOperator();
    void cast_fullScreenOperator();
    void cast_fileShareOperator();
    void reconnecting_cancelButtonClick() { cast_->recastCancelPack(); }

    // ---- Requests and the waiting room (SessionRequests) -------------------------------------------
    void enterWaitingRoomStatePack() { requests_->enterWaitingRoomStatePack(); }
    void exitWaitingRoomStatePack(int64_t value) { requests_->exitWaitingRoomStatePack(value); }
    void updateWaitingRoomRelateUI(bool waiting) { requests_->updateWaitingRoomRelateUI(waiting); }
    // A cast, preview or file-share request: "requestCast", the notice with its cancel button and
    // the answer limit. A full-screen request shows its notice before it asks.
    void requestPack(gate::Request request) { requests_->requestPack(request); }
    // The answer limits of a request and of an invitation, and what they do when they run out.
    void closeInteractionTipWindow() { requests_->closeInteractionTipWindow(); }
    void closeRequestInteractionTipWindow() { requests_->closeRequestInteractionTipWindow(); }
    void stopInteractionTipWindowTimer() { requests_->stopInteractionTipWindowTimer(); }
    void stopRequestInteractionTipWindowTimer() {
        requests_->stopRequestInteractionTipWindowTimer();
    }
    bool requestTimerRunning() const { return requests_->requestTimerRunning(); }
    bool invitationTimerRunning() const { return requests_->invitationTimerRunning(); }
    // The user withdrew the pending request of that kind (its notice's cancel button).
    void iniativeCancelRequestCast() { requests_->iniativeCancelRequestCast(); }
    void iniativeCancelRequestIfp() { requests_->iniativeCancelRequestIfp(); }
    void iniativeCancelFullScreen() { requests_->iniativeCancelFullScreen(); }
    void iniativeCancelRequestFileShare() { requests_->iniativeCancelRequestFileShare(); }
    // The invitation was accepted (or accepted at once) or refused.
    void confirmInviteCast() { requests_->confirmInviteCast(); }
    void cancelInviteCast() { requests_->cancelInviteCast(); }

    // ---- File sharing (SessionFileShare) -----------------------------------------------------------
    // The share server of this connection (TCP 56000), for the receiver only.
    void initHttpServer();
    // The file chooser, then the offer "Openfile" on a new main control socket.
    void shareFileItemsPack() override;
    // ReceiveFileWinOperator: {"replyShareFile": n} and {"shareFileStatus": n}.
    void buttonClickEvent(int64_t answer) override;
    void downloadStatChanged(int64_t status) override;
    FileShareServer* fileShareServer() const;
    const QString& fileShareCommand() const;

    // ---- State -------------------------------------------------------------------------------------
    CastPhase castPhase() const { return cast_->castPhase(); }
    // The attempt of the re-establishment under way (1 to 5), 0 when none is.
    int32_t recastAttempt() const { return cast_->recastAttempt(); }
    bool isCast() const override { return cast_->isCast(); }
    bool isCastStarting() const override { return cast_->isStarting(); }
    CastClient* castClient() const { return cast_->castClient(); }
    bool isSupportMasterControl() const { return isSupportMasterControl_; }
    bool isIniativeDisconnect() const { return isIniativeDisconnect_; }
    bool isInviteCast() const { return requests_->isInviteCast(); }
    uint32_t assertionID() const { return cast_->assertionID(); }
    const QString& defaultAudioId() const { return cast_->defaultAudioId(); }
    int64_t supportMirrorType() const;
    bool hasEnded() const { return ended_; }
    std::shared_ptr<MasterControlChannel> masterControlChannel() const;
    std::shared_ptr<DirectCastHeartbeat> directCastHeartbeat() const;

private:
    // MasterControlChannelDelegate.
    void masterControl_heartbeatReplied(int64_t multiScreen, CastState castState) override;
    void masterControl_waitingRoomLeft() override;
    void masterControl_previewForbidden() override;
    void masterControl_clientInfo(const QString& deviceName, int64_t supportMirrorType) override;
    void masterControl_disconnectClient() override;
    void masterControl_castRequestAnswered(CastRequestAnswer answer) override;
    void masterControl_inviteCast(const QString& text) override;
    void masterControl_cancelCastInvite() override;
    void masterControl_reportInfo(const QString& deviceName, int64_t rotation) override;
    void masterControl_requestShareFile(const QString& address, const QString& mime,
                                        const QString& name) override;
    void masterControl_reestablished() override;
    void masterControl_giveUp() override;

    // DirectCastHeartbeatDelegate.
    void directCastStartCast() override;
    void directCastStopCast() override;
    void directCastStartWithdrawn() override;
    void directCastOtherInput(const QByteArray& data, long tag) override;

    // The receiver reported its name: the record of this connection is renamed (and published,
    // as the views show it).
    void renameReceiver(const QString& name);
    void showDeviceName(const QString& name);

    ConnectedSessionUi& ui_;
    const Options options_;
    WeakDelegate<ConnectSucceedOperator> delegate_;
    DeviceRef receiver_;

    std::unique_ptr<CastLifecycle> cast_;
    std::unique_ptr<SessionRequests> requests_;
    std::unique_ptr<SessionFileShare> fileShare_;
    std::unique_ptr<SessionChannels> channels_;
    std::unique_ptr<SessionPreview> preview_;
    bool isIniativeDisconnect_ = true;
    bool isSupportMasterControl_ = false;
    int64_t isTouchable_ = 0;
    bool ended_ = false;  // the connection was handed back

    std::vector<NotificationCenter::Token> observers_;
};

}  // namespace kelvra
