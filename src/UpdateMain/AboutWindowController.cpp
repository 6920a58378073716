/*
 * Runs the application's About window and the update that a user starts from it. A click on the
 * version button asks an UpdateController for a check, and the answer comes back as a notification
 * that closes the progress tip and opens either a one-button tip or the update dialog. A later
 * notification starts the installation, and the last one quits the application. The controller,
 * the dialog and the tips are made or fetched on first need and kept for later rounds. The two
 * installation tips are static, so they work without an About window.
 */
#include "UpdateMain/AboutWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QTextBrowser>

#include "Global/KelvraGlobal.h"
#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Others/OtherTipWindowController.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Others/WindowLevel.h"
#include "UpdateMain/UpdateController.h"
#include "UpdateMain/UpdateDetailDialog.h"
#include "UpdateMain/UpdateSettings.h"
#include "UpdateMain/UpdatingTipsWindowController.h"
#include "ui_AboutWindowController.h"

namespace kelvra {

// The function-local static makes the window on the first call and hands out the same pointer
// afterwards. Nothing here deletes it, so callers must not take ownership.
AboutWindowController* AboutWindowController::sharedInteractionTipWindow() {
    static AboutWindowController* const shared = new AboutWindowController();
    return shared;
}

AboutWindowController* AboutWindowController::showAboutWindow() {
    // The steps after this bring forward a window that is already open but covered or inactive,
    // where show() alone would change nothing.
    AboutWindowController* about = sharedInteractionTipWindow();
    about->show();
    about->raise();
    about->activateWindow();
    return about;
}

AboutWindowController::AboutWindowController()
    : QWidget(nullptr), ui_(new Ui::AboutWindowController) {
    ui_->setupUi(this);
    connect(ui_->about_versionUpdateButton, &QAbstractButton::clicked, this,
            &AboutWindowController::about_versionUpdateButtonClickAction);
    connect(ui_->about_firstButton, &QAbstractButton::clicked, this,
            &AboutWindowController::about_firstButtonClickAction);
    connect(ui_->about_secondButton, &QAbstractButton::clicked, this,
            &AboutWindowController::about_secondButtonClickAction);
    // Needs setupUi() to have run, because it writes into the widgets that setupUi() creates.
    windowDidLoad();
    makeDialogOfMainWindow(this);
}

// The observers added in addListen() capture this window, so they must be gone before it is; a
// later notification would otherwise call into a destroyed object.
AboutWindowController::~AboutWindowController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    delete ui_;
}

QLabel* AboutWindowController::about_windowTipTittle() const { return ui_->about_windowTipTittle; }
QLabel* AboutWindowController::about_imageView() const { return ui_->about_imageView; }
QLabel* AboutWindowController::about_appName() const { return ui_->about_appName; }
QLabel* AboutWindowController::about_appVersion() const { return ui_->about_appVersion; }
FlatButton* AboutWindowController::about_versionUpdateButton() const {
    return ui_->about_versionUpdateButton;
}
QLabel* AboutWindowController::about_separateLabel() const { return ui_->about_separateLabel; }
FlatButton* AboutWindowController::about_firstButton() const { return ui_->about_firstButton; }
FlatButton* AboutWindowController::about_secondButton() const { return ui_->about_secondButton; }
QLabel* AboutWindowController::about_firstLine() const { return ui_->about_firstLine; }
QLabel* AboutWindowController::about_secondLine() const { return ui_->about_secondLine; }

UpdateController* AboutWindowController::updateController() const { return updateController_; }
UpdateDetailDialog* AboutWindowController::updateDialog() const { return updateDialog_; }

