#pragma once
// The preview window: the receiver's screen on this computer, worked with the mouse and keyboard.
// HostPreviewWindowController (landscape, layout "HostPreviewWindowController") serves receivers
// whose screen rotation is 0 or 180 degrees, VerticalHostPreviewWindowController (portrait, layout
// "VerticalHostPreviewWindowController") 90 or 270. The connected view makes the one that matches,
// shows it and calls startPreview with the receiver's address.
//
// The window is the widgets of a HostPreviewSession, which holds the control connection and the
// rules: a toolbar (Back, Home, Pen, Delete), the display of the decoded pictures with a loading tip
// until the first one, the annotation canvas over the picture (shown while annotating), and a
// hidden text field that takes the typing. Mouse presses, drags and releases over the picture become touches,
// a right click a long press.
//
// Closing with the title bar's close button posts "ifpWindowWillClose" 0.5 s later; closeWindow()
// (the program's own close) does not. Either way the preview stops (HostPreviewSession).
//
// Main thread only.
#include <QMainWindow>

#include <memory>

#include "HostPreview/Annotation/MouseDelegate.h"
#include "HostPreview/HostPreviewUi.h"

class QAction;
class QLabel;
class QLineEdit;

namespace Ui {
class HostPreviewWindowController;
}

namespace kelvra {

class H264Decoder;
class HostPreviewSession;
class PreviewVideoView;
class drawView;

class HostPreviewWindowController : public QMainWindow, public HostPreviewUi, public MouseDelegate {
    Q_OBJECT
public:
    // `decoder`: the run's preview decoder, handed to the window's session.
    explicit HostPreviewWindowController(std::shared_ptr<H264Decoder> decoder = {},
                                         QWidget* parent = nullptr);
    ~HostPreviewWindowController() override;

    virtual bool isPortrait() const { return false; }

    // What the connected view calls.
    void startPreview(const QString& address);
    bool isSocketConnected(const QString& address) const;
    void initSocket();
    void sendTvMirrorCommand(int64_t command);
    // Closes the window as the program (no "ifpWindowWillClose").
    void closeWindow();

    HostPreviewSession& session() const { return *session_; }
    QWidget* contentView() const { return contentView_; }
    PreviewVideoView* videoView() const { return videoView_; }
    drawView* annotationView() const { return annotationView_; }
    QLabel* loadingTipTextField() const { return loadingTip_; }
    QLineEdit* input_touch_textField() const { return input_; }
    QAction* btnTVBack() const { return back_; }
    QAction* btnTVHome() const { return home_; }
    QAction* btnTVPen() const { return pen_; }
    QAction* btnTVDelete() const { return delete_; }

    // HostPreviewUi.
    void closePreviewWindow() override { closeWindow(); }
    void showLoadingTip(bool shown) override;
    bool loadingTipShown() const override;
    void showNoAnswerTip() override;
    void showPicture(const std::shared_ptr<const BgraPicture>& picture) override;
    void unSetupVideoLayer() override;
    void creatWarnWindow(const QString& text, const QString& buttonTitle,
                         const QString& identifier) override;
    void annotationSwitchedOff() override;
    void annotationSwitchedOn() override;
    void showAnnotationCanvas(bool shown) override;

    // MouseDelegate (the canvas).
    void mouseDidTouchDown(QPointF point, int32_t color, int32_t size) override;
    void mouseDidMoved(QPointF point) override;
    void mouseDidTouchUp(QPointF point) override;
    void clearAllAnnotation() override;
    void cursorControl() override;
    void drawOperator() override;

protected:
    // The widgets a layout supplies.
    struct Outlets {
        QWidget* contentView;
        PreviewVideoView* videoView;
        QLabel* loadingTip;
        drawView* annotationView;
        QAction *back, *home, *pen, *del;
    };
    // For the portrait window, which loads its own layout and then calls windowDidLoad.
    struct NoLayout {};
    HostPreviewWindowController(std::shared_ptr<H264Decoder> decoder, QWidget* parent, NoLayout);
    void windowDidLoad(const Outlets& outlets);

    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopWhenMouseOut();
    bool handleMouse(QEvent* event);
    bool handleKey(QEvent* event);

    Ui::HostPreviewWindowController* ui_ = nullptr;
    std::shared_ptr<HostPreviewSession> session_;
    QWidget* contentView_ = nullptr;
    PreviewVideoView* videoView_ = nullptr;
    QLabel* loadingTip_ = nullptr;
    drawView* annotationView_ = nullptr;
    QLineEdit* input_ = nullptr;
    QAction *back_ = nullptr, *home_ = nullptr, *pen_ = nullptr, *delete_ = nullptr;
    bool closingByProgram_ = false;
};

class VerticalHostPreviewWindowController : public HostPreviewWindowController {
    Q_OBJECT
public:
    explicit VerticalHostPreviewWindowController(std::shared_ptr<H264Decoder> decoder = {},
                                                 QWidget* parent = nullptr);
    ~VerticalHostPreviewWindowController() override;
    bool isPortrait() const override { return true; }

    // The frame of the first screen.
    static QRect screenRect();
    // The height of the application's menu bar (the main window's), 0 without one.
    static int mainMenuBarHeight();

private:
    struct Layout;
    std::unique_ptr<Layout> layout_;
};

}  // namespace kelvra
