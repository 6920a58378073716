/*
 * Takes the receiver's password from the user and hands it to KelvraGlobal. Each change of the
 * field runs controlTextDidChange, which keeps the last accepted text in tmpEditVal_; confirming
 * reads that copy, not the field. The Enter key and the confirm button share one path, and
 * cancelling also drops the chosen device. The window is only hidden and then reused, so closing
 * has to empty the field.
 */
#include "DiscoveryWindows/EnterPinWindowController.h"

#include <QCloseEvent>

#include "Global/KelvraGlobal.h"
#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Others/TextFieldExpand/TextFieldExpand.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Others/PinOrIpFormatter.h"
#include "Others/WindowLevel.h"
#include "ui_EnterPinWindowController.h"

namespace kelvra {

// Built on first use and kept until the process ends; the callers share its field and its
// remembered text.
EnterPinWindowController* EnterPinWindowController::sharedInteractionTipWindow() {
    static EnterPinWindowController* const shared = new EnterPinWindowController();
    return shared;
}

EnterPinWindowController::EnterPinWindowController()
    : QWidget(nullptr),
      ui_(new Ui::EnterPinWindowController),
      pinFormatter_(new PinFormatter(this)) {
    ui_->setupUi(this);
    // The callback handed over here does the same as the cancel button.
    makeDialogOfMainWindow(this, [this] { enterPin_cancelButtonClickAction(); });
    setWhiteBackground(this);
    ui_->enterPin_cancelButton->setText(KLocalized("CancelButton"));
    ui_->enterPin_confirmButton->setText(KLocalized("ConfirmButton"));
    TextFieldExpand* field = ui_->enterPin_pinTextField;
    field->setFrame(false);  // no focus ring; a line under the field instead
    // A control with a style sheet of its own draws with the desktop's palette, not its window's:
    // the sheet gives it the window's light colours itself, or a dark desktop theme darkens it
    // inside the white window.
    const QPalette light = lightPalette();
    field->setStyleSheet(
        QStringLiteral("border: none; border-bottom: 1px solid rgb(200, 200, 200); "
                       "background-color: %1; color: %2; selection-background-color: %3; "
                       "selection-color: %4;")
            .arg(light.color(QPalette::Base).name(), light.color(QPalette::Text).name(),
                 light.color(QPalette::Highlight).name(),
                 light.color(QPalette::HighlightedText).name()));
    setLightColours(field);
    // Through this delegate the Enter key arrives as enterPin_EnterKeyIsUpOperator.
    field->setTextFieldExpandDelegate(this);
    field->setIdentifier(QStringLiteral("enterIpNameEdit"));
    field->setText(QString());
    pinFormatter_->setInputMaxLength(8);
    field->setValidator(pinFormatter_);
    field->setFocus();
    tmpEditVal_ = QString();
    ui_->enterPin_inputEmptyTip->setText(KLocalized("InputEmptyTipContext"));
    ui_->enterPin_inputEmptyTip->hide();
    // Connected after the field has been set up, so the setText above does not run the slot.
    connect(field, &QLineEdit::textChanged, this, &EnterPinWindowController::controlTextDidChange);
    connect(ui_->enterPin_confirmButton, &QAbstractButton::clicked, this,
            &EnterPinWindowController::enterPin_confirmButtonClickAction);
    connect(ui_->enterPin_cancelButton, &QAbstractButton::clicked, this,
            &EnterPinWindowController::enterPin_cancelButtonClickAction);
}

EnterPinWindowController::~EnterPinWindowController() { delete ui_; }

QLabel* EnterPinWindowController::enterPin_tipTittle() const { return ui_->enterPin_tipTittle; }
TextFieldExpand* EnterPinWindowController::enterPin_pinTextField() const {
    return ui_->enterPin_pinTextField;
}
FlatButton* EnterPinWindowController::enterPin_cancelButton() const {
    return ui_->enterPin_cancelButton;
}
FlatButton* EnterPinWindowController::enterPin_confirmButton() const {
    return ui_->enterPin_confirmButton;
}
QLabel* EnterPinWindowController::enterPin_inputEmptyTip() const {
    return ui_->enterPin_inputEmptyTip;
}

void EnterPinWindowController::showWindow() {
    // A screen reader names the field by the window's title (which names the receiver).
    ui_->enterPin_pinTextField->setAccessibleName(ui_->enterPin_tipTittle->text());
    // Shown and activated before the focus is set, so that typing goes to the field at once.
    show();
    raise();
    activateWindow();
    ui_->enterPin_pinTextField->setFocus();
}

// As controlTextDidChange uses it, true means that the field's text may stay and false that it
// must be put back.
bool EnterPinWindowController::removeChinese() const {
    return KelvraGlobal::removeChinese(ui_->enterPin_pinTextField->text());
}

// A refused text is replaced by the last accepted one: with "12" remembered, a refused change
// brings "12" back. That setText emits textChanged and enters this slot again, but it cannot go on
// for ever, since setting the same text a second time emits nothing.
void EnterPinWindowController::controlTextDidChange() {
    ui_->enterPin_inputEmptyTip->hide();
    if (removeChinese())
        tmpEditVal_ = ui_->enterPin_pinTextField->text();
    else
        ui_->enterPin_pinTextField->setText(tmpEditVal_);
}

void EnterPinWindowController::enterPin_EnterKeyIsUpOperator(quint16) { confirmCheckPinPack(); }
void EnterPinWindowController::enterPin_confirmButtonClickAction() { confirmCheckPinPack(); }

void EnterPinWindowController::confirmCheckPinPack() {
    // With nothing entered the window stays open and shows the hint; the next change of the text
    // hides it again.
    if (tmpEditVal_.isEmpty()) {
        ui_->enterPin_inputEmptyTip->show();
        return;
    }
    // Must come before closeWindow: that empties the field, which runs controlTextDidChange and
    // can empty tmpEditVal_ with it.
    KelvraGlobal::checkPassword(tmpEditVal_);
    closeWindow();
    ui_->enterPin_pinTextField->setText(QString());
    // Cleared outright, so the password is gone whatever the slot made of the emptied field.
    tmpEditVal_.clear();
}

void EnterPinWindowController::enterPin_cancelButtonClickAction() {
    // Both names are posted whichever view opened the window, and before the chosen device is
    // dropped. Confirming posts neither.
    NotificationCenter::defaultCenter().post(QStringLiteral("showDev_enterPinWindowIsClose"));
    NotificationCenter::defaultCenter().post(QStringLiteral("searchDev_enterPinWindowIsClose"));
    KelvraGlobal::setTempChoseDevice(nullptr);
    // Cleared before closeWindow empties the field, so that even a refused change could only bring
    // back an empty text.
    tmpEditVal_.clear();
    ui_->enterPin_inputEmptyTip->hide();
    closeWindow();
}

void EnterPinWindowController::closeWindow() {
    hide();
    afterCloseWindowPack();
}

void EnterPinWindowController::closeEvent(QCloseEvent* event) {
    // Stops Qt's own close, so the shared window is hidden and emptied by closeWindow instead.
    event->ignore();
    closeWindow();
}

void EnterPinWindowController::afterCloseWindowPack() {
    ui_->enterPin_inputEmptyTip->hide();
    // Also runs controlTextDidChange when there was text in the field, so the remembered text
    // follows the field.
    ui_->enterPin_pinTextField->setText(QString());
}

}  // namespace kelvra
