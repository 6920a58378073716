/*
 * Runs one shared prompt as either a question or a notice, depending on the identifier given to
 * showPermission. That identifier is kept on the open button itself, and the click handlers read
 * it back to decide what an answer means, so nothing else links the showing to the answer. Each
 * handler finishes by closing the window.
 */
#include "Permission/GetPermissionWindowController.h"

#include <QLayout>

#include <algorithm>

#include "Others/WindowLevel.h"
#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Permission/PermissionUtils.h"
#include "Platform/Resources.h"
#include "RemoteControl/ReverseControlConsent.h"
#include "ui_GetPermissionWindowController.h"

namespace kelvra {

namespace {
// Tested when the window is shown and in both handlers. A caller's string must match it exactly,
// or the prompt becomes a notice and no answer is stored.
constexpr const char* kRemoteControlIdentifier = "getPermission_remoteControl";
}  // namespace

GetPermissionWindowController* GetPermissionWindowController::sharedGetPermissionWindow() {
    static GetPermissionWindowController* const shared = new GetPermissionWindowController();
    return shared;
}

GetPermissionWindowController::GetPermissionWindowController()
    : QWidget(nullptr), ui_(new Ui::GetPermissionWindowController) {
    ui_->setupUi(this);
    makeDialogOfMainWindow(this);
    setWhiteBackground(this);
    ui_->getPermission_imageView->hide();
    ui_->getPermission_openButton->setText(KLocalized("GetPermission_OpenButtonTitle"));
    ui_->getPermission_closeButton->setText(KLocalized("CancelButton_Invitate"));
    // Starts hidden; showPermission decides for each prompt whether there is something to allow.
    ui_->getPermission_openButton->hide();
    connect(ui_->getPermission_openButton, &QAbstractButton::clicked, this,
            &GetPermissionWindowController::getPermission_openButtonClickAction);
    connect(ui_->getPermission_closeButton, &QAbstractButton::clicked, this,
            &GetPermissionWindowController::getPermission_denyButtonClickAction);
}

GetPermissionWindowController::~GetPermissionWindowController() { delete ui_; }

QLabel* GetPermissionWindowController::getPermission_title() const {
    return ui_->getPermission_title;
}
QLabel* GetPermissionWindowController::getPermission_text() const {
    return ui_->getPermission_text;
}
FlatButton* GetPermissionWindowController::getPermission_openButton() const {
    return ui_->getPermission_openButton;
}
FlatButton* GetPermissionWindowController::getPermission_closeButton() const {
    return ui_->getPermission_closeButton;
}

void GetPermissionWindowController::showPermission(const QString& title, const QString& text,
                                                   const QString& openIdentifier) {
    ui_->getPermission_title->setText(title);
    ui_->getPermission_text->setText(text);
    // Replaces the identifier of the previous prompt. If that one is still open and unanswered, a
    // click from here on answers the new one.
    ui_->getPermission_openButton->setIdentifier(openIdentifier);
    // The reverse-control question answers here; no settings pane grants the others.
    const bool question = openIdentifier == QLatin1String(kRemoteControlIdentifier);
    // The instance is reused, so texts, visibility and default are set for both cases on every
    // call; otherwise a notice shown after a question would still offer its "Allow" button.
    ui_->getPermission_openButton->setText(question ? KLocalized("GetPermission_Allow")
                                                    : KLocalized("GetPermission_OpenButtonTitle"));
    ui_->getPermission_closeButton->setText(question ? KLocalized("GetPermission_DontAllow")
                                                     : KLocalized("CancelButton_Invitate"));
    ui_->getPermission_openButton->setVisible(question);
    ui_->getPermission_openButton->setDefault(!question);
    ui_->getPermission_closeButton->setDefault(question);
    // The window takes the height its texts need at its width (the texts differ a lot).
    layout()->activate();
    // The layout was activated first so that this measures the new texts and button visibility.
    // Wrapped labels grow taller as the width shrinks, hence the height is asked for at the
    // current width where the layout supports that.
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : layout()->totalSizeHint().height();
    // The width stays as it is. With a minimum height of 150, texts needing 210 give 210, and
    // texts needing 120 give 150, so the window also shrinks again after a long text.
    resize(width(), std::max(minimumHeight(), needed));
    show();
    // show() does nothing to a window already visible, so a repeated prompt has to be brought
    // forward and given the focus separately.
    raise();
    activateWindow();
}

void GetPermissionWindowController::getPermission_openButtonClickAction() {
    const QString id = ui_->getPermission_openButton->identifier();
    // Consent is stored only under the question's identifier; the screen recording one just
    // reaches a logged call.
    if (id == QLatin1String(kRemoteControlIdentifier))
        ReverseControlConsent::store(true);
    else if (id == QLatin1String("getPermission_captureScreen"))
        PermissionUtils::openScreenRecording();
    close();
}

void GetPermissionWindowController::getPermission_denyButtonClickAction() {
    // Closing a notice must not count as a refusal, so "false" is stored only when the question
    // was asked.
    if (ui_->getPermission_openButton->identifier() == QLatin1String(kRemoteControlIdentifier))
        ReverseControlConsent::store(false);
    close();
}

}  // namespace kelvra
