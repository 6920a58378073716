#include "ConnectSucceedView/ConnectSucceedViewController.h"

#include <QAction>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QSlider>
#include <QTimer>

#include <atomic>
#include <mutex>

#include "Audio/CastSoundOutput.h"
#include "CastView/CastViewController.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "ConnectSucceedView/LinkQuality.h"
#include "ConnectSucceedView/SessionTestHook.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "ConnectSucceedView/ConnectedViewParts.h"
#include "Others/FlatButton.h"
#include "Others/QDCustomBtn.h"
#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Others/UnflippedFrame.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/PowerAssertion.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Platform/SleepWatcher.h"
#include "ShowDevicesView/MainWindowContent.h"
#include "ShowDevicesView/WindowLevel.h"
#include "ui_ConnectSucceedViewController.h"
#include "SettingsMenu/SettingsMenu.h"

namespace kelvra {

namespace {

// Shared by every connection of the run: the attempts of the re-establishment under way.
std::atomic<int32_t> gRecastCounter{0};

std::mutex gOptionsMutex;
ConnectSucceedViewController::Options gOptions;

QWidget* mainWindow() { return KelvraGlobal::getOnlyWindow(); }

void miniaturizeMainWindow() {
    if (QWidget* w = mainWindow()) w->showMinimized();
}

// Brings the main window to the front and makes it the key window.
void frontAndKeyMainWindow() {
    QWidget* w = mainWindow();
    if (!w) return;
    if (w->isMinimized())
        w->showNormal();
    else
        w->show();
    w->raise();
    w->activateWindow();
}

}  // namespace

void ConnectSucceedViewController::setOptionsForTesting(const Options& options) {
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    gOptions = options;
}

ConnectSucceedViewController::Options ConnectSucceedViewController::options() {
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    return gOptions;
}

int32_t ConnectSucceedViewController::recastCounter() { return gRecastCounter.load(); }

ConnectSucceedViewController::ConnectSucceedViewController(QWidget* parent)
    : QWidget(parent), ui_(new Ui::ConnectSucceedViewController) {
    ui_->setupUi(this);
    wireImageButton(ui_->connectSucceed_castSourceButton, this,
                    "connectSucceed_castSourceButtonClickAction");
    wireImageButton(ui_->connectSucceed_castSourceImgButton, this,
                    "connectSucceed_castSourceImgButtonClickAction");
    wireImageButton(ui_->connectSucceed_fileShareButton, this,
                    "connectSucceed_fileShareButtonClickAction");
    wireImageButton(ui_->connectSucceed_disconnectButton, this,
                    "connectSucceed_disconnectButtonClickAction");
    wireImageButton(ui_->connectSucceed_fullScreenButton, this,
                    "connectSucceed_fullScreenButtonClickAction");
    wireImageButton(ui_->connectSucceed_masterControlButton, this,
                    "connectSucceed_masterControlButtonClickAction");
    wireImageButton(ui_->connectSucceed_volumeAdjustButton, this,
                    "connectSucceed_volumeAdjustButtonClickAction");
    connect(ui_->connectSucceed_castButton, &QAbstractButton::clicked, this,
            [this] { connectSucceed_castButtonClickAction(ui_->connectSucceed_castButton); });
    connect(ui_->connectSucceed_ifpButton, &QAbstractButton::clicked, this,
            [this] { connectSucceed_ifpButtonClickAction(ui_->connectSucceed_ifpButton); });

    // The cast-source menu and its three entries.
    castSourceMenu_ = new QMenu(this);
    castFromMainScreen_ = castSourceMenu_->addAction(QString());
    castFromExpandScreen_ = castSourceMenu_->addAction(QString());
    castFromAppWindow_ = castSourceMenu_->addAction(QString());
    for (QAction* a : {castFromMainScreen_, castFromExpandScreen_, castFromAppWindow_})
        a->setCheckable(true);
    // The extended screen needs the virtual display, which this build does not have yet.
    castFromExpandScreen_->setEnabled(false);
    connect(castFromMainScreen_, &QAction::triggered, this,
            [this] { connectSucceed_castFromMainScreenItemClickAction(); });
    connect(castFromExpandScreen_, &QAction::triggered, this,
            [this] { connectSucceed_castFromExpandScreenItemClickAction(); });
    connect(castFromAppWindow_, &QAction::triggered, this,
            [this] { connectSucceed_castFromAppWindowItemClickAction(); });

    viewDidLoad();
}

ConnectSucceedViewController::~ConnectSucceedViewController() {
    observers_.clear();
    if (directCast_) directCast_->stop();
    if (linkQuality_) linkQuality_->stopPing();
    if (masterControl_) {
        masterControl_->setDelegate(nullptr);
        masterControl_->MasterConStopTimer();
    }
    if (mRtspClient_) mRtspClient_->setMonitorCallback({});
    delete castViewController_.data();
    delete ui_;
}

// ---- Outlets ------------------------------------------------------------------------------------------

QFrame* ConnectSucceedViewController::connectSucceed_boxView() const {
    return ui_->connectSucceed_boxView;
}
QLabel* ConnectSucceedViewController::connectSucceed_connectToLable() const {
    return ui_->connectSucceed_connectToLable;
}
QLabel* ConnectSucceedViewController::connectSucceed_connectDeviceName() const {
    return ui_->connectSucceed_connectDeviceName;
}
QLabel* ConnectSucceedViewController::connectSucceed_connectDeviceIp() const {
    return ui_->connectSucceed_connectDeviceIp;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_fullScreenButton() const {
    return ui_->connectSucceed_fullScreenButton;
}
QLabel* ConnectSucceedViewController::connectSucceed_fullScreenLabel() const {
    return ui_->connectSucceed_fullScreenLabel;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_disconnectButton() const {
    return ui_->connectSucceed_disconnectButton;
}
QLabel* ConnectSucceedViewController::connectSucceed_disconnectLabel() const {
    return ui_->connectSucceed_disconnectLabel;
}
QLabel* ConnectSucceedViewController::connectSucceed_signalImage() const {
    return ui_->connectSucceed_signalImage;
}
QLabel* ConnectSucceedViewController::connectSucceed_imageView() const {
    return ui_->connectSucceed_imageView;
}
QLabel* ConnectSucceedViewController::connectSucceed_imageViewLabel() const {
    return ui_->connectSucceed_imageViewLabel;
}
FlatButton* ConnectSucceedViewController::connectSucceed_castButton() const {
    return ui_->connectSucceed_castButton;
}
FlatButton* ConnectSucceedViewController::connectSucceed_ifpButton() const {
    return ui_->connectSucceed_ifpButton;
}
QLabel* ConnectSucceedViewController::connectSucceed_castSourceLabel() const {
    return ui_->connectSucceed_castSourceLabel;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_castSourceButton() const {
    return ui_->connectSucceed_castSourceButton;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_castSourceImgButton() const {
    return ui_->connectSucceed_castSourceImgButton;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_masterControlButton() const {
    return ui_->connectSucceed_masterControlButton;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_fileShareButton() const {
    return ui_->connectSucceed_fileShareButton;
}
QDCustomBtn* ConnectSucceedViewController::connectSucceed_volumeAdjustButton() const {
    return ui_->connectSucceed_volumeAdjustButton;
}
QLabel* ConnectSucceedViewController::connectSucceed_volumeBackGroundImage() const {
    return ui_->connectSucceed_volumeBackGroundImage;
}
QSlider* ConnectSucceedViewController::connectSucceed_volumeAdjustSlider() const {
    return ui_->connectSucceed_volumeAdjustSlider;
}
ButtonExpand* ConnectSucceedViewController::connectSucceed_setButton() const {
    return ui_->connectSucceed_setButton;
}

CastViewController* ConnectSucceedViewController::castViewController() const {
    return castViewController_;
}

int64_t ConnectSucceedViewController::supportMirrorType() const {
    return masterControl_ ? masterControl_->supportMirrorType() : 0;
}

// ---- Start of a connection ------------------------------------------------------------------------------

void ConnectSucceedViewController::viewDidLoad() {
    // 1. The view.
    connectSucceed_initViewLabel();
    // 2-3. Values and observers.
    connectSucceed_initValue();
    connectSucceed_initListen();
    // 4. Master control.
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    isSupportMasterControl_ =
        device && KelvraGlobal::isSupportMasterCon(device->mServer_features());
    KelvraGlobal::setIsSupportMasterCon(isSupportMasterControl_);
    // 5. The master-control channel.
    if (isSupportMasterControl_) {
        masterControl_ = MasterControlChannel::create(device->mHostIp(), options().masterControl);
        masterControl_->setDelegate(this);
        masterControl_->start();
        KCONSOLE("this server support masterControl!");
    }
    // 6. The direct-cast heartbeat, unless the receiver is a Windows receiver or a Zopi box.
    if (device && !KelvraGlobal::getIsWindowReceiver() && KelvraGlobal::getZopiAtvVersion() == 0) {
        directCast_ = DirectCastHeartbeat::create(device->mHostIp(), this);
        directCast_->start();
    }
    // 7. The link-quality ping, on the ping queue.
    QPointer<ConnectSucceedViewController> self(this);
    linkQuality_ = LinkQuality::create([self](const QString& imageName) {
        if (!self) return;
        const QPixmap image = namedImage(imageName);
        self->ui_->connectSucceed_signalImage->setPixmap(image);
        if (self->castViewController_)
            self->castViewController_->cast_signalImage()->setPixmap(image);
    });
    if (const std::shared_ptr<SerialQueue> queue = KelvraGlobal::getPingQueue()) {
        queue->async([self, quality = linkQuality_] {
            // pingTV, for as long as the controller exists.
            quality->pingTV();
        });
    }
    // 8. Stand-in until file sharing exists: the file-share HTTP server starts here.
    // 9. Out of any waiting room; the window comes to the front.
    KelvraGlobal::setIsWaitingRoomState(false);
    frontAndKeyMainWindow();
    sessionhook::sessionStarted(
        this, [this] { connectSucceed_castButtonClickAction(ui_->connectSucceed_castButton); });
}

void ConnectSucceedViewController::connectSucceed_initValue() {
    isSupportMasterControl_ = false;
    isCast_ = false;
    isCancelCast_ = isInviteCast_ = isCancelIfp_ = isCancelShareFile_ = isCancelFullScreen_ = false;
    isTouchable_ = 0;
    isCancelRecast_ = false;
    isIniativeDisconnect_ = true;
    isRsFirstTime_ =
        Settings::standard().objectForKey(defaults_key::rsAskFirstTime).toLongLong() == 1;
    // Stand-in until file sharing exists: the shared receive-file window is fetched here and this
    // controller becomes its delegate.
}

void ConnectSucceedViewController::connectSucceed_initListen() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    auto on = [&](const char* name, std::function<void()> handler) {
        observers_.push_back(center.observe(
            QString::fromLatin1(name), [h = std::move(handler)](const Notification&) { h(); }));
    };
    // Stand-ins until requests and invitations exist: "iniativeCancelRequestCast",
    // "iniativeCancelFullScreen", "iniativeCancelRequestIfp", "iniativeCancelRequestFileShare",
    // "confirmInviteCast" and "cancelInviteCast" are observed here.
    on("ifpWindowWillClose", [] {
        // Stand-in until the preview windows exist: both preview-window references are dropped here.
    });
    on("sendClientInformation", [this] { sendClientInformation(); });
    on("changeAspectAtCasting", [this] { changeAspectAtCasting(); });
    on("stopBeforeAppWillExit", [this] { stopBeforeAppWillExit(); });
    SleepWatcher::ensureStarted();
    observers_.push_back(workspaceNotificationCenter().observe(
        kWorkspaceWillSleepNotification, [this](const Notification& n) { receiveSleepNote(n); }));
    observers_.push_back(workspaceNotificationCenter().observe(
        kWorkspaceDidWakeNotification, [this](const Notification& n) { receiveWakeNote(n); }));
}

void ConnectSucceedViewController::startMasterControlRelated() {
    if (masterControl_) masterControl_->startMasterControlRelated();
}

void ConnectSucceedViewController::sendClientInformation() {
    if (masterControl_) masterControl_->sendClientInformation();
}

void ConnectSucceedViewController::MasterConStopTimer() {
    if (masterControl_) masterControl_->MasterConStopTimer();
}

void ConnectSucceedViewController::adjustSockConfig(const QString& ip) {
    // The main control socket's replies go to the same reader as the master-control lines.
    KelvraGlobal::CreateSocket(ip, KelvraGlobal::controlPorts().mainControl, masterControl_);
}

void ConnectSucceedViewController::judgeIfpReconnect() {
    if (!KelvraGlobal::getIsHostPreview()) return;
    // Stand-in until the preview windows exist: the preview window of the receiver's rotation comes
    // to the front here, and a version 2 preview whose control socket was lost asks the receiver to
    // mirror again.
}

void ConnectSucceedViewController::pingTV() {
    if (linkQuality_) linkQuality_->pingTV();
}

void ConnectSucceedViewController::packReplyInfoToReceiver() {
    MasterControlChannel::send(MasterControlMessage::replyInfo());
}

void ConnectSucceedViewController::receiveWakeNote(const Notification& note) {
    KLOG_INFO("receiveWakeNote: {}", note.name.toStdString());
}

void ConnectSucceedViewController::receiveSleepNote(const Notification& note) {
    KLOG_INFO("receiveSleepNote: {}", note.name.toStdString());
    cast_stopCastOperator();
}

// ---- Master-control events (main thread) ----------------------------------------------------------------

void ConnectSucceedViewController::masterControl_heartbeatReplied(int64_t multiScreen,
                                                                  int64_t castState) {
    CastViewController* cast = castViewController_;
    if (!cast) return;
    if (KelvraGlobal::getIsCasting()) {
        const bool hide = multiScreen == 1;
        cast->cast_fullScreenButton()->setVisible(!hide);
        cast->cast_fullScreenLabel()->setVisible(!hide);
    }
    cast->updateFullScreenControl(castState);
}

void ConnectSucceedViewController::masterControl_waitingRoomLeft() { showContent(this); }

void ConnectSucceedViewController::masterControl_previewForbidden() {
    // Stand-in until the preview windows exist: both preview windows close here.
    closeRequestWindow();
    creatWarnWindow(KLocalized("Master_Forbid"), KLocalized("ConfirmButton"),
                    QStringLiteral("cast_isIfp_forbid"));
}

void ConnectSucceedViewController::masterControl_clientInfo(const QString& deviceName,
                                                            int64_t supportMirrorType) {
    KelvraGlobal::setChoseDeviceName(deviceName);
    showDeviceName(deviceName);
    if (supportMirrorType != 0) {
        ui_->connectSucceed_ifpButton->show();
        setUnflippedFrame(ui_->connectSucceed_castButton, 198, 167, 160, 50);
    } else {
        ui_->connectSucceed_ifpButton->hide();
        setUnflippedFrame(ui_->connectSucceed_castButton, 350, 167, 160, 50);
    }
    updateCastSourceUIPosPack();
}

void ConnectSucceedViewController::masterControl_disconnectClient() {
    // The receiver ended the connection: it is not told "disconnect" in answer.
    isIniativeDisconnect_ = false;
    cast_disConnectOperator();
}

void ConnectSucceedViewController::masterControl_castRequestAnswered(int64_t value) {
    // Stand-in until requests exist: the 11 s request timer stops here.
    isCancelCast_ = isCancelIfp_ = isCancelFullScreen_ = isCancelShareFile_ = false;
    if (value == 2) {
        closeRequestWindow();
        creatWarnWindow(KLocalized("Master_Timeout"), KLocalized("ConfirmButton"),
                        QStringLiteral("cast_timeout"));
    } else if (value == 1) {
        // Stand-in until requests exist: the granted request is carried out here.
    } else if (value == 0) {
        closeRequestWindow();
        creatWarnWindow(KLocalized("Master_Reject"), KLocalized("ConfirmButton"),
                        QStringLiteral("cast_rejected"));
    }
}

void ConnectSucceedViewController::masterControl_inviteCast(const QString& text) {
    // Stand-in until invitations exist: the invitation (`text`) is accepted or shown here.
    KLOG_INFO("invitation: {}", text.toStdString());
}

void ConnectSucceedViewController::masterControl_cancelCastInvite() {
    // Stand-in until invitations exist: the open invitation window is withdrawn here.
}

void ConnectSucceedViewController::masterControl_reportInfo(const QString& deviceName,
                                                            int64_t rotation) {
    KelvraGlobal::setChoseDeviceName(deviceName);
    showDeviceName(deviceName);
    // Stand-in until the preview windows exist: the open preview is matched to `rotation` here.
    (void)rotation;
}

void ConnectSucceedViewController::masterControl_requestShareFile(const QString& address,
                                                                  const QString& mime,
                                                                  const QString& name) {
    // Stand-in until file sharing exists: the receive-file window shows the offered file here.
    (void)address, (void)mime, (void)name;
}

void ConnectSucceedViewController::masterControl_reestablished() {
    judgeIfpReconnect();
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    if (device && !KelvraGlobal::isControlSocketConnected(device->mHostIp()))
        adjustSockConfig(device->mHostIp());
}

void ConnectSucceedViewController::masterControl_giveUp() { cast_disConnectOperator(); }

// ---- Direct-cast heartbeat -----------------------------------------------------------------------------------

void ConnectSucceedViewController::directCastStartCast() {
    KCONSOLE("recv start command from receiver");
    if (isMirroring()) return;
    // As the toggle starts one: no cast-mode gating and no screen-recording check.
    newCastViewController();
    startCastOperator(1);
}

void ConnectSucceedViewController::directCastStopCast() {
    KCONSOLE("recv stop command from receiver");
    if (isMirroring()) startCastOperator(1);
}

void ConnectSucceedViewController::directCastOtherInput(const QByteArray& data, long) {
    // The first reply of each direct-cast socket is read as master-control input.
    if (const std::shared_ptr<MasterControlChannel> channel = masterControl_)
        channel->readDirectCastInput(data);
}

void ConnectSucceedViewController::showDeviceName(const QString& name) {
    ui_->connectSucceed_connectDeviceName->setText(name);
    if (castViewController_) castViewController_->setDeviceName(name);
}

// ---- Main window -----------------------------------------------------------------------------------------

void ConnectSucceedViewController::showContent(QWidget* view) {
    if (!view || mainContentView() == view) return;
    setMainContentView(view);
    sessionhook::reportView(view == this ? "connected" : "casting");
}

void ConnectSucceedViewController::packShowMainWindow() { frontAndKeyMainWindow(); }

void ConnectSucceedViewController::newCastViewController() {
    if (castViewController_) {
        CastViewController* old = castViewController_;
        if (mainContentView() == old) setMainContentView(this);
        old->deleteLater();
    }
    castViewController_ = new CastViewController();
    castViewController_->setCastDelegate(this);
}

// ---- Casts -------------------------------------------------------------------------------------------------

void ConnectSucceedViewController::stopSteps() {
    isCast_ = false;
    if (mRtspClient_) mRtspClient_->stopMirror();
    mute_off();
    stopWakeTimer();
    KelvraGlobal::setIsCasting(false);
}

bool ConnectSucceedViewController::isMirroring() const {
    return mRtspClient_ && mRtspClient_->isBusy();
}

void ConnectSucceedViewController::startCastOperator(int64_t) {
    if (isMirroring()) {
        stopSteps();
        isInviteCast_ = false;
        showContent(this);
        KelvraGlobal::setIsPauseCast(false);
        return;
    }
    startMirror(KelvraGlobal::getChoseDevice());
}

void ConnectSucceedViewController::startMirror(const DeviceRef& device) {
    // 1. The cast and its monitor callback.
    mRtspClient_ = castClientFactory()(device);
    if (!mRtspClient_) {
        KLOG_ERROR("the cast could not be made");
        return;
    }
    CastClient* client = mRtspClient_.get();
    QPointer<ConnectSucceedViewController> self(this);
    mRtspClient_->setMonitorCallback([self, client](int32_t status) {
        // A cast that was dropped has nothing more to say.
        if (self && self->mRtspClient_.get() == client) self->mirrorMonitorCallback(status);
    });
    // 2. The display stays awake.
    keepScreenOn();
    // 3. Connect.
    mRtspClient_->startMrror();
    // 4. The sound goes to the virtual device.
    mute_on();
    // 5. Out of the way, unless a re-establishment keeps the window shown.
    if (!KelvraGlobal::getIsRecasting()) miniaturizeMainWindow();
    // 6. The casting view.
    isCast_ = true;
    KelvraGlobal::setIsCasting(true);
    if (!castViewController_) newCastViewController();
    showContent(castViewController_);
    // 7. Out of any waiting room, silently.
    updateWaitingRoomRelateUI(false);
    exitWaitingRoomStatePack(1);
}

void ConnectSucceedViewController::keepScreenOn() {
    assertion_ =
        preventDisplaySleep(QStringLiteral("Brisvel is casting"), options().displaySleepBus);
    if (!assertion_->isHeld()) {
        KLOG_INFO("fail to keep screen from lock");
        assertion_.reset();
        assertionID_ = 0;
        return;
    }
    assertionID_ = assertion_->id();
}

void ConnectSucceedViewController::stopWakeTimer() {
    assertion_.reset();
    assertionID_ = 0;
}

void ConnectSucceedViewController::mute_on() {
    // Saves the current output (also in KelvraGlobal and on disk) and switches to "VoriReruv".
    defaultAudioId_ = switchSoundOutputToCast();
}

void ConnectSucceedViewController::mute_off() {
    if (defaultAudioId_.isEmpty()) return;  // nothing was switched
    restoreSoundOutputAfterCast(defaultAudioId_);
}

void ConnectSucceedViewController::mirrorMonitorCallback(int32_t status) {
    switch (status) {
    case MIRROR_SOCKET_CONNECT_SUCCESS:
        // A re-established cast counts as alive only once it answers its first heartbeat.
        if (!KelvraGlobal::getIsRecasting()) recastSuccessPack();
        break;
    case cast_status::kFirstHeartbeatReply:
        if (KelvraGlobal::getIsRecasting()) recastSuccessPack();
        break;
    case MIRROR_SOCKET_CONNECT_FAILED: {
        if (!KelvraGlobal::getIsConnecting()) return;
        if (KelvraGlobal::getIsRecasting()) {
            // The re-establishment ends with the cast.
            ReconnectingWindowController::sharedReconnectingWindow()->close();
            KelvraGlobal::setIsRecasting(false);
            gRecastCounter.store(0);
        }
        stopSteps();
        showContent(this);
        isInviteCast_ = false;
        QPointer<ConnectSucceedViewController> self(this);
        QTimer::singleShot(options().showMainWindowDelayMs, this, [self] {
            if (self) self->packShowMainWindow();
        });
        KelvraGlobal::setIsPauseCast(false);
        break;
    }
    case MIRROR_SOCKET_CLOSE_BY_TIMEOUT:
        recastPack();
        break;
    case MIRROR_SOCKET_CLOSE_BY_SERVEREXIT:
        KLOG_INFO("enter MIRROR_SOCKET_CLOSE_BY_SERVEREXIT call back--");
        break;
    case MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT:
        recastPack();
        break;
    default:
        break;
    }
}

void ConnectSucceedViewController::recastPack() {
    frontAndKeyMainWindow();
    KelvraGlobal::setIsRecasting(true);
    recastOperator();
}

void ConnectSucceedViewController::recastOperator() {
    const int32_t n = gRecastCounter.fetch_add(1);
    if (n < kRecastAttempts) {
        creatReconnectingWindow(n + 1);
        stopSteps();
        std::shared_ptr<CastClient> old = std::move(mRtspClient_);
        startMirror(KelvraGlobal::getChoseDevice());
        // The old cast goes once this call is over: it may be the caller of this operation.
        QTimer::singleShot(0, [old] {});
    } else {
        recastCancelPack();
    }
}

void ConnectSucceedViewController::creatReconnectingWindow(int64_t attempt) {
    ReconnectingWindowController* window = ReconnectingWindowController::sharedReconnectingWindow();
    window->show();
    window->raise();
    window->reconnecting_tipContext()->setText(
        localizedString(QStringLiteral("Reconnect_tipContext")).arg(attempt).arg(kRecastAttempts));
    window->reconnecting_cancelButton()->setText(KLocalized("CancelButton"));
    window->reconnecting_cancelButton()->setIdentifier(QStringLiteral("%1_reconnect").arg(attempt));
    window->setReconnectingWindowDelegate(this);
    sessionhook::reportReconnecting(attempt);
}

void ConnectSucceedViewController::recastSuccessPack() {
    ReconnectingWindowController::sharedReconnectingWindow()->close();
    gRecastCounter.store(0);
    isCancelRecast_ = false;
    KelvraGlobal::setIsRecasting(false);
    miniaturizeMainWindow();
}

void ConnectSucceedViewController::recastCancelPack() {
    ReconnectingWindowController::sharedReconnectingWindow()->close();
    gRecastCounter.store(0);
    isCancelRecast_ = false;
    KelvraGlobal::setIsRecasting(false);
    stopSteps();
    std::shared_ptr<CastClient> old = std::move(mRtspClient_);
    QTimer::singleShot(0,
                       [old] {});  // the old cast goes once this call is over: it may be the caller
    showContent(this);
}

void ConnectSucceedViewController::reconnecting_cancelButtonClick() { recastCancelPack(); }

void ConnectSucceedViewController::cast_stopCastOperator() {
    if (isMirroring()) {
        stopSteps();
        isInviteCast_ = false;
        showContent(this);
        KelvraGlobal::setIsPauseCast(false);
        frontAndKeyMainWindow();
    }
    if (KelvraGlobal::getIsWaitingRoomState()) exitWaitingRoomStatePack(0);
}

void ConnectSucceedViewController::cast_pauseCastOperator() {
    if (KelvraGlobal::getIsWaitingRoomState()) {
        closeRequestWindow();
        creatWarnWindow(KLocalized("Master_Forbid"), KLocalized("ConfirmButton"),
                        QStringLiteral("pauseCast_waitingRoom_forbid"));
        return;
    }
    pauseResumeCast();
}

void ConnectSucceedViewController::pauseResumeCast() {
    if (!mRtspClient_) return;
    if (isCast_ && !mRtspClient_->getPauseMark())
        mRtspClient_->setMirrorPause(true);
    else
        mRtspClient_->setMirrorPause(false);
}

void ConnectSucceedViewController::pauseCast() {
    if (mRtspClient_) mRtspClient_->setMirrorPause(true);
}

void ConnectSucceedViewController::startFullScreenOperator() {
    MasterControlChannel::send(
        MasterControlMessage::requestCast(MasterControlMessage::kRequestFullScreen));
}

void ConnectSucceedViewController::stopFullScreenOperator() {
    MasterControlChannel::send(MasterControlMessage::exitFullscreen());
}

void ConnectSucceedViewController::startIfpOperator() {
    // Stand-in until the preview windows exist: the preview window of the receiver's rotation opens
    // here and starts the preview of the receiver's address.
}

void ConnectSucceedViewController::cast_fullScreenOperator() {
    // Stand-in until requests exist: full screen is asked for or left here, by the receiver's cast
    // mode and cast state.
}

void ConnectSucceedViewController::cast_fileShareOperator() {
    // Stand-in until file sharing exists: a file is shared here (refused in the waiting room).
}

void ConnectSucceedViewController::fileShareButtonClickPack() {
    // Stand-in until file sharing exists: a file share is asked for or started here.
}

bool ConnectSucceedViewController::canRecordScreen() {
    // The X11 screen is readable by any client of the display: recording needs no permission.
    return true;
}

void ConnectSucceedViewController::showScreenRecordingPrompt() {
    // Nothing to ask: there is no system prompt for screen recording.
}

void ConnectSucceedViewController::creatGetPermissionWindow(const QString& title,
                                                            const QString& text,
                                                            const QString& identifier) {
    // Stand-in until the permission windows exist: the permission window shows here.
    KLOG_INFO("permission needed: {} ({})", title.toStdString(), identifier.toStdString());
    (void)text;
}

bool ConnectSucceedViewController::screenRecordingJudgePack() {
    if (canRecordScreen()) return true;
    showScreenRecordingPrompt();
    if (isRsFirstTime_) {
        Settings::standard().setInteger(0, defaults_key::rsAskFirstTime);
        isRsFirstTime_ = false;
    } else {
        creatGetPermissionWindow(
            localizedString(QStringLiteral("GetPermission_Title_CaptureScreen"))
                .arg(KLocalized("app_name")),
            KLocalized("GetPermission_Text"), QStringLiteral("getPermission_captureScreen"));
    }
    return false;
}

void ConnectSucceedViewController::changeAspectAtCasting() {
    if (mRtspClient_) mRtspClient_->sendScreenChange();
}

void ConnectSucceedViewController::stopBeforeAppWillExit() { cast_disConnectOperator(); }

void ConnectSucceedViewController::cast_disConnectOperator() {
    if (ended_) {
        KLOG_INFO("the connection has already ended");
        return;
    }
    ended_ = true;
    // 1.
    KelvraGlobal::setIsConnecting(false);
    frontAndKeyMainWindow();
    // 2. The windows of the connection close and its timers stop.
    closeRequestWindow();
    closeWarnWindow();
    ReconnectingWindowController::sharedReconnectingWindow()->close();
    if (linkQuality_) linkQuality_->stopPing();
    if (directCast_) directCast_->stop();
    // Stand-ins until they exist: the permission window closes, and the invitation timer and the
    // request timer stop here.
    // 3. Without master control the receiver is told goodbye on the control channel.
    if (!KelvraGlobal::getIsSupportMasterCon()) KelvraGlobal::sayByebye();
    // 4.
    isSupportMasterControl_ = false;
    KelvraGlobal::setIsSupportMasterCon(false);
    // 5. An end of our own is told to the receiver.
    if (isIniativeDisconnect_) MasterControlChannel::send(MasterControlMessage::disconnect());
    // 6. A running cast stops (a cast whose RTSP session already ended still gives the sound
    //    output and the display back).
    if (isMirroring() || isCast_) {
        KLOG_INFO("enter cast_disConnectOperator to stop mirror....");
        stopSteps();
    }
    // 7.
    KelvraGlobal::setIsRecasting(false);
    KelvraGlobal::setIsWaitingRoomState(false);
    gRecastCounter.store(0);
    // 8.
    connectSucced_disconnect();
}

void ConnectSucceedViewController::connectSucced_disconnect() {
    // Stand-in until the preview windows exist: the landscape and portrait preview windows close here.
    closeRequestWindow();
    closeWarnWindow();
    if (const std::shared_ptr<SerialQueue> queue = KelvraGlobal::getPingQueue();
        queue && linkQuality_)
        queue->async([quality = linkQuality_] { quality->stopPing(); });
    MasterConStopTimer();
    KelvraGlobal::setIgnoreWindowMouseEvent(false);
    // Stand-in until file sharing exists: the file-share open panel closes here.
    if (ConnectSucceedOperator* d = delegate_.get()) d->disConnectOperator();
}

// ---- Notices, requests and the waiting room -------------------------------------------------------------------

void ConnectSucceedViewController::creatWarnWindow(const QString& text, const QString& buttonTitle,
                                                   const QString& identifier) {
    MasterControlWarnWindowController* warn =
        MasterControlWarnWindowController::sharedInteractionTipWindow();
    warn->show();
    setFloatingWindowLevel(warn);
    warn->setNotice(text, buttonTitle, identifier);
    warn->raise();
}

bool ConnectSucceedViewController::warnWindowVisible() const {
    return MasterControlWarnWindowController::sharedInteractionTipWindow()->isVisible();
}

void ConnectSucceedViewController::closeWarnWindow() {
    MasterControlWarnWindowController::sharedInteractionTipWindow()->close();
}

void ConnectSucceedViewController::closeRequestWindow() {
    // Stand-in until requests exist: the shared request window closes here.
}

void ConnectSucceedViewController::enterWaitingRoomStatePack() {
    // Stand-in until requests exist: the waiting room is entered here ({"requestCast": 7}, the
    // casting view with its waiting-room tip).
}

void ConnectSucceedViewController::exitWaitingRoomStatePack(int64_t value) {
    KelvraGlobal::setIsWaitingRoomState(false);
    if (value != 0) return;
    MasterControlChannel::send(MasterControlMessage::exitWait());
    QPointer<ConnectSucceedViewController> self(this);
    MainQueue::runAsync([self] {
        if (self) self->showContent(self);
    });
}

void ConnectSucceedViewController::updateWaitingRoomRelateUI(bool waiting) {
    CastViewController* cast = castViewController_;
    if (!cast) return;
    cast->cast_waitingRoomTips()->setVisible(waiting);
    // The full-screen controls stay hidden where the casting view hid them for good.
    const bool fullScreenOffered =
        KelvraGlobal::getMultiScreen() != 1 && KelvraGlobal::getIsSupportMasterCon();
    cast->cast_fullScreenLabel()->setVisible(!waiting && fullScreenOffered);
    cast->cast_fullScreenButton()->setVisible(!waiting && fullScreenOffered);
}

// ---- Buttons of the connected view ------------------------------------------------------------------------------

void ConnectSucceedViewController::connectSucceed_castButtonClickAction(QObject*) {
    // 1. A notice is showing: nothing.
    if (warnWindowVisible()) return;
    // 2. Screen recording.
    if (!screenRecordingJudgePack()) return;
    // 3. A new casting view.
    newCastViewController();
    // 4-5.
    if (KelvraGlobal::getIsHostPreview()) {
        creatWarnWindow(KLocalized("ForbidIFPWithCast"), KLocalized("ConfirmButton"),
                        QStringLiteral("forbid_ifpWithCast"));
        return;
    }
    if (!KelvraGlobal::getIsSupportMasterCon()) {
        startCastOperator(1);
        return;
    }
    switch (KelvraGlobal::getCastMode()) {
    case 0:
        closeRequestWindow();
        creatWarnWindow(KLocalized("Master_Forbid"), KLocalized("ConfirmButton"),
                        QStringLiteral("cast_forbid"));
        break;
    case 1:
        startCastOperator(1);
        break;
    case 2:
        // Stand-in until requests exist: a cast is asked for here ({"requestCast": 7}).
        break;
    case 4:
        enterWaitingRoomStatePack();
        break;
    default:
        break;
    }
}

void ConnectSucceedViewController::connectSucceed_ifpButtonClickAction(QObject*) {
    if (warnWindowVisible()) return;
    if (KelvraGlobal::getIsHostPreview()) {
        // Stand-in until the preview windows exist: the open preview window comes to the front here.
        return;
    }
    if (!KelvraGlobal::getIsSupportMasterCon()) {
        startIfpOperator();
        return;
    }
    switch (KelvraGlobal::getMirrorMode()) {
    case 0:
        closeRequestWindow();
        creatWarnWindow(KLocalized("Master_Forbid"), KLocalized("ConfirmButton"),
                        QStringLiteral("cast_forbid"));
        break;
    case 1:
    case 2:
        startIfpOperator();
        break;
    case 3:
        // Stand-in until requests exist: a preview is asked for here ({"requestCast": 9}).
        break;
    default:
        break;
    }
}

void ConnectSucceedViewController::connectSucceed_castSourceButtonClickAction(QObject*) {
    showCastSourceChoseMenuPack();
}
void ConnectSucceedViewController::connectSucceed_castSourceImgButtonClickAction(QObject*) {
    showCastSourceChoseMenuPack();
}

void ConnectSucceedViewController::connectSucceed_castFromMainScreenItemClickAction(QObject*) {
    KelvraGlobal::setCastSourceType(0);
    ui_->connectSucceed_castSourceButton->setDefaultTitle(
        KLocalized("ConnectSucceed_CastSourceButton"));
    updateCastSourceUIPosPack();
    castFromMainScreen_->setChecked(true);
    castFromExpandScreen_->setChecked(false);
}

void ConnectSucceedViewController::connectSucceed_castFromExpandScreenItemClickAction(QObject*) {
    KelvraGlobal::setCastSourceType(1);
    ui_->connectSucceed_castSourceButton->setDefaultTitle(
        KLocalized("ConnectSucceed_CastFromExpandScreen"));
    updateCastSourceUIPosPack();
    castFromExpandScreen_->setChecked(true);
    castFromMainScreen_->setChecked(false);
}

void ConnectSucceedViewController::connectSucceed_castFromAppWindowItemClickAction(QObject*) {
    castFromAppWindow_->setChecked(false);  // changes nothing
}

void ConnectSucceedViewController::connectSucceed_fileShareButtonClickAction(QObject*) {
    fileShareButtonClickPack();
}

void ConnectSucceedViewController::connectSucceed_disconnectButtonClickAction(QObject*) {
    isInviteCast_ = false;
    closeRequestWindow();
    closeWarnWindow();
    cast_disConnectOperator();
}

void ConnectSucceedViewController::connectSucceed_fullScreenButtonClickAction(QObject*) {}
void ConnectSucceedViewController::connectSucceed_masterControlButtonClickAction(QObject*) {}
void ConnectSucceedViewController::connectSucceed_volumeAdjustButtonClickAction(QObject*) {}

void ConnectSucceedViewController::connectView_buttonExpand_mouseDownOperator(const QMouseEvent&) {
    SettingsMenu::popUp(SettingsMenu::Source::Connected, ui_->connectSucceed_setButton);
}

// ---- The connected view -----------------------------------------------------------------------------------------

void ConnectSucceedViewController::connectSucceed_initViewLabel() {
    // 1-2, 4-6. Language-dependent frames, white view and grey-green panel, the receiver.
    showReceiverHeader(this,
                       {ui_->connectSucceed_boxView, ui_->connectSucceed_connectToLable,
                        ui_->connectSucceed_connectDeviceName, ui_->connectSucceed_connectDeviceIp,
                        ui_->connectSucceed_fullScreenButton, ui_->connectSucceed_fullScreenLabel});
    // 3. Fonts.
    if (KelvraGlobal::getLanguage() == QLatin1String("fr-CN")) {
        QFont f = QApplication::font();
        f.setPointSizeF(13.0);
        ui_->connectSucceed_castButton->setFont(f);
        ui_->connectSucceed_ifpButton->setFont(f);
    }
    // 7. Texts.
    ui_->connectSucceed_fullScreenLabel->setText(KLocalized("ConnectSucceed_FullScreenLabel"));
    ui_->connectSucceed_disconnectLabel->setText(KLocalized("ConnectSucceed_DisconnectLabel"));
    ui_->connectSucceed_imageViewLabel->setText(KLocalized("ConnectSucceed_imageViewLabel"));
    ui_->connectSucceed_castButton->setText(KLocalized("ConnectSucceed_CastButton"));
    ui_->connectSucceed_ifpButton->setText(KLocalized("ConnectSucceed_IfpButton"));
    ui_->connectSucceed_castSourceLabel->setText(KLocalized("ConnectSucceed_CastSourceLabel"));
    QDCustomBtn* source = ui_->connectSucceed_castSourceButton;
    source->setDefaultTitle(KLocalized("ConnectSucceed_CastSourceButton"));
    source->setDefaultTitleColor(QColor(47, 123, 245));
    source->setSelectedTitleColor(QColor(31, 95, 204));
    source->setDefaultFont(ui_->connectSucceed_castSourceLabel->font());
    source->setSelectedFont(ui_->connectSucceed_castSourceLabel->font());
    ui_->connectSucceed_castSourceImgButton->setDefaultBackgroundImage(
        namedImage(QStringLiteral("ic_cast_source_arrow")));
    // 8. The cast-source controls.
    ui_->connectSucceed_castSourceLabel->show();
    source->show();
    ui_->connectSucceed_castSourceImgButton->show();
    updateCastSourceUIPosPack();
    // 9. Each connection starts with the main screen.
    KelvraGlobal::setCastSourceType(0);
    // 10. No volume panel.
    ui_->connectSucceed_volumeBackGroundImage->hide();
    ui_->connectSucceed_volumeAdjustSlider->hide();
    // 11. The menu entries.
    castFromMainScreen_->setText(KLocalized("ConnectSucceed_CastSourceButton"));
    castFromMainScreen_->setChecked(true);
    castFromExpandScreen_->setText(KLocalized("ConnectSucceed_CastFromExpandScreen"));
    castFromExpandScreen_->setChecked(false);
    castFromAppWindow_->setText(KLocalized("ConnectSucceed_CastFromAppWindow"));
    castFromAppWindow_->setChecked(false);
    // 12. The settings button.
    ui_->connectSucceed_setButton->setButtonExpandDelegate(this);
    ui_->connectSucceed_setButton->setIcon(
        QIcon(namedImage(QStringLiteral("ic_main_setting_normal"))));

    // Images of the layout. The link-quality indicator keeps its neutral image until the link is measured.
    ui_->connectSucceed_imageView->setPixmap(namedImage(QStringLiteral("img_connected_screen")));
    ui_->connectSucceed_signalImage->setPixmap(namedImage(QStringLiteral("ic_signal_unknown")));
    setButtonImages(ui_->connectSucceed_disconnectButton, "ic_main_control_disconnect_normal",
                    "ic_main_control_disconnect_pressed");
    setButtonImages(ui_->connectSucceed_fileShareButton, "ic_main_control_file_normal",
                    "ic_main_control_file_pressed");
    setButtonImages(ui_->connectSucceed_fullScreenButton, "ic_main_control_screen_full_normal",
                    "ic_main_control_screen_full_pressed");
    // Full screen belongs to the casting view: its control here does nothing and is not shown.
    ui_->connectSucceed_fullScreenButton->hide();
    ui_->connectSucceed_fullScreenLabel->hide();
}

void ConnectSucceedViewController::updateCastSourceUIPosPack() {
    QLabel* caption = ui_->connectSucceed_castSourceLabel;
    QDCustomBtn* source = ui_->connectSucceed_castSourceButton;
    QDCustomBtn* arrow = ui_->connectSucceed_castSourceImgButton;
    // Sized to fit their texts.
    const int textHeight = 17;
    const int wC = QFontMetrics(caption->font()).horizontalAdvance(caption->text()) + 4;
    const int wB =
        QFontMetrics(source->defaultFont()).horizontalAdvance(source->defaultTitle()) + 4;
    const QRect cast = unflippedFrame(ui_->connectSucceed_castButton);
    const int X = cast.x() + 10;
    const int Y = cast.y() - 24;
    setUnflippedFrame(caption, X, Y, wC, textHeight);
    setUnflippedFrame(source, X + wC + 5, Y, wB, textHeight);
    setUnflippedFrame(arrow, X + wC + wB + 3, Y - 3, 12, 12);
}

void ConnectSucceedViewController::showCastSourceChoseMenuPack() {
    const QRect source = unflippedFrame(ui_->connectSucceed_castSourceButton);
    const QPoint at(source.x(), height() - (source.y() - 10));
    castSourceMenu_->popup(mapToGlobal(at));
}

}  // namespace kelvra
