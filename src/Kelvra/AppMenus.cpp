/*
 * Builds the menu bar of the main window and the menu of the tray icon, and keeps their tick marks
 * in step with the stored settings. A click goes through SettingsMenu, which changes the setting,
 * and the mark is then set from the result; changes made elsewhere arrive as notifications and
 * re-read the same settings. Showing the window, quitting and the About window are left to
 * callbacks given at construction. The owner calls initMenus first, then initStatusMenu and
 * addListen. An event filter on the window turns its closing into a quit when there is no tray.
 */
#include "Kelvra/AppMenus.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>

#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "RemoteControl/ReverseControlConsent.h"
#include "SettingsMenu/SettingsMenu.h"
#include "Others/WindowLevel.h"

namespace kelvra {

// Each callback in `actions` may be left empty: it is tested before it is called, so its menu item
// then does nothing.
AppMenus::AppMenus(QMainWindow* window, Actions actions, QObject* parent)
    : QObject(parent), window_(window), actions_(std::move(actions)) {
    if (window_) window_->installEventFilter(this);
}

// The status menu is made without a parent, so nothing else deletes it; the menus of the bar
// belong to the bar and go with it.
AppMenus::~AppMenus() { delete statusMenu_.data(); }

QMenu* AppMenus::applicationMenu() const { return applicationMenu_; }
QMenu* AppMenus::helpMenu() const { return helpMenu_; }
QMenu* AppMenus::castRequest_subMenu() const { return castRequest_subMenu_; }
QMenu* AppMenus::statusMenu() const { return statusMenu_; }

// Asked anew at each close of the window, so a tray that appears or goes during the run counts. A
// callback, when given, answers in place of the system.
bool AppMenus::trayAvailable() const {
    return actions_.trayAvailable ? actions_.trayAvailable()
                                  : QSystemTrayIcon::isSystemTrayAvailable();
}

// Creates the menu bar's items, then sets their marks from the stored settings. When the window is
// gone or is no QMainWindow, nothing is made.
void AppMenus::initMenus() {
    auto* mainWindow = qobject_cast<QMainWindow*>(window_.data());
    if (!mainWindow) return;
    QMenuBar* bar = mainWindow->menuBar();
    applicationMenu_ = bar->addMenu(KLocalized("app_name"));
    applicationMenu_->setObjectName(QStringLiteral("applicationMenu"));

    about_ = applicationMenu_->addAction(KLocalized("KelvraMenuItem_About"), this, [this] {
        if (actions_.about) actions_.about();
    });
    applicationMenu_->addSeparator();
    deviceName_ = applicationMenu_->addAction(KLocalized("KelvraMenuItem_DeviceName"), this,
                                              &AppMenus::deviceNameClickAction);
    castRequest_subMenu_ = applicationMenu_->addMenu(KLocalized("KelvraMenuItem_CastRequest"));
    castRequest_subMenu_->setObjectName(QStringLiteral("castRequest_subMenu"));
    castRequest_ = castRequest_subMenu_->menuAction();
    castRequest_subMenuAutoAccept_ =
        castRequest_subMenu_->addAction(KLocalized("KelvraMenuSubItem_AutoAccept"), this,
                                        &AppMenus::castRequestSub_autoAcceptClickAction);
    castRequest_subMenuNeedAuth_ =
        castRequest_subMenu_->addAction(KLocalized("KelvraMenuSubItem_NeedAuth"), this,
                                        &AppMenus::castRequestSub_needAuthClickAction);
    // The two items are not in an exclusive group: markCastRequest keeps exactly one of them
    // ticked.
    castRequest_subMenuAutoAccept_->setCheckable(true);
    castRequest_subMenuNeedAuth_->setCheckable(true);
    allowBackControl_ = applicationMenu_->addAction(KLocalized("KelvraMenuItem_AllowBackControl"),
                                                    this, &AppMenus::allowBackControlClickAction);
    allowBackControl_->setCheckable(true);
    maintainAspectRatio_ = applicationMenu_->addAction(
        KLocalized("KelvraMenuItem_MaintainAspectRatio"), this, &AppMenus::maintainAspectRatio);
    maintainAspectRatio_->setCheckable(true);
    applicationMenu_->addSeparator();
    getLogs_ = applicationMenu_->addAction(KLocalized("KelvraMenuItem_Log"), this,
                                           &AppMenus::getLogsItemClickAction);
    applicationMenu_->addSeparator();
    closeWindow_ = applicationMenu_->addAction(KLocalized("KelvraMenuItem_CloseWindow"), this,
                                               &AppMenus::closeWindowClickAction);
    closeWindow_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    quit_ = applicationMenu_->addAction(QStringLiteral("%1 irbo cast").arg(KLocalized("Quit")),
                                        this, [this] {
                                            if (actions_.quit) actions_.quit();
                                        });
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setMenuRole(QAction::QuitRole);

    helpMenu_ = bar->addMenu(KLocalized("KelvraMenuItem_Help"));
    helpMenu_->setObjectName(QStringLiteral("helpMenu"));
    help_ = helpMenu_->menuAction();
    helpSubItem_ = helpMenu_->addAction(KLocalized("KelvraMenuItem_Help"), this, [] {});
    reportIssue_ = helpMenu_->addAction(KLocalized("KelvraMenuItem_ReportIssue"), this, [] {});
    // The shortcuts work while the menu bar is hidden too (the actions belong to the window).
    window_->addAction(closeWindow_);
    window_->addAction(quit_);

    // Runs after the last menu is added, because the search finds only menus that exist by now. It
    // is recursive, so the cast request submenu is included; the status menu lies outside the bar
    // and gets its colours in initStatusMenu.
    for (QMenu* menu : bar->findChildren<QMenu*>()) setLightColours(menu);

    // Marks at start.
    allowBackControl_->setChecked(SettingsMenu::reverseControlChecked());
    // setChecked does not emit triggered, so setting a mark here or in the handlers below never
    // runs the click action and cannot toggle the setting again.
    maintainAspectRatio_->setChecked(SettingsMenu::keepAspectChecked());
    KelvraGlobal::setIsKeepAspectRatio(maintainAspectRatio_->isChecked());
    // With no value returned, both items stay unticked and the shared auto-accept flag is left as
    // it was.
    if (const std::optional<bool> autoAccept = SettingsMenu::initCastRequest())
        markCastRequest(*autoAccept);
}

// A second call deletes the earlier menu and builds a new one, so a pointer from the first call
// must not be used afterwards. The menu stays owned by this object.
QMenu* AppMenus::initStatusMenu() {
    delete statusMenu_.data();
    statusMenu_ = new QMenu();
    statusMenu_->setObjectName(QStringLiteral("statusMenu"));
    setLightColours(statusMenu_);
    QAction* title = statusMenu_->addAction(QStringLiteral("%1:v%2").arg(
        KLocalized("app_name"), QCoreApplication::applicationVersion()));
    // Disabled because it is only a heading: version 1.2 gives the application name followed by
    // ":v1.2".
    title->setEnabled(false);
    statusMenu_->addAction(KLocalized("Show"), this, [this] {
        if (actions_.showWindow) actions_.showWindow();
    });
    QAction* quit = statusMenu_->addAction(KLocalized("Quit"), this, [this] {
        if (actions_.quit) actions_.quit();
    });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return statusMenu_;
}

// The handlers take nothing from the notification; they read the setting again, so it must be
// stored before the notification is posted.
void AppMenus::addListen() {
    auto& center = NotificationCenter::defaultCenter();
    listeners_.push_back(center.observe(QStringLiteral("castRequestSetChange"),
                                        [this](const Notification&) { castRequestSetChange(); }));
    listeners_.push_back(
        center.observe(QStringLiteral("maintainAspectRatioSetChange"),
                       [this](const Notification&) { maintainAspectRatioSetChange(); }));
    listeners_.push_back(center.observe(
        kReverseControlSetChange, [this](const Notification&) { reverseControlSetChange(); }));
}

// Sets both marks and the shared flag together: true ticks auto-accept and unticks
// need-authorisation, false does the reverse.
void AppMenus::markCastRequest(bool autoAccept) {
    if (castRequest_subMenuAutoAccept_) castRequest_subMenuAutoAccept_->setChecked(autoAccept);
    if (castRequest_subMenuNeedAuth_) castRequest_subMenuNeedAuth_->setChecked(!autoAccept);
    KelvraGlobal::setIsCastAutoAccept(autoAccept);
}

// Only reads the setting and marks it. Storing it from here could post the same notification
// again.
void AppMenus::castRequestSetChange() {
    if (const std::optional<bool> autoAccept = SettingsMenu::castRequestAutoAccept())
        markCastRequest(*autoAccept);
}

void AppMenus::maintainAspectRatioSetChange() {
    if (maintainAspectRatio_) maintainAspectRatio_->setChecked(SettingsMenu::keepAspectChecked());
}

void AppMenus::reverseControlSetChange() {
    if (allowBackControl_) allowBackControl_->setChecked(SettingsMenu::reverseControlChecked());
}

void AppMenus::allowBackControlClickAction() {
    // The mark shows the stored answer (the change's notification marks it too).
    const bool allowed = SettingsMenu::toggleReverseControl();
    // Qt has already flipped the mark when the click arrives, so it is overwritten with the
    // answer: if the toggle returns false, a freshly ticked item loses its tick again.
    if (allowBackControl_) allowBackControl_->setChecked(allowed);
}

void AppMenus::deviceNameClickAction() { SettingsMenu::openSenderNameDialog(); }

void AppMenus::castRequestSub_autoAcceptClickAction() {
    SettingsMenu::chooseCastRequest(true);
    // Needed even when this item was already ticked: the click has just unticked it, and this call
    // puts the tick back.
    markCastRequest(true);
}

void AppMenus::castRequestSub_needAuthClickAction() {
    SettingsMenu::chooseCastRequest(false);
    markCastRequest(false);
}

void AppMenus::maintainAspectRatio() {
    // The mark shows the stored setting after the toggle.
    const bool keep = SettingsMenu::toggleKeepAspect();
    maintainAspectRatio_->setChecked(keep);
    // Posted after the toggle, so a running cast that looks up the setting finds the new value.
    // Without a cast nothing is posted.
    if (KelvraGlobal::getIsCasting())
        NotificationCenter::defaultCenter().post(QStringLiteral("changeAspectAtCasting"));
}

void AppMenus::getLogsItemClickAction() { SettingsMenu::revealLogFolder(); }

void AppMenus::closeWindowClickAction() {
    // Goes through the ordinary close event, so eventFilter below sees it just as it sees a close
    // from the title bar.
    if (window_) window_->close();
}

bool AppMenus::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == window_.data() && event->isAccepted() &&
        !trayAvailable() && actions_.quit) {
        // Without a tray nothing could bring the window back: once it has closed, the
        // application quits. (Quitting closes the windows too; a second quit changes nothing.)
        KLOG_INFO("the main window closes without a tray: the application quits");
        // The filter runs before the window handles its own close event. Queuing the call lets
        // that handling finish first, and the quit starts from the event loop; it is dropped if
        // this object is destroyed before then.
        QMetaObject::invokeMethod(
            this, [this] { actions_.quit(); }, Qt::QueuedConnection);
    }
    // The event is passed on, not swallowed, so the window still closes in the normal way.
    return QObject::eventFilter(watched, event);
}

}  // namespace kelvra
