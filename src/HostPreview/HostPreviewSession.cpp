/*
 * Runs one preview window: it connects to the receiver, starts the picture source, shows its
 * pictures and turns mouse, keyboard and toolbar input into commands on the control socket.
 * Pictures come from the H264 decoder when versionTwo_ is set, and otherwise as JPEGs from the
 * image loader through a SnapshotDecoder; both ways end in pictureArrived() and showPicture().
 * isAnnotation_ decides whether the mouse works the receiver or is left to the canvas. closed_ is
 * set once, at closing, and makes late pictures and reports fall away.
 */
#include "HostPreview/HostPreviewSession.h"

#include <QTimer>

#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "HostPreview/HostPreviewUi.h"
#include "HostPreview/SnapshotDecoder.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/Resources.h"
#include "Platform/SerialQueue.h"

namespace kelvra {

namespace {

constexpr long kAnnotationStartTag = 111;  // the write tag of "DRAW" with 1

const char* forbidIdentifier(HostPreviewSession::Tool tool) {
    switch (tool) {
    case HostPreviewSession::Tool::Back:
        return "TVBack_forbid";
    case HostPreviewSession::Tool::Home:
        return "TVHome_forbid";
    case HostPreviewSession::Tool::Pen:
        return "TVPen_forbid";
    case HostPreviewSession::Tool::Delete:
        return "TVDelete_forbid";
    }
    return "";
}

}  // namespace

// The observer needs a weak pointer to the session, which exists only once a shared_ptr owns it,
// so it is registered here and not in the constructor. Holding it weakly keeps the notification
// centre from prolonging the session's life.
std::shared_ptr<HostPreviewSession> HostPreviewSession::create(
    HostPreviewUi& ui, std::shared_ptr<H264Decoder> decoder) {
    std::shared_ptr<HostPreviewSession> session(new HostPreviewSession(ui, std::move(decoder)));
    std::weak_ptr<HostPreviewSession> weak = session;
    session->onlyViewObserver_ = NotificationCenter::defaultCenter().observe(
        QStringLiteral("mirrorModeBecomeOnlyView"), [weak](const Notification&) {
            if (const std::shared_ptr<HostPreviewSession> self = weak.lock())
                self->mirrorModeBecomeOnlyView();
        });
    return session;
}

HostPreviewSession::HostPreviewSession(HostPreviewUi& ui, std::shared_ptr<H264Decoder> decoder)
    : ui_(ui), decoder_(std::move(decoder)) {}

HostPreviewSession::~HostPreviewSession() {
    if (mSocket_) mSocket_->setDelegate({});
}

// ---- Set-up and start -----------------------------------------------------------------------------

void HostPreviewSession::windowDidLoad() {
    versionTwo_ = KelvraGlobal::getIsSupportHostPreviewV2();
    // Until the first picture the window says that it waits for it, whatever brings it.
    ui_.showLoadingTip(true);
    // The outcome comes back through detectFirstFrameResult, which sends the start command or
    // closes the window.
    if (versionTwo_ && decoder_) {
        decoder_->setDelegate(weak_from_this());
        decoder_->startDetectFirstFrame();
    }
}

// Starts a one-shot limit on the wait for a picture. Running out only shows a tip: the connection
// stays, and a picture that comes later is still shown.
void HostPreviewSession::waitForFirstPicture() {
    pictureWait_ = std::make_unique<QTimer>();
    pictureWait_->setSingleShot(true);
    std::weak_ptr<HostPreviewSession> weak = weak_from_this();
    QObject::connect(pictureWait_.get(), &QTimer::timeout, [weak] {
        // The locked pointer keeps the session, and with it the timer, alive until the handler
        // returns.
        const std::shared_ptr<HostPreviewSession> self = weak.lock();
        if (!self || self->closed_ || self->pictureShown_) return;
        KLOG_WARN("the screen view got no picture from {}", self->mHostIP_.toStdString());
        self->ui_.showNoAnswerTip();
    });
    pictureWait_->start(runtimeConfig().previewPictureLimitMs);
}

// Called for every picture, not just the first; the later calls find no timer and no tip and
// change nothing.
void HostPreviewSession::pictureArrived() {
    pictureShown_ = true;
    pictureWait_.reset();
    if (ui_.loadingTipShown()) ui_.showLoadingTip(false);
}

void HostPreviewSession::startPreview(const QString& address) {
    // Read again here, since the choice below and the clean-up at closing both follow versionTwo_.
    versionTwo_ = KelvraGlobal::getIsSupportHostPreviewV2();
    mHostIP_ = address;
    if (!pictureShown_) waitForFirstPicture();
    // Must come before the start command, which sendTvMirrorCommand drops when there is no socket.
    initSocket();
    if (versionTwo_)
        sendTvMirrorCommand(1);
    else {
        loader_ = ImageLoader::initwith(address);
        loader_->setPreviewDelegate(weak_from_this());
        loader_->start();
    }
    KelvraGlobal::setIsHostPreview(true);
}

bool HostPreviewSession::isSocketConnected(const QString& address) const {
    return mSocket_ && mSocket_->isConnected() && mSocket_->connectedHost() == address;
}

// Keeps a socket already connected to this address. Any other is replaced, with its delegate
// cleared first so that its late callbacks do not reach the session.
void HostPreviewSession::initSocket() {
    if (isSocketConnected(mHostIP_)) return;
    if (mSocket_) {
        mSocket_->setDelegate({});
        mSocket_.reset();
    }
    mSocket_ = AsyncSocket::create(weak_from_this(), SerialQueue::create(kQueueLabel));
    QString error;
    if (!mSocket_->connectToHost(mHostIP_, KelvraGlobal::controlPorts().mainControl, -1, &error)) {
        KCONSOLE("host preview socket cannot connect to {}: {}", mHostIP_.toStdString(),
                 error.toStdString());
        // With the socket gone, the send methods below return without doing anything, so callers
        // need not know that the connection failed.
        mSocket_.reset();
        return;
    }
    mSocket_->readData(-1, kTouchTag);
}

// ---- Commands -------------------------------------------------------------------------------------

void HostPreviewSession::sendMsgToHost(const QByteArray& text, long tag) {
    if (!mSocket_) return;
    mSocket_->writeData(text, -1, tag);
    mSocket_->readData(-1, tag);
}

// Key code 4, for example, goes out as KEYEVENT, 4 and an empty line, each ended by CR LF. The
// read queued afterwards takes up the reply.
void HostPreviewSession::sendKeyEventMsg(int64_t keyCode) {
    if (!mSocket_) return;
    mSocket_->writeData("KEYEVENT\r\n" + QByteArray::number(keyCode) + "\r\n\r\n", -1,
                        kKeyEventTag);
    mSocket_->readData(-1, kKeyEventTag);
}

// Command 1 starts the mirroring and 0 stops it; any other value sends nothing.
void HostPreviewSession::sendTvMirrorCommand(int64_t command) {
    if (!mSocket_) return;
    QByteArray text;
    if (command == 1) {
        KLOG_INFO("send tv mirror start host preview~~~");
        text = "TVMirrorStart\r\n0\r\n";
    } else if (command == 0) {
        KLOG_INFO("send tv mirror stop host preview~~~");
        text = "TVMirrorStop\r\n0\r\n";
    } else {
        return;
    }
    mSocket_->writeData(text, -1, 0);
    mSocket_->readData(-1, 0);
}

// ---- Toolbar --------------------------------------------------------------------------------------

void HostPreviewSession::toolbarAction(Tool tool) {
    // Annotation on: Pen switches it off whatever the receiver allows.
    if (tool == Tool::Pen && isAnnotation_) {
        switchAnnotationOff();
        return;
    }
    // The mirror mode counts only when the receiver supports master control. Mode 0 closes the
    // window, 2 shows a warning with the button's own identifier, 1 and 3 go on to the action, and
    // other values do nothing.
    if (KelvraGlobal::getIsSupportMasterCon()) {
        const int64_t mode = KelvraGlobal::getMirrorMode();
        if (mode == 0) {
            ui_.closePreviewWindow();
            return;
        }
        if (mode == 2) {
            ui_.creatWarnWindow(KLocalized("Master_Forbid"), KLocalized("ConfirmButton"),
                                QString::fromLatin1(forbidIdentifier(tool)));
            return;
        }
        if (mode != 1 && mode != 3) return;
    }
    switch (tool) {
    case Tool::Back:
        sendKeyEventMsg(preview_input::kKeyBack);
        break;
    case Tool::Home:
        sendKeyEventMsg(preview_input::kKeyHome);
        break;
    case Tool::Pen:
        // isAnnotation_ is still false when this returns, so a second Pen press before the write
        // is reported sends the start again.
        switchAnnotationOn();
        break;
    case Tool::Delete:
        clearAllAnnotation();
        break;
    }
}

void HostPreviewSession::switchAnnotationOff() {
    KelvraGlobal::startOrStopAnnotation(0, mSocket_);
    isAnnotation_ = false;
    ui_.annotationSwitchedOff();
}

// The warning appears whether or not annotation was on, and always with the pen's identifier.
void HostPreviewSession::mirrorModeBecomeOnlyView() {
    if (isAnnotation_) switchAnnotationOff();
    ui_.creatWarnWindow(KLocalized("Master_Forbid"), KLocalized("ConfirmButton"),
                        QStringLiteral("TVPen_forbid"));
}

// ---- The decoder's reports ------------------------------------------------------------------------

void HostPreviewSession::h264Decoder(const std::shared_ptr<const BgraPicture>& picture) {
    // The decoder is destroyed only 0.3 s after closing, so pictures can still arrive for a closed
    // window.
    if (!picture || closed_) return;
    pictureArrived();
    ui_.showPicture(picture);
}

// 1 and 2 both send the start command, which may repeat the one from startPreview. -1 gives up,
// and other values are only logged.
void HostPreviewSession::detectFirstFrameResult(int64_t result) {
    KLOG_INFO("detectFirstFrameResult status : {}", result);
    if (closed_) return;
    if (result == 1 || result == 2)
        sendTvMirrorCommand(1);
    else if (result == -1) {
        // No picture came: the window goes, and the notice says why.
        ui_.closePreviewWindow();
        ui_.creatWarnWindow(KLocalized("PreviewNoAnswer"), KLocalized("ConfirmButton"),
                            QStringLiteral("IfpNoAnswer_forbid"));
    }
}

void HostPreviewSession::exitPreview() {
    // An exit reported after the user closed the window brings up no notice.
    if (closed_) return;
    ui_.closePreviewWindow();
    ui_.creatWarnWindow(KLocalized("IfpExitAbnormalTips"), KLocalized("ConfirmButton"),
                        QStringLiteral("IfpForbid_forbid"));
}

void HostPreviewSession::onImageCaptured(QByteArray jpeg) {
    if (closed_) return;
    // Made on the first JPEG and reused for the rest.
    if (!snapshots_) {
        std::weak_ptr<HostPreviewSession> weak = weak_from_this();
        snapshots_ = SnapshotDecoder::create([weak](const std::shared_ptr<const BgraPicture>& p) {
            const std::shared_ptr<HostPreviewSession> self = weak.lock();
            // Tested again because the window may have closed between handing over the JPEG and
            // getting its picture.
            if (!self || self->closed_) return;
            self->pictureArrived();
            self->ui_.showPicture(p);
        });
    }
    snapshots_->decode(std::move(jpeg));
}

// ---- Closing --------------------------------------------------------------------------------------

void HostPreviewSession::closeWindowAction() {
    // Captures nothing of the session, so the notification is posted even if the session is gone
    // by then.
    MainQueue::runAfter(0.5, [] {
        NotificationCenter::defaultCenter().post(QStringLiteral("ifpWindowWillClose"));
    });
}

void HostPreviewSession::windowWillClose() {
    if (closed_) return;
    // Set before closeAll() so that a report arriving during the clean-up is ignored, and a second
    // call returns above.
    closed_ = true;
    closeAll();
    // The stop command (and "DRAW" 0) still go out; the receiver's replies are not waited for.
    if (mSocket_) mSocket_->disconnectAfterWriting();
}

// Everything sent here must be queued before windowWillClose calls disconnectAfterWriting. The
// decoder's first-frame detection ends before the stop command goes out.
void HostPreviewSession::closeAll() {
    if (versionTwo_) {
        if (decoder_) decoder_->stopDetectFirstFrame();
        if (mSocket_) sendTvMirrorCommand(0);
    }
    stopPreview();
    NotificationCenter::defaultCenter().post(QStringLiteral("closeToolBoxWindow"));
    // Checked last and cleared after sending, so the receiver leaves annotation mode only if it
    // was in it.
    if (isAnnotation_) {
        KelvraGlobal::startOrStopAnnotation(0, mSocket_);
        isAnnotation_ = false;
    }
}

// Takes the video layer down first and destroys the decoder 0.3 s later. The weak pointer means
// the delay does not keep the decoder alive: if its owners have let go by then, there is nothing
// left to destroy.
void HostPreviewSession::stopPreview() {
    if (versionTwo_) {
        ui_.unSetupVideoLayer();
        std::weak_ptr<H264Decoder> decoder = decoder_;
        MainQueue::runAfter(0.3, [decoder] {
            if (const std::shared_ptr<H264Decoder> d = decoder.lock()) d->destroy();
        });
    } else if (loader_) {
        // Detached before the stop, so a picture still on its way is not delivered to the session.
        loader_->setPreviewDelegate({});
        loader_->stop();
    }
    KelvraGlobal::setIsHostPreview(false);
}

// ---- Socket callbacks (the socket's queue) --------------------------------------------------------

void HostPreviewSession::didConnect(AsyncSocket& socket, const QString&, quint16) {
    // Touch and key commands are tiny; without this TCP could hold them back to gather more data.
    socket.setNoDelay(true);
}

void HostPreviewSession::didWrite(AsyncSocket&, long tag) {
    // Until this write is reported, mouse events still go out as touches.
    if (tag == kAnnotationStartTag) isAnnotation_ = true;
}

void HostPreviewSession::didDisconnect(AsyncSocket&, const SocketError&) {
    KLOG_INFO("host preview socket did disconnect with {}", mHostIP_.toStdString());
}

// ---- Input ----------------------------------------------------------------------------------------

void HostPreviewSession::sendTouch(TouchAction action, double x, double y, double width,
                                   double height) {
    // While annotation is on, the mouse draws on the canvas and must not also press things on the
    // receiver. A point that mapToReceiver cannot place is dropped as well.
    if (isAnnotation_) return;
    if (const std::optional<ReceiverPoint> p = preview_input::mapToReceiver(x, y, width, height))
        sendMsgToHost(preview_input::touchCommand(action, *p), kTouchTag);
}

void HostPreviewSession::leftMouseDown(double x, double y, double width, double height) {
    isBeingManipulated_ = true;
    sendTouch(TouchAction::Down, x, y, width, height);
}

void HostPreviewSession::leftMouseUp(double x, double y, double width, double height) {
    isBeingManipulated_ = false;
    sendTouch(TouchAction::Up, x, y, width, height);
}

// A right click becomes one long-press command, sent on release. It skips sendTouch and so needs
// its own annotation check.
void HostPreviewSession::rightMouseUp(double x, double y, double width, double height) {
    isBeingManipulated_ = false;
    if (isAnnotation_) return;
    if (const std::optional<ReceiverPoint> p = preview_input::mapToReceiver(x, y, width, height))
        sendMsgToHost(preview_input::longPressCommand(*p), kTouchTag);
}

void HostPreviewSession::mouseMoved(double nowMs, double x, double y, double width, double height) {
    // A refused move is dropped, not kept for later. Moves must also lie inside the view, while
    // downs and ups rely on mapToReceiver alone.
    if (!moveThrottle_.take(nowMs)) return;
    if (!preview_input::insideView(x, y, width, height)) return;
    sendTouch(TouchAction::Move, x, y, width, height);
}

void HostPreviewSession::textChanged(const QString& text) {
    if (text.isEmpty()) return;
    // The typed text itself is never logged.
    KelvraGlobal::inputKeyBoard(1, text.size(), text, mSocket_);
}

void HostPreviewSession::normal_inputKey(int qtKey) {
    // Keys without a receiver code are ignored.
    if (const std::optional<int16_t> code = preview_input::receiverKeyCode(qtKey))
        KelvraGlobal::enterKeyCode(*code, mSocket_);
}

}  // namespace kelvra
