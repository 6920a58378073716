/*
 * Builds the location tip once, with its texts already filled in, and connects its two buttons.
 * Both answers close the window; confirming also writes a log line, and neither changes the status
 * kept by KRLocationServer.
 */
#include "Permission/LocationTipsWinController.h"

#include "Others/WindowLevel.h"
#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "ui_LocationTipsWinController.h"

namespace kelvra {

LocationTipsWinController* LocationTipsWinController::sharedLocationTipWindow() {
    // Created on first call and never deleted, so it outlives every caller and the returned
    // pointer can be kept.
    static LocationTipsWinController* const shared = new LocationTipsWinController();
    return shared;
}

LocationTipsWinController::LocationTipsWinController()
    : QWidget(nullptr), ui_(new Ui::LocationTipsWinController) {
    ui_->setupUi(this);
    // The dialog helper is given the same handler as the cancel button.
    makeDialogOfMainWindow(this, [this] { cancelBtnClickAction(); });
    setWhiteBackground(this);
    ui_->cancelBtn->setText(KLocalized("CancelButton_Invitate"));
    ui_->confirmBtn->setText(KLocalized("GetPermission_Button_Setting"));
    ui_->tipsLabel->setText(KLocalized("GetPermission_Title_LocationInfo"));
    connect(ui_->cancelBtn, &QAbstractButton::clicked, this,
            &LocationTipsWinController::cancelBtnClickAction);
    connect(ui_->confirmBtn, &QAbstractButton::clicked, this,
            &LocationTipsWinController::confirmBtnClickAction);
}

// The child widgets belong to this window; only the struct that points to them is freed here.
LocationTipsWinController::~LocationTipsWinController() { delete ui_; }

QLabel* LocationTipsWinController::tipsLabel() const { return ui_->tipsLabel; }

void LocationTipsWinController::cancelBtnClickAction() { close(); }

void LocationTipsWinController::confirmBtnClickAction() {
    KLOG_INFO("location settings: reading the network name needs no permission here");
    close();
}

}  // namespace kelvra
