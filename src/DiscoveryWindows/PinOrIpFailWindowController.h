#pragma once
// The re-enter window: an address or PIN led nowhere ("ipOrPinConnect"), or a password was refused
// ("pinCheckFail"). Its re-enter button (or Return) closes it; after a refused password of a
// connection by address the password window comes back. One instance for the process.
#include <QWidget>

class QLabel;

namespace Ui {
class PinOrIpFailWindowController;
}

namespace kelvra {

class EnterPinWindowController;
class QDCustomBtn;

class PinOrIpFailWindowController : public QWidget {
    Q_OBJECT
public:
    static PinOrIpFailWindowController* sharedInteractionTipWindow();

    QLabel* pinOripFail_imageView() const;
    QLabel* pinOripFail_tips() const;
    QDCustomBtn* pinOripFail_reEnterButton() const;

    void showWindow();

public slots:
    void reEnterButtonClickAction();

protected:
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    PinOrIpFailWindowController();
    ~PinOrIpFailWindowController() override;

    Ui::PinOrIpFailWindowController* ui_;
    EnterPinWindowController* enterPinWindow_ = nullptr;
};

}  // namespace kelvra
