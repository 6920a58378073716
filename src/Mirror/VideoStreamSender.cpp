#include "Mirror/VideoStreamSender.h"

#include "KRVirtualExtendDisplay/KRVirtualExtendDisplay.h"

#include <sched.h>

#include "Mirror/VideoCaptureStage.h"
#include "Mirror/VideoReceiverWatch.h"
#include "Mirror/VideoSenderShared.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/DisplaySession.h"
#include "Platform/ScreenGeometry.h"
#include "Platform/ScreenStream.h"
#include "Platform/SerialQueue.h"
#include "Platform/ThreadCheck.h"
#include "Rtsp/CastPorts.h"
#include "Global/RuntimeConfig.h"

namespace kelvra {

namespace {

// The size of the extended screen that the size rules use.
constexpr int kExtendScreenWidth = 2560;
constexpr int kExtendScreenHeight = 1600;

}  // namespace

struct VideoStreamSender::CaptureSlot {
    std::unique_ptr<VideoCaptureStage> capture;  // touched on the capture queue only
};

VideoStreamSender::VideoStreamSender(DeviceRef device, Traits traits)
    : traits_(std::move(traits)),
      mDevice(std::move(device)),
      shared_(std::make_shared<VideoSenderShared>(traits_)),
      slot_(std::make_shared<CaptureSlot>()),
      videoDispatchQueue(SerialQueue::create("videoData")) {}

void VideoStreamSender::setUp(bool extendDisplay) {
    shared_->writer.setSocket(AsyncSocket::create(
        std::weak_ptr<AsyncSocketDelegate>(shared_from_this()), MainQueue::shared()));

    isCastSourceExtendDisplay_ = extendDisplay;
    if (extendDisplay) {
        virtualDisplay_ = std::make_unique<KRVirtualExtendDisplay>();
        virtualDisplay_->create(captureDisplay());
    }
    screenRect_ = sizeRuleScreenRect();
    const video::EncodeSize size =
        video::encodeSizeForScreen(screenRect_.width, screenRect_.height, traits_.rounding);
    screenWidth_ = size.width;
    screenHeight_ = size.height;
    bitrate_ = 0;
    fps_ = 20;

    std::weak_ptr<VideoStreamSender> weak = weak_from_this();
    shared_->screenUnreadable = [weak] {
        MainQueue::runAsync([weak] {
            if (auto self = weak.lock(); self && self->capturing_)
                self->report(MIRROR_SCREEN_UNREADABLE);
        });
    };
    shared_->encoderFailed = [weak] {
        MainQueue::runAsync([weak] {
            if (auto self = weak.lock(); self && self->capturing_)
                self->report(MIRROR_ENCODER_FAILED);
        });
    };
    encoderObservation_ = NotificationCenter::defaultCenter().observe(
        traits_.notificationName, [weak](const Notification& n) {
            if (auto self = weak.lock()) self->changeEncoderAttributeRelated(n.object);
        });
}

VideoStreamSender::~VideoStreamSender() {
    encoderObservation_.reset();
    setFrameObserver({});  // waits for a call in progress; none follows
    if (AsyncSocket* socket = shared_->writer.socket()) {
        socket->setDelegate({});
        socket->disconnect();
    }
    // The capture loop ends on its own queue, where it lives.
    videoDispatchQueue->async([slot = slot_] { slot->capture.reset(); });
}

std::string VideoStreamSender::captureDisplay() { return runtimeConfig().captureDisplay; }

ScreenRect VideoStreamSender::sizeRuleScreenRect() const {
    if (isCastSourceExtendDisplay_) return {0, 0, kExtendScreenWidth, kExtendScreenHeight};
    // Under Wayland, the size of the granted stream's monitor (as the stream's format last said).
    if (displaySessionKind() == DisplaySessionKind::Wayland)
        if (const std::shared_ptr<ScreenStream> stream = ScreenStream::current())
            return {0, 0, stream->width(), stream->height()};
    // The size the screen is known to have (followed through RandR changes): no X connection is
    // made per encoder-settings notification, and a display that cannot be reached for a moment
    // keeps its last size.
    const ScreenRect r = ScreenGeometry::shared().primaryMonitor(captureDisplay());
    if (r.isEmpty()) KLOG_ERROR("{}: no screen to cast", traits_.name);
    return {0, 0, r.width, r.height};
}

void VideoStreamSender::startMrror() {
    KELVRA_ASSERT_MAIN_THREAD();
    if (socketGone_) {
        KLOG_WARN("{}: the video connection has ended; start a new sender", traits_.name);
        return;
    }
    shared_->writer.startTags();
    QString error;
    if (!shared_->socket().connectToHost(mDevice->mHostIp(), castPorts().video, kConnectTimeout,
                                         &error)) {
        if (traits_.captureSessionTexts)
            KCONSOLE("connecthot failed");
        else
            KLOG_ERROR("{} connect failed: {}", traits_.name, error.toStdString());
        return;
    }
    shared_->socket().setUserData(0);
}

void VideoStreamSender::stopMirror() {
    KELVRA_ASSERT_MAIN_THREAD();
    if (traits_.captureSessionTexts)
        KLOG_INFO("video session stop mirror");
    else
        KLOG_INFO("video display session stop mirror");
    if (socketGone_) return;
    // A connect still in progress is abandoned too: left alone it would start a cast that nobody
    // stops.
    if (!shared_->socket().isDisconnected()) {
        shared_->socket().setUserData(1);
        shared_->socket().disconnect();
    }
}

bool VideoStreamSender::isBusy() const { return !socketGone_; }

void VideoStreamSender::setMonitorCallback(MirrorMonitorCallback callback) {
    monitorblock = std::move(callback);
}

void VideoStreamSender::setPauseResumeMark(bool pause) { shared_->pauseCast = pause; }

void VideoStreamSender::setPauseCast(bool pause) { shared_->pauseCast = pause; }

bool VideoStreamSender::pauseCast() const { return shared_->pauseCast; }

int VideoStreamSender::socketWriteQueueCount() const {
    return socketGone_ ? 0 : shared_->socketWriteQueueCount();
}

long VideoStreamSender::currentSockTag() const { return shared_->writer.currentSockTag(); }

VideoStreamSender::Statistics VideoStreamSender::statistics() const {
    Statistics s;
    s.grabbed = shared_->grabbed;
    s.sent = shared_->sent;
    s.codecData = shared_->codecData;
    s.droppedBusy = shared_->droppedBusy;
    s.droppedPaused = shared_->droppedPaused;
    s.droppedLate = shared_->droppedLate;
    s.resent = shared_->resent;
    s.encoderThreads = shared_->encoderThreads;
    s.encoderThreadChanges = shared_->encoderThreadChanges;
    s.encoderBitRate = shared_->encoderBitRate;
    s.encoderRateChanges = shared_->encoderRateChanges;
    s.stillRefreshes = shared_->stillRefreshes;
    s.inEncodeStage = shared_->inEncodeStage;
    return s;
}

void VideoStreamSender::setFrameObserver(std::function<void(const SentFrame&)> observer) {
    std::lock_guard<std::mutex> lock(shared_->observerMutex);
    shared_->observer = std::move(observer);
}

void VideoStreamSender::setPipelineOptionsForBenchmarks(const PipelineOptions& options) {
    pipelineOptions_ = options;
}

void VideoStreamSender::report(int32_t status) {
    if (monitorblock) monitorblock(status);
}

void VideoStreamSender::startScreenCapture() {
    if (capturing_) return;
    capturing_ = true;

    CaptureConfig config;
    config.display = captureDisplay();
    config.extended = isCastSourceExtendDisplay_;
    config.encoder.width = int(screenWidth_);
    config.encoder.height = int(screenHeight_);
    config.encoder.fps = int(fps_);
    const video::EncoderRate rate = encoderRate();
    config.encoder.averageBitRate = rate.averageBitRate;
    config.encoder.dataRateLimitBytes = rate.dataRateLimitBytes;
    config.encoder.dataRateLimitSeconds = rate.dataRateLimitSeconds;
    config.options = pipelineOptions_;
    shared_->watch.receiverBacklog = pipelineOptions_.receiverBacklog;
    shared_->watch.followReceiverRate = pipelineOptions_.followReceiverRate;
    shared_->watch.configureRate(configuredRate(config.encoder), config.encoder.fps);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int processors =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    const bool twoCores = processors >= 2;
    config.processors = processors;
    config.twoCores = twoCores;
    // The encoder's threads from the frame size and rate and the processors, then as the encode
    // times show (EncoderThreadsRule); with one processor, one thread.
    config.encoder.threads = pipelineOptions_.threads;
    config.adaptiveThreads = config.encoder.threads == 0 && twoCores;
    if (config.encoder.threads == 0) config.encoder.threads = 1;
    // The second processor's main work: grabbing and converting the next picture while this one
    // is encoded.
    config.overlap = pipelineOptions_.overlap && twoCores;

    const char* name = traits_.name;
    videoDispatchQueue->async([slot = slot_, shared = shared_, config, name] {
        slot->capture.reset();
        auto capture = std::make_unique<VideoCaptureStage>(shared, config);
        // A capture that cannot start leaves the connection open with no frames (an encoder that
        // cannot be opened is reported: see VideoCaptureStage::start).
        if (capture->start()) slot->capture = std::move(capture);
        if (!shared->traits.captureSessionTexts) KCONSOLE("{} start screen capture", name);
    });
}

void VideoStreamSender::stopScreenCapture(bool endOfCast) {
    if (traits_.captureSessionTexts) KLOG_INFO("stopScreenCapture..");
    if (!capturing_) return;
    capturing_ = false;
    // Finishing the encoder and closing the capture happen on the capture queue, after any tick
    // in progress. The end of the cast also removes the virtual extended display; an encoder change
    // keeps it.
    if (endOfCast && virtualDisplay_) virtualDisplay_->destory();
    videoDispatchQueue->async([slot = slot_] { slot->capture.reset(); });
    if (traits_.captureSessionTexts)
        KLOG_INFO("stopScreenCapture");
    else
        KLOG_INFO("stop screen capture");
}

void VideoStreamSender::changeEncoderAttributeRelated(const QVariant& object) {
    const video::ReceiverEncoderSettings settings =
        video::readReceiverEncoderSettings(object.toMap());
    if (settings.idrReq) shared_->idrReq = *settings.idrReq;
    if (settings.idrInterval) shared_->idrInterval = *settings.idrInterval;
    if (!settings.hasSize) return;

    const ScreenRect rect = sizeRuleScreenRect();
    const video::EncodeSize size =
        video::fitToReceiverBox(rect.width, rect.height, settings.width, settings.height);
    if (size.width == screenWidth_ && size.height == screenHeight_ && settings.fps == fps_ &&
        settings.bitrate == bitrate_)
        return;

    bitrate_ = settings.bitrate;
    screenWidth_ = size.width;
    screenHeight_ = size.height;
    fps_ = settings.fps;
    KLOG_INFO("enter {}:{} x {},{}", traits_.notificationName.toStdString(), screenWidth_,
              screenHeight_, fps_);

    // Capture restarts with a new encoder; a sender that is not capturing (not yet connected, or
    // ended) keeps the values for its next start.
    if (!capturing_ && !restartPending_) return;
    stopScreenCapture(false);
    restartPending_ = true;
    std::weak_ptr<VideoStreamSender> weak = weak_from_this();
    MainQueue::runAfter(kRestartDelay, [weak] {
        auto self = weak.lock();
        if (!self || !self->restartPending_) return;
        self->restartPending_ = false;
        if (self->shared_->socket().isConnected()) self->startScreenCapture();
    });
}

void VideoStreamSender::didConnect(AsyncSocket& socket, const QString& host, quint16 port) {
    KLOG_INFO("{} connected {}:{}", traits_.name, host.toStdString(), port);
    if (traits_.setsNoDelay && !socket.setNoDelay(true))
        KCONSOLE("video connection: cannot set TCP_NODELAY");
    if (!socket.setNotSentLowat(kNotSentLowat))
        KLOG_WARN("video connection: cannot set TCP_NOTSENT_LOWAT");
    shared_->watch.resetBacklog();
    startScreenCapture();
}

void VideoStreamSender::didDisconnect(AsyncSocket& socket, const SocketError& error) {
    auto self = shared_from_this();  // the consumer may let go of the sender from its callback
    if (traits_.captureSessionTexts)
        KLOG_ERROR("VideoSession videosocket disconnected,error={} {}", error.code,
                   error.message.toStdString());
    else
        KLOG_ERROR("VideoDisplaySession videosocket disconnected,error={} {}", error.code,
                   error.message.toStdString());
    restartPending_ = false;
    stopScreenCapture(true);
    if (socket.userData() == 0) report(MIRROR_SOCKET_CONNECT_FAILED);
    socketGone_ = true;
}

}  // namespace kelvra
