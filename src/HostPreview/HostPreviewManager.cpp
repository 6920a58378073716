/*
 * Sends a screen picture request over UDP and repeats it through a chain of delayed calls on the
 * main queue. schedule_ numbers the calls, and one that finds a newer number ends there.
 */
#include "HostPreview/HostPreviewManager.h"

#include "Global/RuntimeConfig.h"
#include "HostPreview/ScreenCapChunks.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace kelvra {

std::shared_ptr<HostPreviewManager> HostPreviewManager::defaultManager() {
    // Kept to the end of the process (never destroyed after the main queue).
    static const auto* manager = [] {
        // The shared_ptr must exist before weak_from_this() gives a usable delegate, so the socket
        // is made in a second step.
        auto* made = new std::shared_ptr<HostPreviewManager>(new HostPreviewManager());
        (*made)->socket_ = AsyncUdpSocket::create((*made)->weak_from_this(), MainQueue::shared());
        return made;
    }();
    return *manager;
}

HostPreviewManager::~HostPreviewManager() {
    if (socket_) socket_->setDelegate({});
}

void HostPreviewManager::StartHostPreview(Callback callback, const QString& host) {
    callback_ = std::move(callback);
    host_ = host;
    stopRequested_ = false;
    sendHostPreviewCMD();
}

void HostPreviewManager::StopHostPreview() {
    stopRequested_ = true;
    // The pending call now holds an old number and does nothing when it fires.
    ++schedule_;
}

void HostPreviewManager::sendHostPreviewCMD() {
    if (!stopRequested_) {
        // Tried again at each send until it succeeds, then left alone.
        if (!receiving_) receiving_ = socket_->beginReceiving();
        socket_->enableBroadcast(true);
        if (!socket_->sendTo(buildHotPreviewMessage(), host_, runtimeConfig().snapshotPort, -1,
                             kTag))
            KCONSOLE("send host preview cmd failed \n");
    }
    // Runs after a failed send too, so the poll goes on. If call 4 is pending and a new start
    // takes number 5, call 4 finds 5 and stops, leaving one chain.
    const uint64_t scheduled = ++schedule_;
    const std::weak_ptr<HostPreviewManager> self = weak_from_this();
    MainQueue::runAfter(kIntervalSeconds, [self, scheduled] {
        const std::shared_ptr<HostPreviewManager> manager = self.lock();
        if (manager && manager->schedule_ == scheduled) manager->sendHostPreviewCMD();
    });
}

QByteArray HostPreviewManager::buildHotPreviewMessage() { return ScreenCapRequest::build(0); }

bool HostPreviewManager::isJPEGValid(const uint8_t* bytes, size_t length) {
    // The length test comes first, as length - 2 would wrap for shorter input. Only the end
    // markers are checked: FF D8 FF D9 alone passes.
    return bytes && length >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 &&
           bytes[length - 2] == 0xFF && bytes[length - 1] == 0xD9;
}

void HostPreviewManager::didReceive(AsyncUdpSocket&, const QByteArray& data, const QString& host,
                                    quint16) {
    KCONSOLE("host preview reply of {} bytes from {}", data.size(), host.toStdString());
}

}  // namespace kelvra
