/*
 * Turns the state of the active window into KelvraGlobal's slide-show flag. Starting opens a
 * watcher, connects two handlers and applies the present state once; after that the watcher's
 * signals drive everything. Of the two handlers, the one for desktop changes only logs and leaves
 * the flag alone.
 */
#include "Kelvra/FullScreenMonitor.h"

#include <QStringList>

#include "Global/KelvraGlobal.h"
#include "Platform/ActiveWindowWatcher.h"
#include "Platform/Log.h"

namespace kelvra {

FullScreenMonitor::FullScreenMonitor(QObject* parent) : QObject(parent) {}
FullScreenMonitor::~FullScreenMonitor() = default;

bool FullScreenMonitor::isPresentationProgram(const QString& windowClass) {
    static const QStringList classes{QStringLiteral("libreoffice-impress"), QStringLiteral("wpp")};
    return classes.contains(windowClass, Qt::CaseInsensitive);
}

bool FullScreenMonitor::monitorFullScreen(const std::string& display) {
    // A repeated call destroys the earlier watcher and its connections with it, so the handlers
    // never run twice for one change.
    watcher_ = std::make_unique<ActiveWindowWatcher>();
    if (!watcher_->open(display)) {
        KLOG_WARN("full-screen watcher: no X display");
        watcher_.reset();
        return false;
    }
    auto apply = [](const ActiveWindowWatcher::State& s) {
        if (!s.fullscreen) {
            KelvraGlobal::setIsPPTSlideShow(false);
            return;
        }
        KLOG_INFO("full-screen application: {}", s.windowClass.toStdString());
        KelvraGlobal::setIsPPTSlideShow(isPresentationProgram(s.windowClass));
    };
    connect(watcher_.get(), &ActiveWindowWatcher::activeWindowChanged, this, apply);
    connect(watcher_.get(), &ActiveWindowWatcher::desktopChanged, this,
            [](const ActiveWindowWatcher::State& s) {
                KLOG_INFO("full screen: {}", s.fullscreen ? "Yes" : "No");
                if (s.fullscreen)
                    KLOG_INFO("full-screen application: {}", s.windowClass.toStdString());
            });
    // Done without waiting for a signal, so a slide show that is already full screen counts at
    // once.
    apply(watcher_->state());
    return true;
}

}  // namespace kelvra
