#include "Kelvra/AppDelegate.h"

#include <csignal>

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QIcon>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <ctime>

#include "Audio/CastSoundOutput.h"
#include "Audio/SavedOutputDevice.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "Global/RecordStore.h"
#include "Global/settings.h"
#include "Global/WifiMonitor.h"
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264Decoder.h"
#include "HostPreview/PreviewVersionTwo/MirrorFrameSink.h"
#include "HostPreview/PreviewVersionTwo/MirrorReceiverHost.h"
#include "Kelvra/AppMenus.h"
#include "Kelvra/CommandLine.h"
#include "Kelvra/MainWindow.h"
#include "Kelvra/StartFailureWindow.h"
#include "ModifyDeviceName/ModifyDeviceNameWindowController.h"
#include "Permission/KRLocationServer.h"
#include "Permission/LocationTipsWinController.h"
#include "Platform/AsyncSocket.h"
#include "Platform/HostSystem.h"
#include "Platform/HttpLibrary.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore.h"
#include "Platform/PowerAssertion.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Platform/SingleInstance.h"
#include "Platform/StartWarmUp.h"
#include "Platform/UnixSignals.h"
#include "Platform/X11Desktops.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "SettingsMenu/SettingsMenu.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "UpdateMain/AboutWindowController.h"
#include "UpdateMain/UpdateController.h"
#include "UpdateMain/UpdateDetailDialog.h"

