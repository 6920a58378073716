#pragma once
// The connect tip: shown while a typed address or PIN is probed, with a spinning indicator and a
// cancel button. One instance for the process. Its cancel button's identifier tells which view
// opened it and how ("showDev_ByIpConnect", "showDev_ByPinConnect", "searchDev_ByIpConnect",
// "searchDev_ByPinConnect"); whenever the window closes it posts "showDev_connectTipWindowIsClose"
// and then "searchDev_connectTipWindowIsClose".
#include <QWidget>

#include "Others/WeakDelegate.h"
#include "DiscoveryWindows/ConnectTipOperator.h"

class QLabel;
class QProgressBar;

namespace Ui {
class ConnectTipWindowController;
}

namespace kelvra {

class FlatButton;

class ConnectTipWindowController : public QWidget {
    Q_OBJECT
public:
    static ConnectTipWindowController* sharedConnectTipWindow();

    QLabel* connectTip_tipLabel() const;
    QProgressBar* connectTip_tipCircularIndicator() const;
    FlatButton* connectTip_cancelButton() const;

    ConnectTipOperator* connectTipDelegate() const { return delegate_.get(); }
    void setConnectTipDelegate(ConnectTipOperator* d) { delegate_.reset(d); }

    // Starts or stops the spinning indicator.
    void setSpinning(bool spinning);
    // Closes the window (whether shown or not) and tells everyone it closed.
    void closeWindow();

public slots:
    void connectTip_cancelButtonClickAction();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ConnectTipWindowController();
    ~ConnectTipWindowController() override;
    void afterCloseWindowPack();

    Ui::ConnectTipWindowController* ui_;
    WeakDelegate<ConnectTipOperator> delegate_;
};

}  // namespace kelvra
