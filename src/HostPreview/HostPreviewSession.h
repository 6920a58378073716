#pragma once
// The preview window without its widgets: the control connection of one preview window to the
// receiver's TCP 8121, the mirror start and stop, the toolbar and its master-control gating, the
// decoder's reports, the closing sequence and the input commands. HostPreviewWindowController and
// its portrait twin own one each and show what it asks through HostPreviewUi.
//
// - startPreview(address): a control connection of its own (TCP_NODELAY once connected, callbacks
//   on its own serial queue "com.kelvra.tressqvista.hostpreviewwindow"), then, for a receiver with
//   preview version 2, "TVMirrorStart\r\n0\r\n". The receiver's replies are not looked at.
// - Toolbar: without master control every action runs. Under master control the receiver's mirror
//   mode decides: 0 closes the window, 1 and 3 run the action, 2 shows the notice "Master_Forbid"
//   with the action's identifier ("TVBack_forbid" ...), any other mode does nothing.
// - Until the first picture (of either version) the loading tip shows; when none came within
//   runtimeConfig().previewPictureLimitMs of the start, the tip says the receiver did not answer
//   (a late picture still replaces it).
// - Watchdog results: 1 and 2 ask for the mirror again, -1 closes the window and the notice
//   "PreviewNoAnswer" says that the receiver did not answer.
// - The receiver's abnormal end closes the window and shows "IfpExitAbnormalTips".
// - Closing: the title bar's close button posts "ifpWindowWillClose" 0.5 s after the click (only
//   that path posts it). Every close stops the watchdog, sends "TVMirrorStop\r\n0\r\n" (version
//   2), ends annotation ("DRAW" 0) when it is on, lets the decoder's session end 0.3 s later and
//   closes the connection once its writes are out.
// - Input: touches and long presses at receiver coordinates (PreviewInput), nothing while
//   annotating; typed text as "CONTENT", Return, Backspace and Delete as "KEYEVENT".
// - Annotation: Pen shows the canvas and sends "DRAW" 1; annotation is on once that write is out.
//   Pen again, the view-only switch and closing end it ("DRAW" 0). Delete sends "CLEAR". The
//   canvas's strokes go out as "PEN_STYLE" and "PAINT_MSG" (0 press, 2 drag, 1 release).
//
// Main thread, except the socket callbacks (its own queue) and the annotation flag they set.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

#include "HostPreview/ImageLoader.h"
#include "HostPreview/PreviewInput.h"
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264Decoder.h"
#include "Platform/AsyncSocket.h"
#include "Platform/NotificationCenter.h"

class QTimer;

namespace kelvra {

class HostPreviewUi;
class SnapshotDecoder;

class HostPreviewSession : public H264DecoderDelegate,
                           public ImageLoaderDelegate,
                           public AsyncSocketDelegate,
                           public std::enable_shared_from_this<HostPreviewSession> {
public:
    static constexpr long kKeyEventTag = 0;
    static constexpr long kTouchTag = 110;
    static constexpr const char* kQueueLabel = "com.kelvra.tressqvista.hostpreviewwindow";
    enum class Tool { Back, Home, Pen, Delete };

    // `decoder` is the run's preview decoder (version 2); without one the loading tip stays.
    static std::shared_ptr<HostPreviewSession> create(HostPreviewUi& ui,
                                                      std::shared_ptr<H264Decoder> decoder);
    ~HostPreviewSession() override;

    // The window loaded: for version 2 the decoder reports here, the loading tip shows and the
    // first-frame watchdog starts.
    void windowDidLoad();
    void startPreview(const QString& address);
    bool isSocketConnected(const QString& address) const;
    void initSocket();
    // 1 start, 0 stop; any other value writes nothing.
    void sendTvMirrorCommand(int64_t command);
    void sendMsgToHost(const QByteArray& text, long tag);
    void sendKeyEventMsg(int64_t keyCode);

    void toolbarAction(Tool tool);
    void mirrorModeBecomeOnlyView();

    // Annotation (HostPreviewAnnotation.cpp): the canvas's strokes, at receiver coordinates, as
    // the pen style and paint commands; clearing the receiver's annotation; ending ("DRAW" 0,
    // canvas hidden) and starting it ("DRAW" 1, canvas shown).
    void mouseDidTouchDown(double x, double y, int32_t color, int32_t size);
    void mouseDidMoved(double x, double y);
    void mouseDidTouchUp(double x, double y);
    void clearAllAnnotation();
    void cursorControl();
    void drawOperator();

    // The title bar's close button (before the window closes).
    void closeWindowAction();
    // Every close of the window.
    void windowWillClose();

    // Input, in content-view coordinates (x from the left, y from the top) of a view width x height.
    void leftMouseDown(double x, double y, double width, double height);
    void leftMouseUp(double x, double y, double width, double height);
    void rightMouseUp(double x, double y, double width, double height);
    // A move with or without the left button; `nowMs` an absolute time in milliseconds.
    void mouseMoved(double nowMs, double x, double y, double width, double height);
    // The hidden field's whole text after a change (the field is emptied by the caller).
    void textChanged(const QString& text);
    // A key released in the hidden field (a Qt::Key value).
    void normal_inputKey(int qtKey);

    bool isBeingManipulated() const { return isBeingManipulated_; }
    bool isAnnotation() const { return isAnnotation_.load(); }
    std::shared_ptr<AsyncSocket> socket() const { return mSocket_; }

    // H264DecoderDelegate.
    void h264Decoder(const std::shared_ptr<const BgraPicture>& picture) override;
    void exitPreview() override;
    void detectFirstFrameResult(int64_t result) override;

    // ImageLoaderDelegate: a version 1 picture, shown as the decoder's pictures are.
    void onImageCaptured(QByteArray jpeg) override;
    std::shared_ptr<ImageLoader> loader() const { return loader_; }

    // AsyncSocketDelegate (the socket's queue).
    void didConnect(AsyncSocket& socket, const QString& host, quint16 port) override;
    void didWrite(AsyncSocket& socket, long tag) override;
    void didDisconnect(AsyncSocket& socket, const SocketError& error) override;

private:
    HostPreviewSession(HostPreviewUi& ui, std::shared_ptr<H264Decoder> decoder);
    void closeAll();
    void stopPreview();
    void sendTouch(TouchAction action, double x, double y, double width, double height);
    void switchAnnotationOff();
    // Pen with annotation off: the canvas shows and "DRAW" 1 goes out; annotation is on once that
    // write is done.
    void switchAnnotationOn();
    // From the start of the preview: the no-answer tip once the limit passes without a picture.
    void waitForFirstPicture();
    // A picture came: the tip goes, and the wait ends.
    void pictureArrived();

    HostPreviewUi& ui_;
    const std::shared_ptr<H264Decoder> decoder_;
    bool versionTwo_ = false;
    QString mHostIP_;
    std::shared_ptr<AsyncSocket> mSocket_;
    std::atomic<bool> isAnnotation_{false};
    bool isBeingManipulated_ = false;
    bool closed_ = false;
    MoveThrottle moveThrottle_;
    NotificationCenter::Token onlyViewObserver_;
    std::shared_ptr<ImageLoader> loader_;  // the version 1 poll
    std::shared_ptr<SnapshotDecoder> snapshots_;
    std::unique_ptr<QTimer> pictureWait_;  // until the first picture
    bool pictureShown_ = false;
};

}  // namespace kelvra
