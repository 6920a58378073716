/*
 * Builds the reconnecting window from its layout and routes cancelling through one slot. The
 * button's click and the callback given to makeDialogOfMainWindow() both run
 * reconnecting_cancelButtonClickAction(), so both ways of cancelling close the window and notify
 * the delegate alike.
 */
#include "ConnectSucceedView/ReconnectingWindowController.h"

#include <QLabel>

#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Platform/Resources.h"
#include "ui_ReconnectingWindowController.h"
#include "Others/WindowLevel.h"

namespace kelvra {

ReconnectingWindowController* ReconnectingWindowController::sharedReconnectingWindow() {
    // Initialised on the first call and never deleted here, so callers may keep the pointer but
    // must not delete it.
    static ReconnectingWindowController* const shared = new ReconnectingWindowController();
    return shared;
}

ReconnectingWindowController::ReconnectingWindowController()
    : QWidget(nullptr), ui_(new Ui::ReconnectingWindowController) {
    ui_->setupUi(this);
    makeDialogOfMainWindow(this, [this] { reconnecting_cancelButtonClickAction(); });
    setWindowTitle(KLocalized("app_name"));
    tipContext_ = ui_->reconnecting_tipContext;
    cancelButton_ = ui_->reconnecting_cancelButton;
    connect(cancelButton_, &QAbstractButton::clicked, this,
            &ReconnectingWindowController::reconnecting_cancelButtonClickAction);
    windowDidLoad();
}

ReconnectingWindowController::~ReconnectingWindowController() { delete ui_; }

void ReconnectingWindowController::windowDidLoad() {
    setWhiteBackground(this);
}

void ReconnectingWindowController::reconnecting_cancelButtonClickAction() {
    close();
    // The delegate is looked up at each cancel, so one set or replaced after construction is
    // honoured.
    if (ReconnectingWindowOperator* d = delegate_.get()) d->reconnecting_cancelButtonClick();
}

}  // namespace kelvra
