#pragma once
// The tip that asks for location access. Reading the network name needs none here, so start-up
// never shows it (KRLocationServer reports "allowed"); it stays for the start-up check that asks.
// One instance for the process.
#include <QWidget>

class QLabel;

namespace Ui {
class LocationTipsWinController;
}

namespace kelvra {

class FlatButton;

class LocationTipsWinController : public QWidget {
    Q_OBJECT
public:
    static LocationTipsWinController* sharedLocationTipWindow();

    void cancelBtnClickAction();
    // No settings pane applies: the tip closes.
    void confirmBtnClickAction();

    QLabel* tipsLabel() const;

private:
    LocationTipsWinController();
    ~LocationTipsWinController() override;
    Ui::LocationTipsWinController* ui_;
};

}  // namespace kelvra
