#pragma once
// The connected session: the controller of everything that happens while the sender is connected
// to one receiver, and the connected view it shows while no cast runs.
//
// Receiver discovery makes a new controller for every connection, puts it into the main window as
// its content and becomes its ConnectSucceedOperator delegate. Making the controller loads the view
// and starts the connection's work: the labels, the master-control channel when the receiver takes
// part in master control, and (from other parts of the session) the direct-cast heartbeat, the link
// ping and the file-share server. The controller owns the connection until it hands back through
// ConnectSucceedOperator::disConnectOperator.
//
// Casts: the Cast button (or an accepted invitation) makes a new casting view; a cast is one
// CastClient (the RTSP session) made for the chosen receiver. While it runs the display is kept
// awake, the system sound goes to the virtual device "VoriReruv" and the main window shows the
// casting view. A cast that breaks (-6, -8) is re-established up to five times, each attempt shown
// in the reconnecting window; the re-establishment ends when the new cast answers its first
// heartbeat, when the user cancels, or after the fifth attempt.
//
// Everything here runs on the main thread.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "CastView/CastOperator.h"
#include "ConnectSucceedView/CastClient.h"
#include "ConnectSucceedView/ConnectSucceedOperator.h"
#include "ConnectSucceedView/DirectCastHeartbeat.h"
#include "ConnectSucceedView/MasterControlChannel.h"
#include "ConnectSucceedView/ReconnectingWindowController.h"
#include "Global/Device.h"
#include "Others/TextFieldExpand/ButtonExpandOperator.h"
#include "Platform/AsyncSocket.h"
#include "Platform/NotificationCenter.h"

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QSlider;

namespace Ui {
class ConnectSucceedViewController;
}

