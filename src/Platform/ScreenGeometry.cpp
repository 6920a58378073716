/*
 * Keeps one primary-monitor rectangle per display name and refreshes it from two places: the
 * look-up itself and a socket notifier on the event loop. Both collect pending changes through
 * takeScreenChanges(), so whichever runs first updates the rectangle. Either can find the
 * connection broken, but only a look-up opens it again.
 */
#include "Platform/ScreenGeometry.h"

#include <QSocketNotifier>

#include "Platform/Log.h"

namespace kelvra {

ScreenGeometry& ScreenGeometry::shared() {
    static ScreenGeometry* instance = new ScreenGeometry();  // lives for the whole run
    return *instance;
}

ScreenGeometry::~ScreenGeometry() = default;

ScreenRect ScreenGeometry::primaryMonitor(const std::string& display) {
    Watch& watch = watches_[display];
    if (!watch.capture || watch.capture->connectionBroken()) {
        if (!open(display, watch)) return watch.primary;  // the last known rectangle, if any
    } else if (watch.capture->takeScreenChanges()) {
        watch.primary = watch.capture->primaryMonitorRect();  // changes not yet seen by the loop
    }
    return watch.primary;
}

bool ScreenGeometry::open(const std::string& display, Watch& watch) {
    // Must go before the old capture is released below, because it watches that capture's socket.
    watch.notifier.reset();
    auto capture = std::make_unique<ScreenCapture>();
    if (!capture->open(display)) {
        KLOG_ERROR("screen geometry: cannot reach the display: {}", capture->errorString());
        watch.capture.reset();
        return false;
    }
    // Watching starts before the rectangle is read, so a change landing in between is still
    // reported later.
    capture->watchScreenChanges();
    (void)capture->takeScreenChanges();
    watch.primary = capture->primaryMonitorRect();
    watch.notifier =
        std::make_unique<QSocketNotifier>(capture->connectionFd(), QSocketNotifier::Read);
    // The name is captured by value because the handler runs after open() has returned.
    QObject::connect(watch.notifier.get(), &QSocketNotifier::activated, watch.notifier.get(),
                     [this, display] { onEvents(display); });
    watch.capture = std::move(capture);
    KLOG_INFO("screen geometry: primary monitor {}x{}", watch.primary.width, watch.primary.height);
    return true;
}

void ScreenGeometry::onEvents(const std::string& display) {
    Watch& watch = watches_[display];
    if (!watch.capture) return;
    if (watch.capture->connectionBroken()) {
        // Opened again at the next look-up; the last rectangle stays meanwhile.
        watch.notifier.reset();
        watch.capture.reset();
        return;
    }
    // The socket also becomes readable for other X traffic, which leaves the rectangle alone.
    if (!watch.capture->takeScreenChanges()) return;
    watch.primary = watch.capture->primaryMonitorRect();
    KLOG_INFO("screen geometry: primary monitor now {}x{}", watch.primary.width,
              watch.primary.height);
}

}  // namespace kelvra
