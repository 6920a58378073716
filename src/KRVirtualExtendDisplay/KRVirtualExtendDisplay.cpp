/*
 * Adds and removes the virtual display and publishes its state to the rest of the process.
 * create() stores the display, publishes its region and watches its connection; onEvents() raises
 * the enable flag once takeEvents() returns true. Region and flag have separate lives: destory()
 * empties the region but leaves the flag, which the next create() clears before it adds a display.
 */
#include "KRVirtualExtendDisplay/KRVirtualExtendDisplay.h"

#include "Platform/DisplaySession.h"

#include <QSocketNotifier>

#include <atomic>
#include <mutex>

#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/VirtualDisplay.h"

namespace kelvra {

namespace {

std::atomic<bool> gEnable{false};
std::mutex gRectMutex;
ScreenRect gRect;

// The region is written and read whole under the mutex, so a reader on another thread cannot see
// half of an old region and half of a new one.
void publishRect(const ScreenRect& r) {
    std::lock_guard<std::mutex> lock(gRectMutex);
    gRect = r;
}

}  // namespace

KRVirtualExtendDisplay::KRVirtualExtendDisplay() { gEnable = false; }

KRVirtualExtendDisplay::~KRVirtualExtendDisplay() { destory(); }

bool KRVirtualExtendDisplay::create(const std::string& display) {
    if (isCreateSucceed) return true;
    // Cleared before the new display exists, so a flag left by an earlier one cannot pass for its
    // enabling.
    gEnable = false;
    auto created = std::make_unique<VirtualDisplay>();
    std::string why;
    if (!created->create(display, kName, kWidth, kHeight, &why)) {
        KLOG_WARN("--virtual display not created: {}", why);
        return false;
    }
    display_ = std::move(created);
    isCreateSucceed = true;
    publishRect(display_->rect());
    KLOG_INFO("--virtual display id = {}", display_->id());
    notifier_ = std::make_unique<QSocketNotifier>(display_->connectionFd(), QSocketNotifier::Read);
    // The notifier is also the context object, so resetting it drops the connection and its
    // captured this.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { onEvents(); });
    // The notification may already have been read with the replies of the set-up.
    onEvents();
    return true;
}

void KRVirtualExtendDisplay::onEvents() {
    if (!display_ || !display_->takeEvents()) return;
    if (!gEnable) KLOG_INFO("~~Display kCGDisplayEnabledFlag {}", display_->id());
    gEnable = true;
}

void KRVirtualExtendDisplay::destory() {
    // A second call does nothing, such as the destructor's after an explicit one, and an instance
    // that created nothing does not empty the shared region.
    if (!isCreateSucceed) return;
    isCreateSucceed = false;
    // Goes before the display, whose connection descriptor it watches.
    notifier_.reset();
    display_.reset();  // removes the monitor and gives the screen back
    publishRect({});
}

uint32_t KRVirtualExtendDisplay::getKRVirtualExtendDisplayId() const {
    return isCreateSucceed && display_ ? display_->id() : 0;
}

bool KRVirtualExtendDisplay::isEnableGetFrame() { return gEnable; }

ScreenRect KRVirtualExtendDisplay::currentRect() {
    std::lock_guard<std::mutex> lock(gRectMutex);
    return gRect;
}

// The text in why is written on failure only, and why may be null.
bool KRVirtualExtendDisplay::isSupported(const std::string& display, QString* why) {
    // In a Wayland session the X server is Xwayland: a monitor added there is no screen of the
    // desktop, and the screen is cast through the desktop's portal, one monitor at a time.
    if (displaySessionKind() == DisplaySessionKind::Wayland) {
        if (why)
            *why = QStringLiteral("The extended screen needs an X11 session; this is a %1 "
                                  "session.")
                       .arg(displaySessionName());
        return false;
    }
    std::string reason;
    if (VirtualDisplay::canCreate(display, kWidth, kHeight, &reason)) return true;
    if (why)
        *why = QStringLiteral(
                   "The extended screen needs an X server that can add a %1 x %2 "
                   "screen: %3.")
                   .arg(kWidth)
                   .arg(kHeight)
                   .arg(QString::fromStdString(reason));
    return false;
}

}  // namespace kelvra
