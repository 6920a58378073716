/*
 * Asks a receiver for screen pictures at a steady pace and passes on those that arrive complete.
 * The worker loop in run() only keeps time and queues getImage on the main thread, where
 * didReceive also gathers the pieces, so the assembler needs no lock.
 */
#include "HostPreview/ImageLoader.h"

#include "Global/RuntimeConfig.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace kelvra {

std::shared_ptr<ImageLoader> ImageLoader::initwith(const QString& ipAddress) {
    // The socket needs weak_from_this, which works only once a shared_ptr owns the loader, so it
    // is made here and not in the constructor.
    std::shared_ptr<ImageLoader> loader(new ImageLoader(ipAddress));
    loader->udpSocket_ = AsyncUdpSocket::create(loader->weak_from_this(), MainQueue::shared());
    QString error;
    if (!loader->udpSocket_->bindToPort(0, &error))
        KLOG_WARN("snapshot poll socket: {}", error.toStdString());
    return loader;
}

ImageLoader::ImageLoader(const QString& ipAddress) : mIPAddress_(ipAddress) {}

ImageLoader::~ImageLoader() {
    stop();  // run() uses this object
    if (udpSocket_) {
        udpSocket_->setDelegate({});
        udpSocket_->close();
    }
}

void ImageLoader::setPreviewDelegate(std::weak_ptr<ImageLoaderDelegate> delegate) {
    delegate_ = std::move(delegate);
}

quint16 ImageLoader::localPort() const { return udpSocket_ ? udpSocket_->localPort() : 0; }

void ImageLoader::run() {
    using Clock = std::chrono::steady_clock;
    // A weak pointer, so a queued request neither keeps the loader alive nor touches one that is
    // gone.
    const std::weak_ptr<ImageLoader> self = weak_from_this();
    Clock::time_point last{};
    bool first = true;
    while (isRunning()) {
        const Clock::time_point now = Clock::now();
        // The first pass sends at once. After a send at 1000 ms the loop waits until 1201 and
        // sends again; if it wakes at 1100, it waits again.
        if (!first && now - last < std::chrono::milliseconds(kIntervalMs)) {
            waitForQuit(last + std::chrono::milliseconds(kIntervalMs + 1));
            continue;
        }
        first = false;
        // The main thread sends; the worker does not wait for it.
        MainQueue::runAsync([self] {
            if (const std::shared_ptr<ImageLoader> loader = self.lock()) loader->getImage();
        });
        last = Clock::now();
    }
}

void ImageLoader::getImage() {
    // A request queued before stop() may run after it and is dropped here.
    if (!isRunning() || !udpSocket_) return;
    // A failed start leaves the flag false, so the next request tries again.
    if (!receiving_) receiving_ = udpSocket_->beginReceiving();
    udpSocket_->enableBroadcast(true);
    udpSocket_->sendTo(ScreenCapRequest::build(), mIPAddress_, runtimeConfig().snapshotPort, -1,
                       kSendTag);
}

void ImageLoader::didReceive(AsyncUdpSocket&, const QByteArray& data, const QString& host,
                             quint16) {
    if (!isRunning() || host != mIPAddress_) return;
    std::optional<QByteArray> picture = assembler_.unpack(data);
    if (!picture) return;
    if (const std::shared_ptr<ImageLoaderDelegate> delegate = delegate_.lock())
        delegate->onImageCaptured(std::move(*picture));
}

}  // namespace kelvra
