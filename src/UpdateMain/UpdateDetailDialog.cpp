/*
 * Offers an update and turns the answer into notifications or a stored refusal time. The
 * constructor binds the form's widgets and has windowDidLoad set texts and focus; showWindow then
 * records who asked, and updateNow and closeDialog act on that. Both answers only hide the dialog,
 * so it can be shown again with another fromType.
 */
#include "UpdateMain/UpdateDetailDialog.h"

#include <QDateTime>
#include <QLabel>
#include <QTextBrowser>

#include "Global/settings.h"
#include "Others/FlatButton.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Others/WindowLevel.h"
#include "UpdateMain/UpdateSettings.h"
#include "ui_UpdateDetailDialog.h"
#include "Others/TabOrder.h"

namespace kelvra {

UpdateDetailDialog::UpdateDetailDialog(QWidget* parent)
    : QDialog(parent), ui_(new Ui::UpdateDetailDialog) {
    ui_->setupUi(this);
    updateTitle_ = ui_->updateTitle;
    updateDTitle_ = ui_->updateDTitle;
    updateDetails_ = ui_->updateDetails;
    cancelBtn_ = ui_->cancelBtn;
    updateBtn_ = ui_->updateBtn;
    connect(updateBtn_, &QAbstractButton::clicked, this, &UpdateDetailDialog::updateNow);
    connect(cancelBtn_, &QAbstractButton::clicked, this, &UpdateDetailDialog::closeDialog);
    // Must stay last: it dereferences the widget pointers taken from the form above.
    windowDidLoad();
}

// Frees only the form's structure of pointers; the widgets are children of the dialog and go with
// it.
UpdateDetailDialog::~UpdateDetailDialog() { delete ui_; }

void UpdateDetailDialog::windowDidLoad() {
    setWindowTitle(update::kApplicationName);
    setWhiteBackground(this);
    updateBtn_->setText(KLocalized("Update_Now"));
    cancelBtn_->setText(KLocalized("Update_Cancel"));
    updateTitle_->setText(KLocalized("Update_Available"));
    updateDTitle_->setText(KLocalized("Update_Detail"));
    // Return answers "Update_Now", Escape "Update_Cancel" (QDialog's reject).
    updateBtn_->setDefault(true);
    // Tab leaves the release notes for the buttons rather than stepping through their links, and
    // reaches both buttons.
    updateDetails_->setTabChangesFocus(true);
    makeButtonsReachableByTab(this);
    // The notes' frame shows the focus (the platform's frame does not), in the window's colours.
    updateDetails_->setStyleSheet(QStringLiteral(
        "QTextBrowser { background: white; color: rgb(34, 34, 34); border: 1px solid "
        "rgb(184, 184, 184); } QTextBrowser:focus { border: 2px solid rgb(38, 110, 205); }"));
    setFloatingWindowLevel(this);
}

void UpdateDetailDialog::showWindow(int fromType) {
    fromType_ = fromType;
    show();
    raise();
    activateWindow();
}

void UpdateDetailDialog::updateNow() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Any other fromType posts no start request, yet the dialog still hides and "stopMirrorToHost"
    // is still posted.
    if (fromType_ == 0)
        center.post(QStringLiteral("app_KelvraStartUpdate"));
    else if (fromType_ == 1)
        center.post(QStringLiteral("KelvraStartUpdate"));
    hide();
    center.post(QStringLiteral("stopMirrorToHost"));
}

void UpdateDetailDialog::closeDialog() {
    hide();
    if (fromType_ == 0) {
        // Milliseconds become seconds with a fraction: 1700000000500 is stored as 1700000000.5.
        Settings::standard().setDouble(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0,
                                       defaults_key::ReqUpdateTimeRemain);
    }
}

}  // namespace kelvra
