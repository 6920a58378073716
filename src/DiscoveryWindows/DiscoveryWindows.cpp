/*
 * Fills and shows the process-wide windows on behalf of the discovery views. Each function fetches
 * the shared instance, sets its content and then shows it, so a later call replaces what an
 * earlier one set. Only the notice window is put off to the main queue; the others are shown
 * before the call returns. ClickCounter stands apart and holds its own state.
 */
#include "DiscoveryWindows/DiscoveryWindows.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QProgressBar>
#include <QUrl>

#include "Global/KelvraGlobal.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Others/FlatButton.h"
#include "Others/PeerTextLabel.h"
#include "Others/QDCustomBtn.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "DiscoveryWindows/ConnectTipWindowController.h"
#include "DiscoveryWindows/EnterPinWindowController.h"
#include "DiscoveryWindows/PinOrIpFailWindowController.h"
#include "DiscoveryWindows/PinOrIpTimeoutWindowController.h"
#include "Others/WindowLevel.h"
#include "SettingsMenu/SettingsMenu.h"

namespace kelvra::discovery_windows {

void showConnectTip(const QString& text, const QString& buttonTitle, const QString& identifier,
                    ConnectTipOperator* delegate) {
    ConnectTipWindowController* tip = ConnectTipWindowController::sharedConnectTipWindow();
    setFloatingWindowLevel(tip);
    tip->connectTip_tipLabel()->setText(text);
    tip->connectTip_cancelButton()->setText(buttonTitle);
    // The identifier and the delegate belong together: a cancel click uses the one to choose what
    // to call on the other, so both are replaced at every opening.
    tip->connectTip_cancelButton()->setIdentifier(identifier);
    tip->setSpinning(true);
    tip->setConnectTipDelegate(delegate);
    tip->show();
    tip->raise();
}

// Posts the tip's close notifications even when the tip was not visible.
void closeConnectTip() { ConnectTipWindowController::sharedConnectTipWindow()->closeWindow(); }

bool isConnectTipVisible() {
    return ConnectTipWindowController::sharedConnectTipWindow()->isVisible();
}

void showFailWindow(const QString& identifier) {
    PinOrIpFailWindowController* fail = PinOrIpFailWindowController::sharedInteractionTipWindow();
    setFloatingWindowLevel(fail);
    fail->pinOripFail_reEnterButton()->setIdentifier(identifier);
    fail->showWindow();
}

void showTimeoutWindow() {
    PinOrIpTimeoutWindowController* window =
        PinOrIpTimeoutWindowController::sharedInteractionTipWindow();
    window->show();
    window->raise();
}

void showPasswordWindow(const QString& title) {
    EnterPinWindowController* window = EnterPinWindowController::sharedInteractionTipWindow();
    // The title has to be set before showWindow, which copies it into the field's accessible name.
    showPeerText(window->enterPin_tipTittle(), title, PeerTextFit::Paragraph, 3);
    // Confirming uses this remembered text, so a leftover from an earlier receiver must not
    // survive into the new prompt.
    window->setTmpEditVal(QString());
    window->showWindow();
}

bool isPasswordWindowVisible() {
    return EnterPinWindowController::sharedInteractionTipWindow()->isVisible();
}

bool isWarnWindowVisible() {
    return MasterControlWarnWindowController::sharedInteractionTipWindow()->isVisible();
}

// Returns before the modal run begins, so isWarnWindowVisible() can still be false right
// afterwards. The notice itself is set at once.
void runWarnWindowModal(const QString& text, const QString& buttonTitle,
                        const QString& identifier) {
    MasterControlWarnWindowController* warn =
        MasterControlWarnWindowController::sharedInteractionTipWindow();
    setFloatingWindowLevel(warn);
    warn->setNotice(text, buttonTitle, identifier);
    // The modal run starts after the socket event that asked for it is handled, so no reply of the
    // same read is handled inside it.
    MainQueue::runAsync(
        [] { MasterControlWarnWindowController::sharedInteractionTipWindow()->runModal(); });
}

// The gap is measured from the previous click, not from the first of the run, and a gap equal to
// the interval still counts. With an interval of 400 ms, clicks at 1000, 1300 and 1600 return 1, 2
// and 3, and one at 2100 returns 1. Times must be 0 or more, as a negative last time means no
// click yet.
int ClickCounter::click(qint64 nowMs) {
    if (lastMs_ >= 0 && nowMs - lastMs_ <= QApplication::doubleClickInterval())
        ++count_;
    else
        count_ = 1;
    lastMs_ = nowMs;
    return count_;
}

void revealLogFolder() { SettingsMenu::revealLogFolder(); }

}  // namespace kelvra::discovery_windows
