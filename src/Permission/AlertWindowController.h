#pragma once
// The notice of the sound driver's installation, which nothing starts (the virtual audio device
// is a null sink of the sound server here). One instance for the process.
#include <QWidget>

class QLabel;

namespace Ui {
class AlertWindowController;
}

namespace kelvra {

class AlertWindowController : public QWidget {
    Q_OBJECT
public:
    static AlertWindowController* sharedAlertWindow();

    // No security pane applies: the window closes.
    void alert_openPreferenceButtonClick();
    void alert_closeButtonClick();

    QLabel* alert_tittle() const;
    QLabel* alert_tipText() const;

private:
    AlertWindowController();
    ~AlertWindowController() override;
    Ui::AlertWindowController* ui_;
};

}  // namespace kelvra