void AboutWindowController::windowDidLoad() {
    setWindowTitle(update::kApplicationName);
    setWhiteBackground(this);
    // Tab reaches every button, "Check for Updates" first, as they are seen.
    for (QWidget* button : {static_cast<QWidget*>(ui_->about_versionUpdateButton),
                            static_cast<QWidget*>(ui_->about_firstButton),
                            static_cast<QWidget*>(ui_->about_secondButton)})
        button->setFocusPolicy(Qt::StrongFocus);
    // The application's icon, drawn from its 256-pixel image at the screen's pixel density.
    const QPixmap icon = namedImage(QStringLiteral("icon_Kelvra_app"));
    // With no icon image the label keeps what the layout gave it, and the rest of the window is
    // filled in as usual.
    if (!icon.isNull()) {
        // The icon takes 64 by 64 logical pixels on any screen. At a ratio of 2 the image is
        // scaled to 128 by 128 device pixels, and setDevicePixelRatio(2) makes the label show it
        // at 64 again, sharp instead of doubled in size.
        const qreal ratio = devicePixelRatioF();
        QPixmap scaled = icon.scaled(QSize(64, 64) * ratio, Qt::KeepAspectRatio,
                                     Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(ratio);
        ui_->about_imageView->setPixmap(scaled);
    }
    ui_->about_appVersion->setText(QStringLiteral("v%1").arg(QStringLiteral(KELVRA_VERSION)));
    ui_->about_appName->setText(update::kApplicationName);
    ui_->about_windowTipTittle->setText(KLocalized("About_WindowTipTittle"));
    ui_->about_versionUpdateButton->setText(KLocalized("About_VersionUpdateButton"));
    ui_->about_firstButton->setText(KLocalized("About_UserAgreement"));
    ui_->about_secondButton->setText(KLocalized("About_PrivacyPolicy"));
    ui_->about_firstLine->setText(KLocalized("About_Copyright"));
    ui_->about_secondLine->setText(KLocalized("About_AllRightsReserved"));
    // Brazilian Portuguese gets a 12-point light font for the second line. The font starts as a
    // copy of the application's font, so the family stays the same and other widgets are not
    // touched.
    if (KelvraGlobal::getLanguage().contains(QLatin1String("pt-BR"))) {
        QFont font = QApplication::font();
        font.setPointSize(12);
        font.setWeight(QFont::Light);
        ui_->about_secondLine->setFont(font);
    }
    addListen();
}

// Registers this window for the notifications that drive an update. Each observer captures the
// window itself, so registration happens once, from windowDidLoad(), and the destructor undoes it.
// Where a notification carries a text, it travels in the object field and is read as a string.
void AboutWindowController::addListen() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(this, QStringLiteral("TerminateSelfForUpdate"),
                       [this](const Notification&) { terminateSelf(); });
    center.addObserver(this, QStringLiteral("noNeedUpdate"),
                       [this](const Notification&) { noNeedUpdate(); });
    center.addObserver(this, QStringLiteral("update_requestFail"), [this](const Notification& n) {
        update_requestFail(n.object.toString());
    });
    center.addObserver(this, QStringLiteral("popUpdateDialog"),
                       [this](const Notification& n) { popUpdateDialog(n.object.toString()); });
    center.addObserver(this, QStringLiteral("KelvraStartUpdate"),
                       [this](const Notification&) { StartUpdate(); });
}

// Use this instead of the bare pointer wherever a controller is needed. The QPointer turns null if
// the controller is destroyed, and the next call then makes a new one. The failure signal is
// connected only at creation, so repeated checks do not show the same failure several times.
UpdateController* AboutWindowController::ensureUpdateController() {
    if (!updateController_) {
        updateController_ = new UpdateController(this);
        connect(updateController_, &UpdateController::installFailed, this,
                &AboutWindowController::showInstallFailure);
    }
    return updateController_;
}

void AboutWindowController::UpdateNotificationReceived() {
    ensureUpdateController()->getSoftwareUpdate(1);
}

void AboutWindowController::about_versionUpdateButtonClickAction() {
    // The answer to the last check ("Kelvra is up to date.") does not stay over the new one.
    if (otherTip_) otherTip_->close();
    UpdateNotificationReceived();
    showUpdatingTipsWindow();
}

// Shares one tip window with showInstallProgress(), so the text is set anew on each showing;
// otherwise the words of the previous use would remain.
void AboutWindowController::showUpdatingTipsWindow() {
    UpdatingTipsWindowController* tip = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    tip->setTipText(KLocalized("Update_UpdatingTips"));
    tip->show();
    setFloatingWindowLevel(tip);
    tip->raise();
    tip->startAnimation();
}

// Stops the animation before closing, because the tip is a shared window that is shown and started
// again later. Calling this when no tip is open is the ordinary case in closeEvent().
void AboutWindowController::closeUpdatingTip() {
    UpdatingTipsWindowController* tip = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    tip->stopAnimation();
    tip->close();
}

// Reuses the shared one-button tip, so text, button title and identifier are all replaced
// together. The identifier tells the button which message it currently belongs to. Remembering the
// tip in otherTip_ lets the next check and the closing of this window close it.
void AboutWindowController::creatOtherTipWindow(const QString& text, const QString& buttonTitle,
                                                const QString& identifier) {
    OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
    otherTip_ = tip;
    tip->show();
    setFloatingWindowLevel(tip);
    tip->raise();
    tip->otherTipWindow_textLabel()->setText(text);
    tip->otherTipWindow_button()->setText(buttonTitle);
    tip->otherTipWindow_button()->setIdentifier(identifier);
}

void AboutWindowController::terminateSelf() { QCoreApplication::quit(); }

