#pragma once
// The application's menus: the status item's menu in the desktop's tray (the disabled
// "name:vversion" line, Show, Quit) and the main window's menu bar with the settings (sender name,
// cast-request handling, reverse control, keep aspect ratio), About, Help, the log folder, closing
// the window (Ctrl+W) and quitting (Ctrl+Q). The menu bar's check marks follow the settings
// pop-ups of the views and the permission window through "castRequestSetChange",
// "reverseControlSetChange" and "maintainAspectRatioSetChange".
//
// Closing the main window hides it while a tray icon can bring it back; without a tray nothing
// could, so closing it quits.
//
// Main thread only.
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

#include "Platform/NotificationCenter.h"

class QAction;
class QMainWindow;
class QMenu;
class QWidget;

namespace kelvra {

class AppMenus : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> showWindow;  // the window to the front, and key
        std::function<void()> quit;        // restores a cast's sound output and terminates
        std::function<void()> about;       // the About window
        // Whether the desktop shows tray icons; QSystemTrayIcon's answer when not given.
        std::function<bool()> trayAvailable;
    };

    AppMenus(QMainWindow* window, Actions actions, QObject* parent = nullptr);
    ~AppMenus() override;

    // The menu bar's items, titles and marks.
    void initMenus();
    // The status item's menu (owned here).
    QMenu* initStatusMenu();
    // Observes the settings pop-ups' notifications for as long as this object lives.
    void addListen();

    // Notification handlers.
    void castRequestSetChange();
    void maintainAspectRatioSetChange();
    void reverseControlSetChange();

    // Menu bar actions.
    void deviceNameClickAction();
    void castRequestSub_autoAcceptClickAction();
    void castRequestSub_needAuthClickAction();
    // Allows or stops reverse control (the user's answer, which the permission window asks once).
    void allowBackControlClickAction();
    void maintainAspectRatio();
    void getLogsItemClickAction();
    void closeWindowClickAction();

    // Items (tests).
    QMenu* applicationMenu() const;
    QMenu* helpMenu() const;
    QMenu* castRequest_subMenu() const;
    QMenu* statusMenu() const;
    QAction* about() const { return about_; }
    QAction* deviceName() const { return deviceName_; }
    QAction* castRequest() const { return castRequest_; }
    QAction* castRequest_subMenuAutoAccept() const { return castRequest_subMenuAutoAccept_; }
    QAction* castRequest_subMenuNeedAuth() const { return castRequest_subMenuNeedAuth_; }
    QAction* allowBackControl() const { return allowBackControl_; }
    QAction* maintainAspectRatioItem() const { return maintainAspectRatio_; }
    QAction* help() const { return help_; }
    QAction* reportIssue() const { return reportIssue_; }
    QAction* helpSubItem() const { return helpSubItem_; }
    QAction* getLogs() const { return getLogs_; }
    QAction* closeWindow() const { return closeWindow_; }
    QAction* quit() const { return quit_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void markCastRequest(bool autoAccept);
    bool trayAvailable() const;

    // Held as a widget: the filter still sees events while the window is being destroyed, when it
    // is no longer a QMainWindow, and a pointer of that type must not be formed then.
    QPointer<QWidget> window_;
    Actions actions_;
    QPointer<QMenu> applicationMenu_;
    QPointer<QMenu> helpMenu_;
    QPointer<QMenu> castRequest_subMenu_;
    QPointer<QMenu> statusMenu_;
    QAction* about_ = nullptr;
    QAction* deviceName_ = nullptr;
    QAction* castRequest_ = nullptr;
    QAction* castRequest_subMenuAutoAccept_ = nullptr;
    QAction* castRequest_subMenuNeedAuth_ = nullptr;
    QAction* allowBackControl_ = nullptr;
    QAction* maintainAspectRatio_ = nullptr;
    QAction* help_ = nullptr;
    QAction* reportIssue_ = nullptr;
    QAction* helpSubItem_ = nullptr;
    QAction* getLogs_ = nullptr;
    QAction* closeWindow_ = nullptr;
    QAction* quit_ = nullptr;
    std::vector<NotificationCenter::Token> listeners_;
};

}  // namespace kelvra
