#pragma once
// The keyboard tip: shown when the receiver asks for the on-screen keyboard and none can be
// started. A text, a "do not show again" box, a confirm button (stores the box, opens the keyboard
// settings where the desktop has them, closes) and a cancel button (only closes).
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kelvra {

class KeyboardReqWindow : public QWidget {
    Q_OBJECT
public:
    KeyboardReqWindow();
    ~KeyboardReqWindow() override;

    QLabel* tvContent() const { return tvContent_; }
    QCheckBox* cbShow() const { return cbShow_; }
    QPushButton* btnOpen() const { return btnOpen_; }
    QPushButton* btnClose() const { return btnClose_; }

public slots:
    void openSys();
    void closeWin();

private:
    void windowDidLoad();
    QLabel* tvContent_ = nullptr;  // children of the window
    QCheckBox* cbShow_ = nullptr;
    QPushButton* btnOpen_ = nullptr;
    QPushButton* btnClose_ = nullptr;
};

}  // namespace kelvra
