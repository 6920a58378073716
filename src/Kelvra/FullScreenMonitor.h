#pragma once
// Watches for full-screen slide shows and keeps KelvraGlobal's slide-show flag: the flag is set
// while the active window is full screen and belongs to a presentation program, and cleared as
// soon as the active window is not full screen or belongs to another program. Nothing in the
// running application starts it (see README, "What the application does not start").
//
// A presentation program is recognised by the class part of the window's WM_CLASS: LibreOffice
// Impress ("libreoffice-impress", the class of its slide-show window as of its document windows)
// and WPS Presentation ("wpp"). A full-screen window of one of them is taken to be its slide show.
//
// Thread contract: main thread (the flag's other readers are on any thread; it is an atomic).
#include <QObject>
#include <QString>

#include <memory>
#include <string>

namespace kelvra {

class ActiveWindowWatcher;

class FullScreenMonitor : public QObject {
    Q_OBJECT
public:
    explicit FullScreenMonitor(QObject* parent = nullptr);
    ~FullScreenMonitor() override;

    // Starts following the X display named by $DISPLAY (or `display`). False when there is none.
    bool monitorFullScreen(const std::string& display = {});

    // True for the class of a presentation program's window.
    static bool isPresentationProgram(const QString& windowClass);

private:
    std::unique_ptr<ActiveWindowWatcher> watcher_;
};

}  // namespace kelvra
