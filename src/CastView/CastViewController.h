#pragma once
// The casting view: shown in the main window while a cast runs. It holds no cast logic: every
// button goes to its castDelegate (the connected session) through CastOperator. It also answers
// the receiver's keyboard key ("toggleKeyboardViewer") and owns the keyboard tip window.
//
// Pause: the main window is asked to minimise first, and the pause reaches the receiver 0.2 s after
// a window of the application reports that it has minimised (so the receiver's picture freezes
// after the window has left the screen). Where the desktop never reports the minimise (no window
// manager, or one that cannot minimise), the pause goes out one second after the press anyway.
#include <QPointer>
#include <QWidget>

#include <memory>

#include "CastView/CastOperator.h"
#include "ConnectSucceedView/MasterControlMessage.h"
#include "Others/TextFieldExpand/ButtonExpandOperator.h"
#include "Platform/NotificationCenter.h"

class QFrame;
class QLabel;
class QSlider;
class QTimer;

namespace Ui {
class CastViewController;
}

namespace kelvra {

class ButtonExpand;
class KeyboardReqWindow;
class QDCustomBtn;

class CastViewController : public QWidget, public ButtonExpandOperator {
    Q_OBJECT
public:
    // How long after the press a pause goes out when no minimise was reported.
    static constexpr int kPauseWithoutMinimiseMs = 1000;
    static constexpr int kPauseAfterMinimiseMs = 200;

    explicit CastViewController(QWidget* parent = nullptr);
    ~CastViewController() override;

    CastOperator* castDelegate() const { return castDelegate_.get(); }
    void setCastDelegate(CastOperator* delegate) { castDelegate_.reset(delegate); }

    // Outlets.
    QFrame* cast_boxView() const;
    QLabel* cast_connectToLable() const;
    QLabel* cast_connectDeviceName() const;
    QLabel* cast_connectDeviceIp() const;
    QDCustomBtn* cast_fullScreenButton() const;
    QLabel* cast_fullScreenLabel() const;
    QDCustomBtn* cast_disconnectButton() const;
    QLabel* cast_disconnectLabel() const;
    QLabel* cast_signalImage() const;
    QLabel* cast_imageView() const;
    QLabel* cast_imageViewLabel() const;
    QDCustomBtn* cast_pauseButton() const;
    QDCustomBtn* cast_stopButton() const;
    QDCustomBtn* cast_masterControlButton() const;
    QDCustomBtn* cast_fileShareButton() const;
    QDCustomBtn* cast_volumeAdjustButton() const;
    QLabel* cast_volumeBackGroundImage() const;
    QSlider* cast_volumeAdjustSlider() const;
    QDCustomBtn* cast_screenGroupButton() const;
    ButtonExpand* cast_setButton() const;
    QLabel* cast_waitingRoomTips() const;

    bool isPauseCast() const { return isPauseCast_; }
    bool isClickPauseCast() const { return isClickPauseCast_; }
    bool keyboardIsShowing() const { return keyboardIsShowing_; }
    KeyboardReqWindow* keybodWindows() const { return keybodWindows_.get(); }

    // Shows the receiver's name (the session renames the receiver while the view shows).
    void setDeviceName(const QString& name);
    // The full-screen control for the receiver's cast state: full screen offers to leave it.
    void updateFullScreenControl(CastState castState);
    // The waiting room: its tip shows and the picture's caption says that nothing is cast yet;
    // out of it, the caption of a running (or paused) cast comes back.
    void showWaitingRoom(bool waiting);

public slots:
    void cast_fullScreenButtonClickAction(QObject* sender = nullptr);
    void cast_disconnectButtonClickAction(QObject* sender = nullptr);
    void cast_pauseButtonClickAction(QObject* sender = nullptr);
    void cast_stopButtonClickAction(QObject* sender = nullptr);
    void cast_fileShareButtonClickAction(QObject* sender = nullptr);
    void cast_masterControlButtonClickAction(QObject* sender = nullptr);
    void cast_volumeAdjustButtonClickAction(QObject* sender = nullptr);
    void cast_screenGroupButtonClickAction(QObject* sender = nullptr);

    void packPauseCastClick();
    void afterWindowMiniaturizePack();
    void toggleKeyboardViewer();
    void showKbodWindow();

public:
    // ButtonExpandOperator: only this view's own settings button does something.
    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void viewDidLoad();
    void showPauseImages(bool paused);

    Ui::CastViewController* ui_;
    WeakDelegate<CastOperator> castDelegate_;
    bool isPauseCast_ = false;
    bool isClickPauseCast_ = false;
    bool keyboardIsShowing_ = false;
    std::unique_ptr<KeyboardReqWindow> keybodWindows_;
    QTimer* pauseFallback_ = nullptr;
    NotificationCenter::Token keyboardToken_;
};

}  // namespace kelvra
