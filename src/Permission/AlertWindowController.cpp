/*
 * Builds the notice once, on first request, and wires its two buttons to handlers that both end in
 * close(). The labels are handed out so that callers can set the title and the tip before showing
 * the window.
 */
#include "Permission/AlertWindowController.h"

#include "Others/WindowLevel.h"
#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Permission/PermissionUtils.h"
#include "Platform/Resources.h"
#include "ui_AlertWindowController.h"

namespace kelvra {

AlertWindowController* AlertWindowController::sharedAlertWindow() {
    // Held by a pointer that nothing deletes, so no widget is destroyed during static teardown,
    // when the QApplication may be gone.
    static AlertWindowController* const shared = new AlertWindowController();
    return shared;
}

AlertWindowController::AlertWindowController()
    : QWidget(nullptr), ui_(new Ui::AlertWindowController) {
    // Creates the child widgets; every ui_ member used below is valid only after this.
    ui_->setupUi(this);
    makeDialogOfMainWindow(this, [this] { alert_closeButtonClick(); });
    setWhiteBackground(this);
    ui_->alert_imageView->hide();
    ui_->alert_openPreferenceButton->setText(KLocalized("GetPermission_OpenButtonTitle"));
    ui_->alert_closeButton->setText(KLocalized("CancelButton_Invitate"));
    connect(ui_->alert_openPreferenceButton, &QAbstractButton::clicked, this,
            &AlertWindowController::alert_openPreferenceButtonClick);
    connect(ui_->alert_closeButton, &QAbstractButton::clicked, this,
            &AlertWindowController::alert_closeButtonClick);
}

// Frees only the struct of pointers; the widgets are children of this window and go with it.
AlertWindowController::~AlertWindowController() { delete ui_; }

QLabel* AlertWindowController::alert_tittle() const { return ui_->alert_tittle; }
QLabel* AlertWindowController::alert_tipText() const { return ui_->alert_tipText; }

void AlertWindowController::alert_openPreferenceButtonClick() {
    PermissionUtils::openSecurityGeneral();
    close();
}

void AlertWindowController::alert_closeButtonClick() { close(); }

}  // namespace kelvra