namespace kelvra {

int AppDelegate::applicationMain(int argc, char** argv, RuntimeConfig config) {
    // --help and --version answer, and a command line the program does not take is refused, before
    // a display, the lock or the settings are touched.
    if (const command_line::Request request = command_line::read(argc, argv);
        request.action != command_line::Action::Run) {
        if (request.action == command_line::Action::Refuse) {
            std::fputs(request.text.toLocal8Bit().constData(), stderr);
            return command_line::kUsageStatus;
        }
        std::fputs(request.text.toLocal8Bit().constData(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // A console that nobody reads (a pipe whose reader left) must not end the application: writes
    // there, like those to a closed socket, then fail with EPIPE instead of raising the signal.
    ::signal(SIGPIPE, SIG_IGN);
    // The network module beside this executable, found while it is still the one running.
    resolveHttpModulePath();
    setRuntimeConfig(std::move(config));
    // One running copy: the lock is taken while the application object connects to the display
    // (taking it waits for the lock file to reach the disk). Nothing is decided before
    // applicationWillFinishLaunching looks at the result.
    auto singleInstance = std::make_unique<SingleInstance>(QStringLiteral("kelvra"));
    singleInstance->beginLocking();
    // The fonts and the image plug-ins the first window needs are made ready meanwhile too.
    StartWarmUp warmUp;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelvra"));
    QApplication::setApplicationVersion(QStringLiteral(KELVRA_VERSION));
    QApplication::setApplicationDisplayName(QStringLiteral("Kelvra"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kelvra"));
    // Closing the main window leaves the application (and its status item) running.
    QApplication::setQuitOnLastWindowClosed(false);
    initResources();
    warmUp.applicationReady();
    const auto joinWarmUp = qScopeGuard([&warmUp] { warmUp.join(); });  // before `app` goes

    AppDelegate delegate;
    delegate.singleInstance_ = std::move(singleInstance);
    if (!delegate.applicationWillFinishLaunching()) return delegate.launchExitStatus_;
    installQuitSignalHandler([&delegate] { delegate.appQuit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     [&delegate] { delegate.applicationWillTerminate(); });
    delegate.applicationDidFinishLaunching();
    const int status = app.exec();
    log::flush();
    return status;
}

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}
AppDelegate::~AppDelegate() {
    if (storeOpening_.joinable()) storeOpening_.join();
    delete window_.data();
}

bool AppDelegate::applicationWillFinishLaunching() {
    // One running copy. Opening the application again starts a second copy: it asks the
    // running one to show its window and ends before touching any state.
    if (!singleInstance_) singleInstance_ = std::make_unique<SingleInstance>(QStringLiteral("kelvra"));
    if (!singleInstance_->tryRun([this] { applicationShouldHandleReopen(); })) {
        if (!singleInstance_->lockError().isEmpty()) {
            // Not another copy: the lock itself cannot be made (a full disk, a folder that cannot
            // be written). Say so where the user and the log can see it, and fail.
            initLogTool();
            KCONSOLE("cannot start: {}", singleInstance_->lockError().toStdString());
            KLOG_ERROR("cannot start: {}", singleInstance_->lockError().toStdString());
            log::flush();
            // And in a window, which the user closes to end the start.
            StartFailureWindow().showStartFailure(startFailureText(
                lockFailure(singleInstance_->folder(), singleInstance_->lockPath(),
                            singleInstance_->lockErrorReason())));
            launchExitStatus_ = 1;
            return false;
        }
        const bool answered = singleInstance_->askRunningToShow();
        KCONSOLE("another copy is running{}; this one ends",
                 answered ? " and was asked to show its window" : "");
        return false;
    }
    // A run that ended while casting (a crash or a kill) may have left the sound output on the
    // virtual device: give the user's output back now that this copy is the only one.
    restoreSavedOutputDeviceAfterUncleanEnd();
    // First launch: there are no privacy permissions to reset here, so the reset counts as
    // done and its bookkeeping is stored.
    Settings& defaults = Settings::standard();
    if (!defaults.hasStoredValue(defaults_key::FirstTimeInstallPkg)) {
        KCONSOLE("runscriptRet = {}", "nothing to reset");
        defaults.setString(QStringLiteral("NotFirstTimeInstallPkg"),
                           defaults_key::FirstTimeInstallPkg);
        defaults.setInteger(1, defaults_key::rsAskFirstTime);
        defaults.setInteger(1, defaults_key::axAskFirstTime);
    }
    // The location watcher: reading the network name needs no permission here, so it reports
    // "allowed" at once.
    KRLocationServer::getInstance();
    window_ = new MainWindow();
    return true;
}

void AppDelegate::applicationDidFinishLaunching() {
    Settings& defaults = Settings::standard();
    // The object database at the records' schema version, migrated when older.
    migrationConfigWithNewVersion(static_cast<uint32_t>(kRecordSchemaVersion));
    // First-run defaults.
    if (!defaults.hasStoredValue(defaults_key::ClientFirstTimeInstall)) {
        defaults.setString(QStringLiteral("isFirstTimeInstall"),
                           defaults_key::ClientFirstTimeInstall);
        settings::initKeepAspectValue();
    }
    // The rolling log file.
    initLogTool();
    KLOG_INFO("{}", std::string(94, '*'));
    // The processor brand, which picks the video sender.
    KelvraGlobal::setMacCpuChipBrand(brandFromBrandString(processorBrandString()));
    // Process activity, held for the whole run.
    activity_ = beginProcessActivity(QStringLiteral("irbo cast screen"));
    // Registered defaults, never stored.
    defaults.registerDefaults(
        {{defaults_key::rsAskFirstTime, 1}, {defaults_key::axAskFirstTime, 1}});
    // Shared state and queues.
    KelvraGlobal::setIsConnectByIp(false);
    KelvraGlobal::setIsConnectByPin(false);
    KelvraGlobal::setIsFirstSearchDevice(true);
    KelvraGlobal::setOnlyWindow(window_);
    KelvraGlobal::createRecordQueue();
    KelvraGlobal::createPingQueue();
    KelvraGlobal::createCaptureQueue();
    // Menus and status item.
    initMenus();
    initSatausItem();
    // The device list, and the address-or-PIN view handed to it. Both live for the whole run.
    showDeviceViewController_ = new ShowDeviceViewController(window_);
    auto* searchDeviceViewController = new SearchDeviceViewController(window_);
    showDeviceViewController_->setSearchDeviceViewController(searchDeviceViewController);
    // Network changes go to the device list.
    setCwwifiClient();
    // The device list's view first (its set-up starts the search), then the address-or-PIN
    // view until a receiver answers.
    window_->setContentView(showDeviceViewController_->view());
    window_->setContentView(searchDeviceViewController);
    KelvraGlobal::setSearchView(searchDeviceViewController);
    KLOG_INFO("<applicationDidFinishLaunching no ssid> change view");
    // The sender name: asked for when none is stored. The dialog opens once the main window is on
    // screen, so that it shows as a dialog of that window.
    const bool askForName = !defaults.hasStoredValue(defaults_key::MacClientName) ||
                            defaults.stringForKey(defaults_key::MacClientName).isEmpty();
    if (!askForName)
        defaults.setString(QStringLiteral("notFirstTimeInstall"),
                           defaults_key::ClientFirstTimeInstall);
    // Main window to the front.
    if (const std::shared_ptr<AppObserver> observer = appObserver())
        window_->addFirstExposedHandler([observer] { observer->mainWindowExposed(); });
    window_->show();
    window_->raise();
    // The record store, the windows' icon, the mirror receiver and the update check are not needed
    // for the first window: they come once it is on screen, in this order, before the sender-name
    // dialog opens (or after kBackgroundStartLatestMs should the window never be painted).
    window_->addFirstExposedHandler([this] { finishStartAfterFirstPaint(); });
    QTimer::singleShot(kBackgroundStartLatestMs, this, [this] { finishStartAfterFirstPaint(); });
    if (askForName)
        window_->addFirstExposedHandler([] {
            ModifyDeviceNameWindowController::sharedInteractionTipWindow()->openForFirstLaunch();
        });
    // The notifications the application answers.
    addListen();
    // The first preferred language, stored for the views.
    const QStringList languages = preferredLanguages();
    const QString language = languages.isEmpty() ? QString() : languages.first();
    KLOG_INFO("Language : {}", language.toStdString());
    KelvraGlobal::setLanguage(language);
    // The location tip, 1.0 s on, when location access is not granted (never, here).
    QTimer::singleShot(1000, this, [this] { checkLocationTips(); });
}

void AppDelegate::finishStartAfterFirstPaint() {
    if (afterFirstPaintDone_) return;
    afterFirstPaintDone_ = true;
    // The record store (and SQLite with it).
    openRecordStore();
    // The windows' icon: handing it to the display server (every size, for each window) would hold
    // the first window back; the windows open so far get it now, later ones when they open.
    QApplication::setWindowIcon(QIcon(namedImage(QStringLiteral("icon_Kelvra_app"))));
    // Mirror receiver.
    startAirPlayRaopServicePack();
    // Start-up update check.
    UpdateNotificationReceived();
}

bool AppDelegate::applicationShouldHandleReopen() {
    KLOG_INFO("reopen: the main window comes forward");
    showMainWindow();
    return true;
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    restoreSoundOutputIfCasting();
    // No search once quitting has begun, also not by the end of the connection below.
    if (showDeviceViewController_) showDeviceViewController_->applicationWillEnd();
    NotificationCenter::defaultCenter().post(QStringLiteral("stopBeforeAppWillExit"));
    log::flush();
}

void AppDelegate::showMainWindow() {
    if (!window_) return;
    // A window left on another virtual desktop comes to the one the user looks at (the window
    // manager keeps it hidden there, which Qt takes for minimised). A minimised window (a cast
    // minimises it) comes back as it was, maximised or not: only the minimised state goes. The
    // activation then asks the window manager to bring it forward and give it the focus.
    if (QGuiApplication::platformName() == QLatin1String("xcb") && window_->windowHandle() &&
        x11::moveToCurrentDesktop(static_cast<uint32_t>(window_->windowHandle()->winId())))
        KLOG_INFO("the main window comes to the current desktop");
    if (window_->isMinimized())
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::showHideWindow() { showMainWindow(); }

// Quitting is never refused: exit() ends the run loop without asking the windows (quit() would let
// any shown window that handles its own close, such as the connect tip, cancel the termination).
//
// The end of a connection (the goodbye on the control channel, the cast's TEARDOWN) is written by
// sockets that the run loop drives: it runs here, while the loop still runs, and the loop goes on
// until those writes have been taken by the system (at most kQuitFlushMs), then ends.
void AppDelegate::appQuit() {
    if (quitting_) return;  // a second quit while the first one waits for its writes
    quitting_ = true;
    applicationWillTerminate();  // the sound output given back, the connection ended
    QDeadlineTimer deadline(kQuitFlushMs);
    auto* wait = new QTimer(this);
    wait->setInterval(5);
    QObject::connect(wait, &QTimer::timeout, this, [wait, deadline] {
        if (AsyncSocket::queuedWritesInProcess() > 0 && !deadline.hasExpired()) return;
        if (AsyncSocket::queuedWritesInProcess() > 0)
            KLOG_WARN("quit: {} write(s) still queued after {} ms",
                      AsyncSocket::queuedWritesInProcess(), kQuitFlushMs);
        wait->stop();
        QCoreApplication::exit(0);
    });
    wait->start();
}

void AppDelegate::terminateSelf() { QCoreApplication::exit(0); }

void AppDelegate::restoreSoundOutputIfCasting() {
    if (!KelvraGlobal::getIsCasting()) return;
    restoreSoundOutputAfterCast(KelvraGlobal::getDefaultAudioId());
}

void AppDelegate::migrationConfigWithNewVersion(uint32_t version) {
    QDir().mkpath(QFileInfo(recordStorePath()).absolutePath());
    ObjectStore::setDefaultConfiguration(recordStoreConfiguration(version));
    // Opened (created or migrated) once the first window is on screen (openRecordStore): nothing
    // the first window shows needs the records, and a use before then opens the store itself.
}

void AppDelegate::openRecordStore() {
    // On a helper thread, so that the main thread goes on; a first use meanwhile waits for the
    // opening under the store's own lock. Joined when the delegate goes.
    if (storeOpening_.joinable()) return;
    storeOpening_ = std::thread([] {
        if (!ObjectStore::defaultStore())
            KCONSOLE("the record store cannot be opened; records will not be kept");
    });
}

void AppDelegate::initLogTool() {
    log::RollingOptions options;
    options.rollingPeriodSeconds = 86400;
    options.maximumFiles = 7;
    log::addRollingFileSink(KelvraGlobal::appCachePath().toStdString(), options);
}

void AppDelegate::initMenus() {
    AppMenus::Actions actions;
    actions.showWindow = [this] { showHideWindow(); };
    actions.quit = [this] { appQuit(); };
    actions.about = [this] { showAboutWindow(); };
    menus_ = std::make_unique<AppMenus>(window_, std::move(actions));
    menus_->initMenus();
    SettingsMenu::setAboutWindowOpener([this] { showAboutWindow(); });
}

void AppDelegate::initSatausItem() {
    KelvraGlobal::initStatusItem(menus_->initStatusMenu());
    if (QSystemTrayIcon* item = KelvraGlobal::statusItem()) {
        // A click on the icon brings the window back (the menu opens on the context click).
        QObject::connect(item, &QSystemTrayIcon::activated, this,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger) showMainWindow();
                         });
    }
}

ShowDeviceViewController* AppDelegate::showDeviceViewController() const {
    return showDeviceViewController_;
}

void AppDelegate::setCwwifiClient() {
    if (!showDeviceViewController_) return;
    WifiMonitor& monitor = WifiMonitor::shared();
    monitor.setDelegate(showDeviceViewController_->wifiEventDelegate());
    if (!monitor.start())
        KCONSOLE("error : {}",
                 "NetworkManager cannot be watched; the network is read periodically");
}

void AppDelegate::addListen() {
    auto& center = NotificationCenter::defaultCenter();
    // "castRequestSetChange" and "maintainAspectRatioSetChange": the menu bar follows the pop-ups.
    if (menus_) menus_->addListen();
    listeners_.push_back(
        center.observe(QStringLiteral("app_popUpdateDialog"),
                       [this](const Notification& n) { popUpdateDialog(n.object.toString()); }));
    listeners_.push_back(center.observe(QStringLiteral("app_KelvraStartUpdate"),
                                        [this](const Notification&) { StartUpdate(); }));
    listeners_.push_back(center.observe(QStringLiteral("TerminateSelfForUpdate"),
                                        [this](const Notification&) { terminateSelf(); }));
}

void AppDelegate::startAirPlayRaopServicePack() {
    // The one preview decoder of the run, fed by the mirror receiver on TCP 51040 and 51030; the
    // receiver's ports are checked 1.0 s later (one restart when either is unused).
    const std::shared_ptr<H264Decoder> decoder = H264Decoder::create();
    KelvraGlobal::setH264Decoder(decoder);
    if (showDeviceViewController_) showDeviceViewController_->setPreviewDecoder(decoder);
    mirrorSink_ = std::make_unique<MirrorFrameSink>(decoder);
    mirrorReceiver_ = std::make_unique<MirrorReceiverHost>();
    mirrorReceiver_->setSink(mirrorSink_.get());
    mirrorReceiver_->start();
}

void AppDelegate::makeUpdateController() {
    updateController_ = new UpdateController(this);
    // An installation that stops says why (a failure must not look like the update running).
    connect(updateController_, &UpdateController::installFailed, this,
            &AboutWindowController::showInstallFailure);
}

void AppDelegate::UpdateNotificationReceived() {
    if (!updateController_) makeUpdateController();
    updateController_->getSoftwareUpdate(0);
}

void AppDelegate::popUpdateDialog(const QString& releaseNotes) {
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double refusedAt = Settings::standard().doubleForKey(defaults_key::ReqUpdateTimeRemain);
    if (!startupUpdateDialogAllowed(now, refusedAt)) {
        KLOG_INFO("Request update time remain:{:f}", now - refusedAt);
        return;
    }
    if (!updateDialog_) updateDialog_ = new UpdateDetailDialog();
    updateDialog_->update();
    updateDialog_->showWindow(0);
    updateDialog_->updateDetails()->setPlainText(releaseNotes);
    // In the middle of the primary screen, measured from the screen's own corner.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize size = updateDialog_->frameGeometry().size();
        updateDialog_->move(screen->geometry().width() / 2 - size.width() / 2,
                            screen->geometry().height() / 2 - size.height() / 2);
    }
}

void AppDelegate::StartUpdate() {
    if (!updateController_) makeUpdateController();
    // After "Update Now" the user sees the download and check run, and why it stopped if it does.
    AboutWindowController::showInstallProgress();
    updateController_->UpdateSoftware();
}

void AppDelegate::showAboutWindow() {
    aboutWindowController_ = AboutWindowController::showAboutWindow();
}

void AppDelegate::checkLocationTips() {
    if (KRLocationServer::getLocationServerStatus() < 1)
        LocationTipsWinController::sharedLocationTipWindow()->show();
}

QString AppDelegate::brandFromBrandString(const QString& brandText) {
    if (brandText.contains(QLatin1String("Apple"))) return QStringLiteral("Apple");
    if (brandText.contains(QLatin1String("Intel"))) return QStringLiteral("Intel");
    return QStringLiteral("unknow");
}

bool AppDelegate::startupUpdateDialogAllowed(double now, double refusedAt) {
    return now - refusedAt >= 259200.0;
}

}  // namespace kelvra
