#pragma once
// The connected session without its views: everything that happens while the sender is connected
// to one receiver.
//
// Receiver discovery makes a new connected view for every connection, and the view makes one
// session and starts it. The start opens the connection's channels: the master-control channel
// when the receiver takes part in master control, the direct-cast heartbeat unless the receiver is
// a Windows receiver or a Zopi box, and the link-quality ping. The session owns the connection
// until it hands back through ConnectSucceedOperator::disConnectOperator.
//
// Casts: a cast is one CastClient (the RTSP session) made for the chosen receiver. While it runs
// the display is kept awake and the system sound goes to the virtual device "VoriReruv"; every way
// out of a cast gives both back. A cast that breaks (its connect or its heartbeat timed out) is
// re-established up to five times, each attempt shown in the reconnecting window; the
// re-establishment ends when the new cast answers its first heartbeat, when the user cancels, or
// after the fifth attempt. The whole lifecycle is one CastPhase; KelvraGlobal's casting and
// recasting flags publish it to the rest of the program.
//
// Everything the session shows goes through ConnectedSessionUi. Everything here runs on the main
// thread; the channels hand their events to the main queue before they reach the session.
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

#include "ConnectSucceedView/CastClient.h"
#include "ConnectSucceedView/ConnectSucceedOperator.h"
#include "ConnectSucceedView/DirectCastHeartbeat.h"
#include "ConnectSucceedView/MasterControlChannel.h"
#include "ConnectSucceedView/MasterControlGate.h"
#include "FileTransfer/FileShareServer.h"
#include "FileTransfer/ReceiveFileWinOperator.h"
#include "Global/Device.h"
#include "Platform/NotificationCenter.h"

class QTimer;

