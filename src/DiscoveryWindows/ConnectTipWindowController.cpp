/*
 * Runs the connect tip's cancel and close paths. The cancel action first tells the delegate which
 * kind of connect was given up, then closes; the title bar's button closes without telling the
 * delegate. Both paths end in closeWindow, which hides the window and posts the notifications. The
 * instance is reused, so the text, identifier and delegate are those of whoever opened it last.
 */
#include "DiscoveryWindows/ConnectTipWindowController.h"

#include <QCloseEvent>

#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Others/WindowLevel.h"
#include "ui_ConnectTipWindowController.h"

namespace kelvra {

// Made on the first call and never deleted, so pointers to it stay valid until the process ends.
ConnectTipWindowController* ConnectTipWindowController::sharedConnectTipWindow() {
    static ConnectTipWindowController* const shared = new ConnectTipWindowController();
    return shared;
}

ConnectTipWindowController::ConnectTipWindowController()
    : QWidget(nullptr), ui_(new Ui::ConnectTipWindowController) {
    ui_->setupUi(this);
    setWhiteBackground(this);
    makeDialogOfMainWindow(this, [this] { connectTip_cancelButtonClickAction(); });
    connect(ui_->connectTip_cancelButton, &QAbstractButton::clicked, this,
            &ConnectTipWindowController::connectTip_cancelButtonClickAction);
}

ConnectTipWindowController::~ConnectTipWindowController() { delete ui_; }

QLabel* ConnectTipWindowController::connectTip_tipLabel() const { return ui_->connectTip_tipLabel; }
QProgressBar* ConnectTipWindowController::connectTip_tipCircularIndicator() const {
    return ui_->connectTip_tipCircularIndicator;
}
FlatButton* ConnectTipWindowController::connectTip_cancelButton() const {
    return ui_->connectTip_cancelButton;
}

// True gives the range 0 to 0, which is busy; false gives 0 to 1, an ordinary still bar.
void ConnectTipWindowController::setSpinning(bool spinning) {
    // A progress bar without a range is the platform's busy indicator.
    ui_->connectTip_tipCircularIndicator->setRange(0, spinning ? 0 : 1);
}

// The identifier picks both the delegate's method and its argument: "showDev_ByPinConnect" leads
// to showDev_cancelButtonClickOperator(false). With an unknown identifier or no delegate nobody is
// called, but the window still closes.
void ConnectTipWindowController::connectTip_cancelButtonClickAction() {
    const QString id = ui_->connectTip_cancelButton->identifier();
    ConnectTipOperator* d = delegate_.get();
    if (d) {
        if (id == QLatin1String("showDev_ByIpConnect"))
            d->showDev_cancelButtonClickOperator(true);
        else if (id == QLatin1String("showDev_ByPinConnect"))
            d->showDev_cancelButtonClickOperator(false);
        else if (id == QLatin1String("searchDev_ByIpConnect"))
            d->searchDev_cancelButtonClickOperator(true);
        else if (id == QLatin1String("searchDev_ByPinConnect"))
            d->searchDev_cancelButtonClickOperator(false);
    }
    // Comes after the delegate's call, so the view knows of the cancel before the close is posted.
    closeWindow();
}

// Uses hide() rather than close(), which would come back here through closeEvent. The
// notifications go out even when the window was already hidden.
void ConnectTipWindowController::closeWindow() {
    hide();
    afterCloseWindowPack();
}

void ConnectTipWindowController::closeEvent(QCloseEvent* event) {
    // The title bar's close button: the window goes as any other close.
    event->ignore();
    closeWindow();
}

void ConnectTipWindowController::afterCloseWindowPack() {
    KCONSOLE("connect tipWindow close~~~~~~~~~~~~");
    NotificationCenter::defaultCenter().post(QStringLiteral("showDev_connectTipWindowIsClose"));
    NotificationCenter::defaultCenter().post(QStringLiteral("searchDev_connectTipWindowIsClose"));
}

}  // namespace kelvra
