/*
 * Builds the one re-enter dialog and decides what leaving it leads to. The reason for showing it
 * travels as the identifier of the re-enter button, so that has to be set before the user can act.
 * The button, a released Return and the callback given to makeDialogOfMainWindow() all end in
 * reEnterButtonClickAction(), which weighs the identifier against the connect-by-PIN flag in
 * KelvraGlobal.
 */
#include "DiscoveryWindows/PinOrIpFailWindowController.h"

#include <QApplication>
#include <QKeyEvent>

#include "Global/KelvraGlobal.h"
#include "Others/DialogWindow.h"
#include "Others/QDCustomBtn.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "DiscoveryWindows/EnterPinWindowController.h"
#include "Others/WindowLevel.h"
#include "ui_PinOrIpFailWindowController.h"

namespace kelvra {

PinOrIpFailWindowController* PinOrIpFailWindowController::sharedInteractionTipWindow() {
    static PinOrIpFailWindowController* const shared = new PinOrIpFailWindowController();
    return shared;
}

PinOrIpFailWindowController::PinOrIpFailWindowController()
    : QWidget(nullptr), ui_(new Ui::PinOrIpFailWindowController) {
    ui_->setupUi(this);
    makeDialogOfMainWindow(this, [this] { reEnterButtonClickAction(); });
    setWhiteBackground(this);
    ui_->pinOripFail_tips->setText(KLocalized("PinOripFail_tips"));
    QDCustomBtn* button = ui_->pinOripFail_reEnterButton;
    button->setDefaultTitle(KLocalized("PinOripFail_ReEnterButton"));
    // A copy of the application's font, so only the size differs from the other texts.
    QFont font = QApplication::font();
    font.setPointSize(16);
    button->setDefaultFont(font);
    button->setDefaultTitleColor(Qt::red);
    button->setTextAlignment(1);
    button->setTextUnderLineStyle(QDCustomBtn::SingleUnderline);
    button->setTarget(this);
    // The slot is named by a string the compiler does not check: renaming the method means
    // changing this text too.
    button->setAction("reEnterButtonClickAction");
}

PinOrIpFailWindowController::~PinOrIpFailWindowController() { delete ui_; }

QLabel* PinOrIpFailWindowController::pinOripFail_imageView() const {
    return ui_->pinOripFail_imageView;
}
QLabel* PinOrIpFailWindowController::pinOripFail_tips() const { return ui_->pinOripFail_tips; }
QDCustomBtn* PinOrIpFailWindowController::pinOripFail_reEnterButton() const {
    return ui_->pinOripFail_reEnterButton;
}

void PinOrIpFailWindowController::showWindow() {
    show();
    raise();
    activateWindow();
}

// Three outcomes: "pinCheckFail" on a connection by PIN only hides the window; "pinCheckFail"
// otherwise shows the password window and clears both flags; another identifier just clears both
// flags.
void PinOrIpFailWindowController::reEnterButtonClickAction() {
    hide();
    const bool pinCheckFail =
        ui_->pinOripFail_reEnterButton->identifier() == QLatin1String("pinCheckFail");
    // Leaves before the resets below, so the connect-by-PIN flag stays set.
    if (pinCheckFail && KelvraGlobal::getIsConnectByPin()) return;
    if (pinCheckFail) {
        // Fetched at the first need and then kept; the window is shared, so it is not deleted
        // here.
        if (!enterPinWindow_)
            enterPinWindow_ = EnterPinWindowController::sharedInteractionTipWindow();
        enterPinWindow_->showWindow();
        KCONSOLE("re-enter: the password window shows again");
    }
    KelvraGlobal::setIsConnectByIp(false);
    KelvraGlobal::setIsConnectByPin(false);
}

void PinOrIpFailWindowController::keyReleaseEvent(QKeyEvent* event) {
    // Return, or the keypad's Enter.
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // A held key can send repeated releases; only the real one counts, so the action runs once per
    // press.
    if (returnKey && !event->isAutoRepeat()) reEnterButtonClickAction();
}

}  // namespace kelvra