namespace kelvra {

class ConnectedSessionUi;
class DisplaySleepAssertion;
class ScreenShare;
class LinkQuality;

// Where the cast of a connection stands.
enum class CastPhase {
    Idle,            // no cast: the connected view shows
    Casting,         // a cast runs: display awake, sound on "VoriReruv", the casting view shows
    Reestablishing,  // a broken cast is being replaced: attempt 1 to 5, the reconnecting window
};

// Values tests change; the application keeps the defaults.
struct ConnectedSessionOptions {
    MasterControlTiming masterControl;
    QString displaySleepBus;  // the bus of the display-sleep assertion; empty: the session bus
    QString screenCastBus;    // the bus of the screen-cast portal (Wayland); empty: the session bus
    int showMainWindowDelayMs = 500;      // after a cast that broke (-1)
    CastClientFactory castClientFactory;  // empty: castClientFactory()
    int requestTimeoutMs = 11000;         // a request's answer limit
    int invitationTimeoutMs = 11000;      // an invitation's answer limit
    FileShareServer::Config fileShare = FileShareServer::defaultConfig();
};

class ConnectedSession : public QObject,
                         public MasterControlChannelDelegate,
                         public DirectCastHeartbeatDelegate,
                         public ReceiveFileWinOperator {
    Q_OBJECT
public:
    // Attempts of one re-establishment of a cast.
    static constexpr int32_t kRecastAttempts = 5;

    using Options = ConnectedSessionOptions;

    explicit ConnectedSession(ConnectedSessionUi& ui, Options options = {},
                              QObject* parent = nullptr);
    ~ConnectedSession() override;

    void setConnectSucceedDelegate(ConnectSucceedOperator* delegate) { delegate_.reset(delegate); }
    ConnectSucceedOperator* connectSucceedDelegate() const { return delegate_.get(); }

    // ---- Start of a connection -------------------------------------------------------------------
    // Starts the connection's work for the chosen receiver (once the views are set up).
    void start();
    void connectSucceed_initValue();
    void connectSucceed_initListen();
    void startMasterControlRelated();
    void sendClientInformation();
    void MasterConStopTimer();
    // Replaces the main control socket (port 8121) to `ip`.
    void adjustSockConfig(const QString& ip);
    void judgeIfpReconnect();
    void packReplyInfoToReceiver();
    // Starts the link-quality ping for the chosen receiver; runs on the ping queue.
    void pingTV();

    // ---- The buttons of the views ----------------------------------------------------------------
    // Cast: refused while a notice shows or without the screen-recording permission; otherwise a new
    // casting view, and the cast starts or is asked for as the receiver's cast mode says.
    void castButtonClicked();
    // Host preview: opened or asked for as the receiver's mirror mode says.
    void previewButtonClicked();
    void fileShareButtonClickPack();
    // Disconnect in the connected view: no invitation, no open request or notice, then the end.
    void disconnectButtonClicked();

    // ---- Casts -----------------------------------------------------------------------------------
    // Starts a cast when none runs, stops the one that runs otherwise (the Cast button's toggle).
    void startCastOperator(int64_t value);
    // What an accepted invitation and a granted cast request do: a cast starts when none runs;
    // one that runs goes on.
    void startCastUnlessCasting();
    void startMirror(const DeviceRef& device);
    bool isMirroring() const;
    void keepScreenOn();
    void stopWakeTimer();
    void mute_on();
    void mute_off();
    void pauseResumeCast();
    void pauseCast();
    void startFullScreenOperator();
    void stopFullScreenOperator();
    void startIfpOperator();
    // A new rotation of the receiver while a preview is open: the preview window of the other
    // orientation closes, and 0.5 s later the matching one opens (changeToPreview).
    void serverRotationChangedOperatePack(int64_t rotation);
    // Opens the preview window of that orientation when there is none, or brings it to the front
    // when it is hidden.
    void changeToPreview(bool portrait);
    void mirrorMonitorCallback(CastEvent event);
    void recastPack();
    void recastOperator();
    void recastSuccessPack();
    void recastCancelPack();
    bool screenRecordingJudgePack();
    // The screen can be cast here: an X11 session, or a Wayland session whose desktop has a
    // screen-cast portal (which asks the user when the cast starts).
    bool canRecordScreen();
    // The permission window, saying why the screen of this session cannot be cast (by default:
    // no way to record it).
    void showScreenRecordingPrompt(int obstacle = 0);
    // The receiver's input cannot be injected here: the permission window says so.
    void showRemoteControlPermissionPrompt();
    void changeAspectAtCasting();
    void connectSucced_disconnect();
    void stopBeforeAppWillExit();
    void packShowMainWindow();
    void receiveSleepNote(const Notification& note);
    void receiveWakeNote(const Notification& note);

    // What the casting view asks (CastOperator) and the reconnecting window's cancel button.
    void cast_disConnectOperator();
    void cast_pauseCastOperator();
    void cast_stopCastOperator();
    void cast_fullScreenOperator();
    void cast_fileShareOperator();
    void reconnecting_cancelButtonClick();

    // ---- Requests and the waiting room -------------------------------------------------------------
    void enterWaitingRoomStatePack();
    void exitWaitingRoomStatePack(int64_t value);
    void updateWaitingRoomRelateUI(bool waiting);
    // A cast, preview or file-share request: "requestCast", the notice with its cancel button and
    // the answer limit. A full-screen request shows its notice before it asks.
    void requestPack(gate::Request request);
    // The answer limits of a request and of an invitation, and what they do when they run out.
    void closeInteractionTipWindow();
    void closeRequestInteractionTipWindow();
    void stopInteractionTipWindowTimer();
    void stopRequestInteractionTipWindowTimer();
    bool requestTimerRunning() const;
    bool invitationTimerRunning() const;
    // The user withdrew the pending request of that kind (its notice's cancel button).
    void iniativeCancelRequestCast();
    void iniativeCancelRequestIfp();
    void iniativeCancelFullScreen();
    void iniativeCancelRequestFileShare();
    // The invitation was accepted (or accepted at once) or refused.
    void confirmInviteCast();
    void cancelInviteCast();

    // ---- File sharing ------------------------------------------------------------------------------
    // The share server of this connection (TCP 56000), for the chosen receiver only.
    void initHttpServer();
    // The file chooser, then the offer "Openfile" on a new main control socket.
    void shareFileItemsPack();
    // ReceiveFileWinOperator: {"replyShareFile": n} and {"shareFileStatus": n}.
    void buttonClickEvent(int64_t answer) override;
    void downloadStatChanged(int64_t status) override;
    FileShareServer* fileShareServer() const { return fileShareServer_.get(); }
    const QString& fileShareCommand() const { return fileShareCommand_; }

    // ---- State -------------------------------------------------------------------------------------
    CastPhase castPhase() const { return phase_; }
    // The attempt of the re-establishment under way (1 to 5), 0 when none is.
    int32_t recastAttempt() const { return recastAttempt_; }
    bool isCast() const { return phase_ != CastPhase::Idle; }
    CastClient* castClient() const { return mRtspClient_.get(); }
    bool isSupportMasterControl() const { return isSupportMasterControl_; }
    bool isIniativeDisconnect() const { return isIniativeDisconnect_; }
    bool isInviteCast() const { return isInviteCast_; }
    uint32_t assertionID() const { return assertionID_; }
    const QString& defaultAudioId() const { return defaultAudioId_; }
    int64_t supportMirrorType() const;
    bool hasEnded() const { return ended_; }
    std::shared_ptr<MasterControlChannel> masterControlChannel() const { return masterControl_; }
    std::shared_ptr<DirectCastHeartbeat> directCastHeartbeat() const { return directCast_; }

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
    void directCastOtherInput(const QByteArray& data, long tag) override;

    // Offers `file` to the receiver ("Openfile") and serves it from now on.
    void offerFile(const QString& file);
    // The timer stops, the request's cancel flag is set and the receiver is told.
    void withdrawRequest(bool& cancelFlag);
    // What a granted request does, by the identifier the notice still holds.
    void carryOutGrantedRequest();
    void startRequestInteractionTipWindowTimer();
    // The invitation's window closes with its plain titles back, when it shows an invitation.
    bool closeInvitationWindow();

    // The one place the cast's phase changes; publishes the recasting flag.
    void setPhase(CastPhase phase, int32_t attempt = 0);
    // Stops the cast, gives the sound output and the display back and clears the casting flag.
    void stopSteps();
    // Drops the cast once the current call is over (it may be the caller).
    void dropCastClient();
    // A cast that cannot read the screen (or could not be granted it) ends, or does not start: the
    // receiver gets no picture, and the permission window says why.
    void screenNotCastable(int obstacle);
    void showDeviceName(const QString& name);
    // The request window closes and the notice of `textKey` shows, with the confirm button carrying
    // `identifier`.
    void replaceRequestByNotice(const char* textKey, const QString& identifier);

    ConnectedSessionUi& ui_;
    const Options options_;
    WeakDelegate<ConnectSucceedOperator> delegate_;

    std::shared_ptr<CastClient> mRtspClient_;
    CastPhase phase_ = CastPhase::Idle;
    int32_t recastAttempt_ = 0;
    QString defaultAudioId_;  // the sound output's sink name before the cast
    bool isCancelCast_ = false, isCancelFullScreen_ = false, isCancelIfp_ = false,
         isCancelShareFile_ = false;
    bool isIniativeDisconnect_ = true;
    bool isInviteCast_ = false;
    uint32_t assertionID_ = 0;
    std::unique_ptr<DisplaySleepAssertion> assertion_;
    std::unique_ptr<ScreenShare> screenShare_;
    std::shared_ptr<MasterControlChannel> masterControl_;
    std::shared_ptr<DirectCastHeartbeat> directCast_;
    std::shared_ptr<LinkQuality> linkQuality_;
    bool isSupportMasterControl_ = false;
    int64_t isTouchable_ = 0;
    bool isRsFirstTime_ = false;
    bool ended_ = false;  // the connection was handed back

    QTimer* interactionTipWindowTimer_ = nullptr;         // a request's answer limit
    QTimer* requestInteractionTipWindowTimer_ = nullptr;  // an invitation's answer limit
    // File sharing.
    QStringList fileTypes_;
    QHash<QString, QString> allMimeTypes_;
    std::unique_ptr<FileShareServer> fileShareServer_;
    QString fileShareCommand_;

    std::vector<NotificationCenter::Token> observers_;
};

}  // namespace kelvra
