/*
 * Runs the sender-name dialog as one window that is hidden and shown again, never rebuilt. The
 * confirm button and the Enter key both end in modifyDeviceName_inputEnterKeyAction, which stores
 * the trimmed text or, if nothing is left, shows the hint and stays open. The cancel button and
 * the title bar both end in the cancel action. The two paths share one piece of state, the confirm
 * button's identifier: openForFirstLaunch sets it, a successful save clears it, and cancelling
 * while it is set stores the login name.
 */
#include "ModifyDeviceName/ModifyDeviceNameWindowController.h"

#include <QApplication>
#include <QCloseEvent>

#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "ModifyDeviceName/SenderNameRules.h"
#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Others/TextFieldExpand/TextFieldExpand.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "ui_ModifyDeviceNameWindowController.h"
#include "Others/WindowLevel.h"

namespace kelvra {

namespace {
const QString kFirstNoDeviceName = QStringLiteral("firstNoDeviceName");
}  // namespace

// The first call builds the widget, so it must come after QApplication exists. The private
// destructor keeps callers from deleting the shared instance through this type.
ModifyDeviceNameWindowController* ModifyDeviceNameWindowController::sharedInteractionTipWindow() {
    static ModifyDeviceNameWindowController* const shared = new ModifyDeviceNameWindowController();
    return shared;
}

ModifyDeviceNameWindowController::ModifyDeviceNameWindowController()
    : QWidget(nullptr), ui_(new Ui::ModifyDeviceNameWindowController) {
    ui_->setupUi(this);
    setWhiteBackground(this);
    ui_->modifyDeviceName_tipTittle->setText(KLocalized("ModifyDeviceName_TipTittle"));
    // The edit box has no text of its own to name it for a screen reader, so it borrows the
    // title's.
    ui_->modifyDeviceName_editBox->setAccessibleName(KLocalized("ModifyDeviceName_TipTittle"));
    ui_->modifyDeviceName_tipContent->setText(KLocalized("ModifyDeviceName_TipContent"));
    ui_->modifyDeviceName_cancelButton->setText(KLocalized("CancelButton"));
    ui_->modifyDeviceName_confirmButton->setText(KLocalized("ConfirmButton"));
    ui_->modifyDeviceName_InputEmptyTip->setText(KLocalized("InputEmptyTipContext"));
    ui_->modifyDeviceName_InputEmptyTip->hide();

    const QString stored = Settings::standard().stringForKey(defaults_key::MacClientName);
    // A login name offered here is only a proposal; nothing is stored until the user confirms, or
    // cancels a first launch. The text is set before textChanged is connected, so this fill does
    // not run controlTextDidChange.
    ui_->modifyDeviceName_editBox->setText(stored.isEmpty() ? sender_name::loginName() : stored);
    ui_->modifyDeviceName_editBox->setIdentifier(QStringLiteral("modifyDeviceNameEdit"));
    ui_->modifyDeviceName_editBox->setTextFieldExpandDelegate(this);
    connect(ui_->modifyDeviceName_editBox, &QLineEdit::textChanged, this,
            &ModifyDeviceNameWindowController::controlTextDidChange);
    connect(ui_->modifyDeviceName_confirmButton, &QAbstractButton::clicked, this,
            &ModifyDeviceNameWindowController::modifyDeviceName_confirmButtonClickAction);
    connect(ui_->modifyDeviceName_cancelButton, &QAbstractButton::clicked, this,
            &ModifyDeviceNameWindowController::modifyDeviceName_cancelButtonClickAction);
    // The callback leads to the cancel action too, so the dialog has one way of being abandoned.
    makeDialogOfMainWindow(this, [this] { modifyDeviceName_cancelButtonClickAction(); });
    // Closing any window of the application hides the empty-name hint.
    qApp->installEventFilter(this);
}

ModifyDeviceNameWindowController::~ModifyDeviceNameWindowController() { delete ui_; }

QLabel* ModifyDeviceNameWindowController::modifyDeviceName_tipTittle() const {
    return ui_->modifyDeviceName_tipTittle;
}
QLabel* ModifyDeviceNameWindowController::modifyDeviceName_tipContent() const {
    return ui_->modifyDeviceName_tipContent;
}
TextFieldExpand* ModifyDeviceNameWindowController::modifyDeviceName_editBox() const {
    return ui_->modifyDeviceName_editBox;
}
FlatButton* ModifyDeviceNameWindowController::modifyDeviceName_cancelButton() const {
    return ui_->modifyDeviceName_cancelButton;
}
FlatButton* ModifyDeviceNameWindowController::modifyDeviceName_confirmButton() const {
    return ui_->modifyDeviceName_confirmButton;
}
QLabel* ModifyDeviceNameWindowController::modifyDeviceName_InputEmptyTip() const {
    return ui_->modifyDeviceName_InputEmptyTip;
}

// Also serves a dialog that is already open: raising and activating bring it forward, and
// selecting the whole text lets the first key typed replace the old name.
void ModifyDeviceNameWindowController::present() {
    show();
    raise();
    activateWindow();
    ui_->modifyDeviceName_editBox->setFocus(Qt::OtherFocusReason);
    ui_->modifyDeviceName_editBox->selectAll();
}

void ModifyDeviceNameWindowController::openForEditing(const QString& storedName) {
    present();
    // A name that differs from the box's text passes through controlTextDidChange, which cuts it
    // to the limit. Setting text drops the selection made by present(), hence the second
    // selectAll.
    ui_->modifyDeviceName_editBox->setText(storedName);
    ui_->modifyDeviceName_editBox->selectAll();
}

void ModifyDeviceNameWindowController::openForFirstLaunch() {
    // Set before the window appears, so that even an immediate cancel finds the mark and stores a
    // name.
    ui_->modifyDeviceName_confirmButton->setIdentifier(kFirstNoDeviceName);
    present();
}

void ModifyDeviceNameWindowController::controlTextDidChange(const QString& text) {
    if (ui_->modifyDeviceName_InputEmptyTip->isVisible())
        ui_->modifyDeviceName_InputEmptyTip->hide();
    const QString cut = sender_name::cutToMaximum(text);
    // setText emits textChanged and re-enters this method once: 14 plain letters are cut to 13,
    // and the nested call finds nothing more to cut and stops. The comparison is what ends the
    // recursion. setText also moves the cursor to the end.
    if (cut != text) ui_->modifyDeviceName_editBox->setText(cut);
}

void ModifyDeviceNameWindowController::leaveFirstLaunchState() {
    Settings& defaults = Settings::standard();
    // Only this exact value is replaced; a missing or different value stays as it is, so repeated
    // calls do no harm.
    if (defaults.stringForKey(defaults_key::ClientFirstTimeInstall) ==
        QLatin1String("isFirstTimeInstall"))
        defaults.setString(QStringLiteral("notFirstTimeInstall"),
                           defaults_key::ClientFirstTimeInstall);
}

void ModifyDeviceNameWindowController::modifyDeviceName_inputEnterKeyAction() {
    // Runs before the name is checked, so even a refused empty name ends the first-launch state in
    // the settings. The button's identifier is separate and survives the refusal.
    leaveFirstLaunchState();
    // " Den " is stored as "Den", while three blanks become empty and are refused.
    const QString name = sender_name::nameToSave(ui_->modifyDeviceName_editBox->text());
    if (name.isEmpty()) {
        ui_->modifyDeviceName_InputEmptyTip->show();
        KCONSOLE("the enter modify device name is empty!~~");
        return;
    }
    // Without this, a later cancel would still look like a first launch and overwrite the name
    // saved below with the login name.
    ui_->modifyDeviceName_confirmButton->setIdentifier(QString());
    // Stored before the notification is posted, so an observer that reads the setting finds the
    // new name.
    Settings::standard().setString(name, defaults_key::MacClientName);
    if (KelvraGlobal::getIsConnecting())
        NotificationCenter::defaultCenter().post(QStringLiteral("sendClientInformation"));
    afterCloseWindowPack();
    hide();
}

void ModifyDeviceNameWindowController::modifyDeviceName_confirmButtonClickAction() {
    modifyDeviceName_inputEnterKeyAction();
}

// The key code is ignored: whichever key the field reports here saves the name.
void ModifyDeviceNameWindowController::modifyDeviceName_EnterKeyIsUpOperator(quint16) {
    modifyDeviceName_inputEnterKeyAction();
}

void ModifyDeviceNameWindowController::modifyDeviceName_cancelButtonClickAction() {
    leaveFirstLaunchState();
    // Outside a first launch the stored name stays untouched. The typed text is not reset either;
    // openForEditing replaces it at the next opening.
    if (ui_->modifyDeviceName_confirmButton->identifier() == kFirstNoDeviceName) {
        ui_->modifyDeviceName_confirmButton->setIdentifier(QString());
        Settings::standard().setString(sender_name::loginName(), defaults_key::MacClientName);
    }
    afterCloseWindowPack();
    // hide() sends no close event, so this does not lead back into closeEvent, which itself calls
    // this method.
    hide();
}

void ModifyDeviceNameWindowController::closeEvent(QCloseEvent* event) {
    // The title bar's close button cancels, so that a first launch still ends with a name.
    modifyDeviceName_cancelButtonClickAction();
    event->accept();
}

void ModifyDeviceNameWindowController::afterCloseWindowPack() {
    ui_->modifyDeviceName_InputEmptyTip->hide();
}

bool ModifyDeviceNameWindowController::eventFilter(QObject* watched, QEvent* event) {
    // Installed on the application, this filter sees the events of other objects too.
    // isWidgetType() must come before the cast, since watched may be a plain QObject, and
    // isWindow() leaves out child widgets. This dialog is skipped because its closeEvent hides the
    // hint through the cancel action.
    if (event->type() == QEvent::Close && watched != this && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow())
        afterCloseWindowPack();
    // The event is passed on, so watching a window close does not stop it from closing.
    return QWidget::eventFilter(watched, event);
}

}  // namespace kelvra
