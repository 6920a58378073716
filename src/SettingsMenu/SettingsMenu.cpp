/*
 * Reads and changes the user's settings and builds the pop-up menu that shows them. The class has
 * no instances: the stored settings are the source of truth, and the cast-request and aspect
 * choices are also copied to KelvraGlobal for the running application. build reads the check marks
 * once, and each menu action then calls a static method here, some of them followed by a
 * notification. popUp wraps build for a settings button and lets the menu delete itself.
 */
#include "SettingsMenu/SettingsMenu.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>

#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "ModifyDeviceName/ModifyDeviceNameWindowController.h"
#include "Others/FlatButton.h"
#include "Others/OtherTipWindowController.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "RemoteControl/ReverseControlConsent.h"
#include "Others/WindowLevel.h"

namespace kelvra {

namespace {

// The static sits inside the function so that it is constructed at first use, whatever order the
// program's other statics start in.
std::function<void()>& aboutOpener() {
    static std::function<void()> opener;
    return opener;
}

void post(const char* name) { NotificationCenter::defaultCenter().post(QString::fromLatin1(name)); }

// Whether the desktop can show a folder: xdg-open is there and a program is set for folders (the
// desktop's file manager). Without xdg-mime to ask, xdg-open is left to try.
bool folderOpenerPresent() {
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()) return false;
    const QString mime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (mime.isEmpty()) return true;
    QProcess query;
    query.start(mime, {QStringLiteral("query"), QStringLiteral("default"),
                       QStringLiteral("inode/directory")});
    // Blocks the calling thread for up to 3 seconds, and up to 1 more after the kill. A query that
    // fails to start or never answers counts as yes, so opening the folder is still tried.
    if (!query.waitForFinished(3000)) {
        query.kill();
        query.waitForFinished(1000);
        return true;
    }
    // Only a query that succeeds and prints nothing means no. Exit code 0 with a program's name
    // means yes, and so does a nonzero exit code, because it tells nothing about the folder.
    return query.exitCode() != 0 || !query.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace

std::optional<bool> SettingsMenu::castRequestAutoAccept() {
    const QString v = Settings::standard().stringForKey(defaults_key::MacClientAutoAccept);
    if (v == QLatin1String("true")) return true;
    if (v == QLatin1String("false")) return false;
    return std::nullopt;
}

// Stores the choice and updates the running value together, but posts nothing; callers that need
// the menu bar to follow post "castRequestSetChange" themselves.
void SettingsMenu::chooseCastRequest(bool autoAccept) {
    Settings::standard().setString(autoAccept ? QStringLiteral("true") : QStringLiteral("false"),
                                   defaults_key::MacClientAutoAccept);
    KelvraGlobal::setIsCastAutoAccept(autoAccept);
}

std::optional<bool> SettingsMenu::initCastRequest() {
    // Tests for a stored value, not a valid one: an unknown text is left in place, and then
    // nothing is returned and the running value is not touched.
    if (!Settings::standard().hasStoredValue(defaults_key::MacClientAutoAccept))
        chooseCastRequest(true);
    const std::optional<bool> v = castRequestAutoAccept();
    if (v) KelvraGlobal::setIsCastAutoAccept(*v);
    return v;
}

bool SettingsMenu::reverseControlChecked() { return ReverseControlConsent::stored() == true; }

bool SettingsMenu::toggleReverseControl() {
    const bool allow = !reverseControlChecked();
    ReverseControlConsent::store(allow);
    return allow;
}

// 0 means keep the ratio, the reverse of what a flag would suggest.
bool SettingsMenu::keepAspectChecked() { return settings::getKeepAspectValue() == 0; }

bool SettingsMenu::toggleKeepAspect() {
    // Stored 0 gives 1, and the result is false; stored 1, or any other value, gives 0, and the
    // result is true.
    const int64_t next = settings::getKeepAspectValue() == 0 ? 1 : 0;
    settings::setKeepAspectValue(next);
    KLOG_DEBUG("ratio after edit= {}", next);
    KelvraGlobal::setIsKeepAspectRatio(next == 0);
    return next == 0;
}

void SettingsMenu::openSenderNameDialog() {
    ModifyDeviceNameWindowController::sharedInteractionTipWindow()->openForEditing(
        Settings::standard().stringForKey(defaults_key::MacClientName));
}

void SettingsMenu::revealLogFolder() {
    const QString folder = KelvraGlobal::appCachePath();
    KLOG_INFO("reveal the log folder {}", folder.toStdString());
    // The folder may not exist yet, and a file manager needs something to open.
    QDir().mkpath(folder);
    // Returns only if the desktop took the request; a missing opener and a failed openUrl both
    // fall through to the tip.
    if (folderOpenerPresent() && QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return;
    // No file manager to show it: the folder's path, which the user can select and copy.
    KLOG_INFO("no file manager: the log folder's path is shown");
    // The tip window is shared, so the texts needed here are set again at each use.
    OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
    tip->otherTipWindow_textLabel()->setText(KLocalized("LogFolderPath").arg(folder));
    tip->otherTipWindow_textLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    tip->otherTipWindow_button()->setText(KLocalized("ConfirmButton"));
    tip->show();
    tip->raise();
}

void SettingsMenu::setAboutWindowOpener(std::function<void()> opener) {
    aboutOpener() = std::move(opener);
}

void SettingsMenu::showAboutWindow() {
    // An empty std::function throws when called, hence the test first.
    if (aboutOpener()) aboutOpener()();
}

QMenu* SettingsMenu::build(Source source, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("setButtonMenu"));
    menu->setTitle(QStringLiteral("setButtonMenu"));

    menu->addAction(KLocalized("KelvraMenuItem_About"), [] { showAboutWindow(); });
    menu->addAction(KLocalized("KelvraMenuItem_DeviceName"), [] { openSenderNameDialog(); });

    QMenu* castRequest = menu->addMenu(KLocalized("KelvraMenuItem_CastRequest"));
    castRequest->setObjectName(QStringLiteral("castRequestMenu"));
    const std::optional<bool> autoAccept = castRequestAutoAccept();
    // addAction connects to triggered, which setChecked does not emit, so setting the check marks
    // below cannot run these actions.
    QAction* accept = castRequest->addAction(KLocalized("KelvraMenuSubItem_AutoAccept"), [] {
        chooseCastRequest(true);
        post("castRequestSetChange");
    });
    accept->setCheckable(true);
    // An empty optional equals neither true nor false, so an unknown stored value leaves both
    // items unchecked.
    accept->setChecked(autoAccept == true);
    QAction* ask = castRequest->addAction(KLocalized("KelvraMenuSubItem_NeedAuth"), [] {
        chooseCastRequest(false);
        post("castRequestSetChange");
    });
    ask->setCheckable(true);
    ask->setChecked(autoAccept == false);

    QAction* reverse = menu->addAction(KLocalized("KelvraMenuItem_AllowBackControl"),
                                       [] { toggleReverseControl(); });
    reverse->setCheckable(true);
    reverse->setChecked(reverseControlChecked());

    // source is captured by value because the action runs after build has returned.
    QAction* keep = menu->addAction(KLocalized("KelvraMenuItem_MaintainAspectRatio"), [source] {
        toggleKeepAspect();
        post("maintainAspectRatioSetChange");
        if (source == Source::Casting) post("changeAspectAtCasting");
    });
    keep->setCheckable(true);
    keep->setChecked(keepAspectChecked());

    menu->addAction(KLocalized("KelvraMenuItem_Log"), [] { revealLogFolder(); });
    setLightColours(menu);
    // The submenu is a menu widget of its own and is coloured separately.
    setLightColours(castRequest);
    return menu;
}

QMenu* SettingsMenu::popUp(Source source, QWidget* button) {
    if (!button) return nullptr;
    // A child of the window rather than of the button: a style sheet on the button would
    // otherwise reach the menu and undo its colours.
    QMenu* menu = build(source, button->window());
    // The returned pointer is good only until the menu closes; popup returns at once, without
    // waiting for a choice.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Puts the menu's corner at the button's lower left: for a button 30 high, the point (0, 30)
    // turned into screen coordinates.
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    return menu;
}

}  // namespace kelvra