namespace kelvra {

class ButtonExpand;
class CastViewController;
class DisplaySleepAssertion;
class FlatButton;
class LinkQuality;
class QDCustomBtn;

class ConnectSucceedViewController : public QWidget,
                                     public CastOperator,
                                     public ButtonExpandOperator,
                                     public ReconnectingWindowOperator,
                                     public MasterControlChannelDelegate,
                                     public DirectCastHeartbeatDelegate {
    Q_OBJECT
public:
    // Attempts of one re-establishment of a cast.
    static constexpr int32_t kRecastAttempts = 5;

    // Values tests change; the application keeps the defaults.
    struct Options {
        MasterControlTiming masterControl;
        QString displaySleepBus;  // the bus of the display-sleep assertion; empty: the session bus
        int showMainWindowDelayMs = 500;  // after a cast that broke (-1)
    };
    static void setOptionsForTesting(const Options& options);
    static Options options();

    explicit ConnectSucceedViewController(QWidget* parent = nullptr);
    ~ConnectSucceedViewController() override;

    void setConnectSucceedDelegate(ConnectSucceedOperator* delegate) { delegate_.reset(delegate); }
    ConnectSucceedOperator* connectSucceedDelegate() const { return delegate_.get(); }

    // ---- Start of a connection ----------------------------------------------------------------------
    void viewDidLoad();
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

    // ---- Casts ----------------------------------------------------------------------------------------
    void startCastOperator(int64_t value);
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
    void mirrorMonitorCallback(int32_t status);
    void recastPack();
    void recastOperator();
    void recastSuccessPack();
    void recastCancelPack();
    void creatReconnectingWindow(int64_t attempt);
    bool screenRecordingJudgePack();
    bool canRecordScreen();
    void showScreenRecordingPrompt();
    void creatGetPermissionWindow(const QString& title, const QString& text,
                                  const QString& identifier);
    void changeAspectAtCasting();
    void connectSucced_disconnect();
    void stopBeforeAppWillExit();
    void packShowMainWindow();
    void receiveSleepNote(const Notification& note);
    void receiveWakeNote(const Notification& note);

    // CastOperator.
    void cast_disConnectOperator() override;
    void cast_pauseCastOperator() override;
    void cast_stopCastOperator() override;
    void cast_fullScreenOperator() override;
    void cast_fileShareOperator() override;

    // ReconnectingWindowOperator.
    void reconnecting_cancelButtonClick() override;

    // ---- Notices, requests and the waiting room -------------------------------------------------------
    void creatWarnWindow(const QString& text, const QString& buttonTitle,
                         const QString& identifier);
    bool warnWindowVisible() const;
    void closeWarnWindow();
    void closeRequestWindow();
    void fileShareButtonClickPack();
    void enterWaitingRoomStatePack();
    void exitWaitingRoomStatePack(int64_t value);
    void updateWaitingRoomRelateUI(bool waiting);

    // ---- The connected view ----------------------------------------------------------------------------
    void connectSucceed_initViewLabel();
    void updateCastSourceUIPosPack();
    void showCastSourceChoseMenuPack();

    // ButtonExpandOperator: only this view's own settings button does something.
    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override;

    // Outlets.
    QFrame* connectSucceed_boxView() const;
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
    QMenu* connectSucceed_castSourceMenu() const { return castSourceMenu_; }
    QAction* connectSucceed_castFromMainScreen() const { return castFromMainScreen_; }
    QAction* connectSucceed_castFromExpandScreen() const { return castFromExpandScreen_; }
    QAction* connectSucceed_castFromAppWindow() const { return castFromAppWindow_; }

    // State (tests and the other parts of the session).
    CastViewController* castViewController() const;
    CastClient* castClient() const { return mRtspClient_.get(); }
    bool isCast() const { return isCast_; }
    bool isSupportMasterControl() const { return isSupportMasterControl_; }
    bool isIniativeDisconnect() const { return isIniativeDisconnect_; }
    bool isInviteCast() const { return isInviteCast_; }
    uint32_t assertionID() const { return assertionID_; }
    const QString& defaultAudioId() const { return defaultAudioId_; }
    int64_t supportMirrorType() const;
    std::shared_ptr<MasterControlChannel> masterControlChannel() const { return masterControl_; }
    std::shared_ptr<DirectCastHeartbeat> directCastHeartbeat() const { return directCast_; }
    // The process-wide count of attempts of the re-establishment under way.
    static int32_t recastCounter();

public slots:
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
    // MasterControlChannelDelegate.
    void masterControl_heartbeatReplied(int64_t multiScreen, int64_t castState) override;
    void masterControl_waitingRoomLeft() override;
    void masterControl_previewForbidden() override;
    void masterControl_clientInfo(const QString& deviceName, int64_t supportMirrorType) override;
    void masterControl_disconnectClient() override;
    void masterControl_castRequestAnswered(int64_t value) override;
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

    void stopSteps();
    void showContent(QWidget* view);
    void newCastViewController();
    void showDeviceName(const QString& name);

    Ui::ConnectSucceedViewController* ui_;
    WeakDelegate<ConnectSucceedOperator> delegate_;

    QPointer<CastViewController> castViewController_;
    std::shared_ptr<CastClient> mRtspClient_;
    QString defaultAudioId_;  // the sound output's sink name before the cast
    bool isCast_ = false;
    bool isCancelCast_ = false, isCancelFullScreen_ = false, isCancelIfp_ = false,
         isCancelShareFile_ = false;
    bool isIniativeDisconnect_ = true;
    bool isInviteCast_ = false;
    bool isCancelRecast_ = false;
    uint32_t assertionID_ = 0;
    std::unique_ptr<DisplaySleepAssertion> assertion_;
    std::shared_ptr<MasterControlChannel> masterControl_;
    std::shared_ptr<DirectCastHeartbeat> directCast_;
    std::shared_ptr<LinkQuality> linkQuality_;
    bool isSupportMasterControl_ = false;
    int64_t isTouchable_ = 0;
    bool isRsFirstTime_ = false;
    bool ended_ = false;  // the connection was handed back

    QMenu* castSourceMenu_ = nullptr;
    QAction* castFromMainScreen_ = nullptr;
    QAction* castFromExpandScreen_ = nullptr;
    QAction* castFromAppWindow_ = nullptr;

    std::vector<NotificationCenter::Token> observers_;
};

}  // namespace kelvra
