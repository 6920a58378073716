#pragma once
// Brings the application up in a fixed order, shows the main window again when asked, and takes
// it down on quit.
//
// Threads: main thread only. At start-up two helper threads work beside it: one takes the
// single-instance lock while the application object is made, one opens the record store; each is
// joined before its result is used or the delegate goes.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <thread>

#include "Kelvra/MainWindow.h"
#include "Global/RuntimeConfig.h"
#include "Platform/NotificationCenter.h"

namespace kelvra {

class AboutWindowController;
class AppMenus;
class MirrorFrameSink;
class MirrorReceiverHost;
class PowerAssertion;
class ShowDeviceViewController;
class SingleInstance;
class UpdateController;
class UpdateDetailDialog;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // The process entry: puts `config` in place, makes the application, runs start-up and the
    // event loop.
    static int applicationMain(int argc, char** argv, RuntimeConfig config);

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Before launch finishes. False when another copy runs: it was asked to show its window and
    // this copy must end without touching any state (exit status 0). Also false when the lock
    // that decides it cannot be made: that is reported and the exit status is 1.
    bool applicationWillFinishLaunching();
    // After launch, in order: store, first-run defaults, log, processor brand, activity, defaults,
    // shared state, menus and status item, views, sender name, window, notifications, language;
    // once the window is first on screen: the windows' icon, the mirror receiver, then the update
    // check (finishStartAfterFirstPaint), then the sender-name dialog when it is asked for.
    void applicationDidFinishLaunching();
    // The windows' icon, the mirror receiver and the start-up update check; once per run, later
    // calls do nothing.
    void finishStartAfterFirstPaint();
    // The latest these come when the window is never painted.
    static constexpr int kBackgroundStartLatestMs = 1000;
    // The running application is opened again.
    bool applicationShouldHandleReopen();
    // At termination: restores the sound output of a running cast and tells everyone.
    void applicationWillTerminate();

    void showMainWindow();
    void showHideWindow();
    // Quit (menus, SIGTERM, SIGINT): the connection ends while the run loop still runs, its
    // writes leave (waited for at most kQuitFlushMs), then the loop ends.
    static constexpr int kQuitFlushMs = 1000;
    void appQuit();
    void terminateSelf();

    // Start-up steps.
    // Sets the record store's configuration and starts opening it on a helper thread.
    void migrationConfigWithNewVersion(uint32_t version);
    void openRecordStore();
    void initLogTool();
    void initMenus();
    void initSatausItem();
    void setCwwifiClient();
    void addListen();
    void startAirPlayRaopServicePack();
    void UpdateNotificationReceived();
    void popUpdateDialog(const QString& releaseNotes);
    void StartUpdate();
    void makeUpdateController();
    void checkLocationTips();
    // The About window (the About items of the menus): shows it and keeps it.
    void showAboutWindow();

    // The processor brand from its brand text: "Apple", "Intel" or "unknow".
    static QString brandFromBrandString(const QString& brandText);
    // Whether the start-up update dialog may show, `now` and `refusedAt` in seconds since 1970.
    static bool startupUpdateDialogAllowed(double now, double refusedAt);

    MainWindow* window() const { return window_; }
    ShowDeviceViewController* showDeviceViewController() const;
    AppMenus* menus() const { return menus_.get(); }

private:
    void restoreSoundOutputIfCasting();

    std::unique_ptr<SingleInstance> singleInstance_;
    std::thread storeOpening_;  // opens the record store after the first paint; joined by the destructor
    int launchExitStatus_ = 0;  // of a launch that ends in applicationWillFinishLaunching
    QPointer<MainWindow> window_;
    QPointer<ShowDeviceViewController> showDeviceViewController_;
    std::unique_ptr<PowerAssertion> activity_;
    // The preview decoder's side of the mirror receiver's callbacks; outlives the receiver.
    std::unique_ptr<MirrorFrameSink> mirrorSink_;
    std::unique_ptr<MirrorReceiverHost> mirrorReceiver_;
    std::unique_ptr<AppMenus> menus_;
    QPointer<AboutWindowController> aboutWindowController_;
    QPointer<UpdateController> updateController_;
    QPointer<UpdateDetailDialog> updateDialog_;
    bool afterFirstPaintDone_ = false;
    bool terminated_ = false;
    bool quitting_ = false;
    std::vector<NotificationCenter::Token> listeners_;
};

}  // namespace kelvra