void AboutWindowController::noNeedUpdate() {
    closeUpdatingTip();
    creatOtherTipWindow(KLocalized("Master_Update"), KLocalized("ConfirmButton"),
                        QStringLiteral("about_update_noNeed"));
}

// An empty reason, the default, ends in the connection message like any other unknown key. Only
// "Update_NotSetUp" is passed through to the user, so an unexpected key never appears as text.
void AboutWindowController::update_requestFail(const QString& reasonKey) {
    closeUpdatingTip();
    // Nothing was asked when the update server is not set: saying that it could not be reached
    // would be wrong.
    const QString key = reasonKey == QLatin1String("Update_NotSetUp") ? reasonKey
                                                                       : QStringLiteral("Update_ConnectFail");
    creatOtherTipWindow(localizedString(key), KLocalized("ConfirmButton"),
                        QStringLiteral("about_update_requestFail"));
}

// The dialog is a child of this window and is reused for later checks; the release notes are
// therefore replaced on each call.
void AboutWindowController::popUpdateDialog(const QString& releaseNotes) {
    closeUpdatingTip();
    if (!updateDialog_) updateDialog_ = new UpdateDetailDialog(this);
    updateDialog_->update();
    updateDialog_->showWindow(1);
    // Centred after showing, when the window frame has its real size. On an available area of 1920
    // by 1040 at the origin, a frame of 600 by 400 goes to 660, 320. Using the available area
    // keeps panels and docks out of the calculation.
    if (const QScreen* screen = updateDialog_->screen()) {
        QRect frame = updateDialog_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        updateDialog_->move(frame.topLeft());
    }
    updateDialog_->updateDetails()->setPlainText(releaseNotes);
}

void AboutWindowController::StartUpdate() {
    // The tip stays while the package downloads and is checked: until the application quits for
    // the update, or the failure replaces it.
    showInstallProgress();
    ensureUpdateController()->UpdateSoftware();
}

// Only the text differs from the tip of a check. If that tip is still open, it changes its words
// in place.
void AboutWindowController::showInstallProgress() {
    UpdatingTipsWindowController* tip = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    tip->setTipText(KLocalized("Update_Installing"));
    tip->show();
    setFloatingWindowLevel(tip);
    tip->raise();
    tip->startAnimation();
}

// Turns the kind of failure into a localized sentence. The package path matters only for
// CannotReplace, where the user has to find the package; the other kinds ignore it.
QString AboutWindowController::installFailureText(UpdateFailure failure,
                                                  const QString& packagePath) {
    switch (failure) {
    case UpdateFailure::Download:
        return KLocalized("Update_DownloadFail");
    case UpdateFailure::Refused:
        return KLocalized("Update_PackageRefused");
    case UpdateFailure::CannotReplace:
    {
        // The home folder as "~", the way the user's own shell writes it.
        QString path = QDir::cleanPath(packagePath);
        const QString home = QDir::homePath();
        // The added slash limits the match to whole folder names: with the home "/home/user",
        // "/home/user/a.zip" becomes "~/a.zip", while "/home/user2/a.zip" stays as it is. mid()
        // starts at the slash, so it is kept.
        if (path.startsWith(home + QLatin1Char('/'))) path = QLatin1Char('~') + path.mid(home.size());
        return KLocalized("Update_CannotUpdateItself").arg(path);
    }
    case UpdateFailure::Install:
        return KLocalized("Update_InstallFail");
    }
    // Reached only for a value outside the enumerators, which still needs a text.
    return KLocalized("Update_InstallFail");
}

// Static, so it closes the progress tip itself instead of calling closeUpdatingTip(), which needs
// a window. The full text also goes into the tooltip, which keeps a long package path readable.
void AboutWindowController::showInstallFailure(UpdateFailure failure, const QString& packagePath) {
    UpdatingTipsWindowController* updating =
        UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    updating->stopAnimation();
    updating->close();
    const QString text = installFailureText(failure, packagePath);
    OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
    tip->show();
    setFloatingWindowLevel(tip);
    tip->raise();
    tip->otherTipWindow_textLabel()->setText(text);
    tip->otherTipWindow_textLabel()->setToolTip(text);
    tip->otherTipWindow_button()->setText(KLocalized("ConfirmButton"));
    tip->otherTipWindow_button()->setIdentifier(QStringLiteral("about_update_installFail"));
}

// Both tips are separate shared windows and would otherwise stay on screen without the window that
// opened them. otherTip_ is null until this window has shown a message.
void AboutWindowController::closeEvent(QCloseEvent* event) {
    closeUpdatingTip();
    if (otherTip_) otherTip_->close();
    QWidget::closeEvent(event);
}

}  // namespace kelvra
