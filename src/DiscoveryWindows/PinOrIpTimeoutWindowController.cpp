/*
 * Builds the one time-out dialog, with a text and a confirm button. The button and the callback
 * given to makeDialogOfMainWindow() take the same way out, pinOrIpTimeout_buttonClickAction(),
 * which closes the window and changes no connection state.
 */
#include "DiscoveryWindows/PinOrIpTimeoutWindowController.h"

#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Platform/Resources.h"
#include "Others/WindowLevel.h"
#include "ui_PinOrIpTimeoutWindowController.h"

namespace kelvra {

PinOrIpTimeoutWindowController* PinOrIpTimeoutWindowController::sharedInteractionTipWindow() {
    // Made at the first call and kept for later ones; as a QWidget it needs the QApplication to
    // exist and the call to come from the GUI thread.
    static PinOrIpTimeoutWindowController* const shared = new PinOrIpTimeoutWindowController();
    return shared;
}

PinOrIpTimeoutWindowController::PinOrIpTimeoutWindowController()
    : QWidget(nullptr), ui_(new Ui::PinOrIpTimeoutWindowController) {
    ui_->setupUi(this);
    // Captures this, so the callback must not outlive the window.
    makeDialogOfMainWindow(this, [this] { pinOrIpTimeout_buttonClickAction(); });
    setWhiteBackground(this);
    ui_->pinOrIpTimeout_multiText->setText(KLocalized("PinOrIpTimeout_MultiText"));
    ui_->pinOrIpTimeout_button->setText(KLocalized("ConfirmButton"));
    connect(ui_->pinOrIpTimeout_button, &QAbstractButton::clicked, this,
            &PinOrIpTimeoutWindowController::pinOrIpTimeout_buttonClickAction);
}

PinOrIpTimeoutWindowController::~PinOrIpTimeoutWindowController() { delete ui_; }
QLabel* PinOrIpTimeoutWindowController::pinOrIpTimeout_multiText() const {
    return ui_->pinOrIpTimeout_multiText;
}
FlatButton* PinOrIpTimeoutWindowController::pinOrIpTimeout_button() const {
    return ui_->pinOrIpTimeout_button;
}
void PinOrIpTimeoutWindowController::pinOrIpTimeout_buttonClickAction() { close(); }

}  // namespace kelvra
