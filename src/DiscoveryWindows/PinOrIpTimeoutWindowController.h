#pragma once
// The time-out window: no control connection could be started. One instance for the process.
#include <QWidget>

class QLabel;

namespace Ui {
class PinOrIpTimeoutWindowController;
}

namespace kelvra {

class FlatButton;

class PinOrIpTimeoutWindowController : public QWidget {
    Q_OBJECT
public:
    static PinOrIpTimeoutWindowController* sharedInteractionTipWindow();
    QLabel* pinOrIpTimeout_multiText() const;
    FlatButton* pinOrIpTimeout_button() const;

public slots:
    void pinOrIpTimeout_buttonClickAction();

private:
    PinOrIpTimeoutWindowController();
    ~PinOrIpTimeoutWindowController() override;
    Ui::PinOrIpTimeoutWindowController* ui_;
};

}  // namespace kelvra
