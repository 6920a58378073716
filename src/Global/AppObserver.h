#pragma once
// An observer of what the running program shows, for a driver that cannot click into its window
// (the end-to-end tests' build of the executable, whose main installs one through RuntimeConfig).
// The shipped program installs none: every call site checks for it first.
//
// Threads: called on the main thread.
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "Global/Device.h"

class QObject;

namespace kelvra {

class AppObserver {
public:
    virtual ~AppObserver() = default;

    // The device list was reloaded with these rows.
    virtual void deviceListShown(const std::vector<DeviceInformation>& rows) {}
    // The device list shows a receiver: a text returned here is typed into its entry and
    // connected as Return would.
    virtual QString entryToType() { return {}; }
    // The device list shows these rows: the connect button of the row at the index returned here
    // is pressed (as the user would, once the current event is done); -1: none.
    virtual int rowToChoose(const std::vector<DeviceInformation>& rows) {
        (void)rows;
        return -1;
    }
    // Discovery handed the connection to this receiver to the connected session.
    virtual void connected(const QString& name, const QString& address) {}
    // A connected session started; `pressCast` presses its Cast button, `pressFileShare` its
    // file-share button, `pressPreview` its "View screen" button (while `session` lives).
    virtual void sessionStarted(QObject* session, std::function<void()> pressCast,
                                std::function<void()> pressFileShare,
                                std::function<void()> pressPreview) {}
    // A preview window painted its first picture over `area` (screen pixels); `close` closes the
    // window as its title bar's close button does (while `window` lives).
    virtual void previewPainted(QObject* window, const QRect& area, std::function<void()> close) {}
    // The file the file-share chooser answers at once without showing; empty: it shows.
    virtual QString fileToShare() { return {}; }
    // The folder a file the receiver offers is accepted into at once; empty: the user answers.
    virtual QString saveFolder() { return {}; }
    // The main window's content became the connected ("connected") or casting ("casting") view.
    virtual void viewShown(const char* view) {}
    // The reconnecting window shows attempt `attempt` of a re-establishment.
    virtual void reconnecting(int64_t attempt) {}
    // The main window is on screen for the first time.
    virtual void mainWindowExposed() {}
    // The permission window shows with this title and text.
    virtual void permissionWindowShown(const QString& title, const QString& text) {}
    // The request window asks `text` under `identifier`; `answer` presses its confirm (true) or
    // cancel (false) button (while it is open).
    virtual void requestWindowShown(const QString& identifier, const QString& text,
                                    std::function<void(bool yes)> answer) {}
    // The window that says why the application cannot start shows `text`; `close` closes it as
    // its button does (while it is open).
    virtual void startFailureShown(const QString& text, std::function<void()> close) {}
};

}  // namespace kelvra
