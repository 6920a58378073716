#include "Mirror/VideoStreamSender.h"

#include "KRVirtualExtendDisplay/KRVirtualExtendDisplay.h"

#include <QTimer>

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>

#include "Mirror/EncoderRateRule.h"
#include "Mirror/EncoderThreadsRule.h"
#include "Mirror/H264Packet.h"
#include "Mirror/H264SkipFrame.h"
#include "Mirror/MirrorPacketHeader.h"
#include "Mirror/VideoBackpressure.h"
#include "Platform/H264Encoder.h"
#include "Platform/I420Converter.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/DisplaySession.h"
#include "Platform/ScreenGeometry.h"
#include "Platform/ScreenSource.h"
#include "Platform/ScreenStream.h"
#include "Platform/SerialQueue.h"
#include "Platform/ThreadCheck.h"
#include "Rtsp/CastPorts.h"
#include "Global/RuntimeConfig.h"

namespace kelvra {

namespace {

using Clock = std::chrono::steady_clock;

// Repeats of a still picture that are encoded in full (from the picture already converted)
// before repeats become skip pictures: the encoder spends them on sharpening the picture, which
// it may have sent coarse while the screen moved.
constexpr int kRefiningRepeats = 2;
// Changed parts followed between two conversions; more convert the whole picture.
constexpr size_t kMaxUnconvertedParts = 256;
// The longest a picture waits for the writes of the frame before it to be taken by the socket
// before the drop rules count them (see EncodeStage::waitForHandOver).
constexpr std::chrono::milliseconds kHandOverWait{5};

// The size of the extended screen that the size rules use.
constexpr int kExtendScreenWidth = 2560;
constexpr int kExtendScreenHeight = 1600;

}  // namespace

// ---- state shared by the main thread and the capture queue -----------------------------------------

struct VideoStreamSender::Shared {
    explicit Shared(const Traits& t) : traits(t) {}

    const Traits traits;
    std::shared_ptr<AsyncSocket> socket;  // set once at creation

    std::atomic<bool> pauseCast{false};
    std::atomic<bool> firstFrame{false};  // codec data goes out before the next coded frame
    std::atomic<int64_t> idrReq{0};
    std::atomic<int64_t> idrInterval{0};
    std::atomic<uint64_t> idrTime{0};
    std::atomic<long> currentSockTag{0};

    std::atomic<uint64_t> grabbed{0}, sent{0}, codecData{0}, droppedBusy{0}, droppedPaused{0},
        droppedLate{0}, resent{0}, encoderThreadChanges{0};
    std::atomic<int> encoderThreads{0};
    std::atomic<int> inEncodeStage{0};  // jobs handed to the encode stage and not through it yet

    std::mutex observerMutex;
    std::function<void(const SentFrame&)> observer;

    // Told once per capture, on the capture queue, when the screen cannot be read.
    std::function<void()> screenUnreadable;

    int socketWriteQueueCount() const {
        const int count = socket ? socket->queuedWriteCount() : 0;
        if (count != 0) KCONSOLE("writeQueue count = {}", count);
        return count;
    }

    // The earlier frames have not left yet: the system still holds more than a little of them
    // unsent, or the receiver holds more of them unread than it reads within the latency budget
    // (VideoBackpressure.h). The connection then counts as busy, as it does while a write is
    // queued. Bytes on their way (sent, not yet acknowledged) do not count: over a link with a
    // long round trip they would hold every frame back until the previous one was acknowledged.
    bool kernelBacklogged() {
        if (!socket) return false;
        std::optional<TcpSendInfo> info = socket->sendInfo();
        if (!info) return socket->kernelUnsentBytes() > kKernelQueueLimit;
        video::ConnectionLook look;
        if (!receiverBacklog) info->hasPeerWindow = false;  // unsent bytes only (benchmarks)
        look.at = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        look.unsentBytes = info->notSentBytes;
        look.hasPeerWindow = info->hasPeerWindow;
        look.peerWindow = info->peerWindow;
        look.bytesAcked = info->bytesAcked;
        look.sinceAck = double(info->msSinceLastAck) / 1000.0;
        std::lock_guard<std::mutex> lock(backlogMutex);
        const bool hold = backlog.holdBack(look);
        // How long the receiver held the connection back since the last look: its window full
        // while data waited, or all of it while it holds more than it reads within the budget.
        double heldBack = 0;
        if (lastLookAt > 0 && look.at > lastLookAt) {
            const double since = look.at - lastLookAt;
            if (backlog.receiverBehind(look))
                heldBack = since;
            else if (info->hasWindowLimited && info->windowLimitedUs >= lastWindowLimitedUs)
                heldBack =
                    std::min(since, double(info->windowLimitedUs - lastWindowLimitedUs) / 1e6);
        }
        lastLookAt = look.at;
        lastWindowLimitedUs = info->windowLimitedUs;
        if (followReceiverRate) rateRule.observe(look.at, backlog.readRate(), heldBack);
        return hold;
    }
    // Starts the backlog's measurements over for a new connection.
    void resetBacklog() {
        std::lock_guard<std::mutex> lock(backlogMutex);
        backlog = video::SendBacklog(backlogLimits());
        rateRule = video::EncoderRateRule(rateRule.configured(), rateRule.fps());
        lastLookAt = 0;
        lastWindowLimitedUs = 0;
    }
    // The encoder's configured rate (a capture start); what the rule learnt of the receiver
    // stays.
    void configureRate(const video::EncoderRateChoice& configured, int fps) {
        std::lock_guard<std::mutex> lock(backlogMutex);
        rateRule.setConfigured(configured, fps);
    }
    video::EncoderRateChoice rateChoice() {
        std::lock_guard<std::mutex> lock(backlogMutex);
        return rateRule.choice();
    }
    static video::SendBacklog::Limits backlogLimits() {
        video::SendBacklog::Limits limits;
        limits.unsentBytes = kKernelQueueLimit;
        limits.budget = kReceiverBacklogBudget;
        return limits;
    }
    std::atomic<bool> receiverBacklog{true};  // what the receiver holds unread counts too
    std::atomic<bool> followReceiverRate{true};  // the encoder's rate follows a slow receiver
    std::mutex backlogMutex;  // the capture queue and the encode stage both look
    video::SendBacklog backlog{backlogLimits()};
    video::EncoderRateRule rateRule{{}, 20};
    double lastLookAt = 0;  // s (steady clock) of the last look with TCP_INFO
    uint64_t lastWindowLimitedUs = 0;
    std::atomic<int64_t> encoderBitRate{0};
    std::atomic<uint64_t> encoderRateChanges{0};

    // One packet: the 128-byte header and the payload. The capture-session sender writes them
    // apart with tag 0; the display-stream sender writes them together, each packet with the next
    // tag. Nothing waits for the writes.
    void sendBytes(uint16_t type, const std::vector<uint8_t>& payload) {
        const auto header =
            MirrorPacketHeader::make(uint32_t(payload.size()), type, uptimeMilliseconds())
                .serialize();
        if (traits.onePacketOneWrite) {
            QByteArray bytes(qsizetype(header.size() + payload.size()), Qt::Uninitialized);
            std::memcpy(bytes.data(), header.data(), header.size());
            if (!payload.empty())
                std::memcpy(bytes.data() + header.size(), payload.data(), payload.size());
            const long tag = ++currentSockTag;
            socket->writeData(bytes, -1, tag);
        } else {
            socket->writeData(
                QByteArray(reinterpret_cast<const char*>(header.data()), qsizetype(header.size())),
                -1, 0);
            socket->writeData(QByteArray(reinterpret_cast<const char*>(payload.data()),
                                         qsizetype(payload.size())),
                              -1, 0);
        }
    }
};

// ---- the capture loop ---------------------------------------------------------------------------------

struct CaptureConfig {
    std::string display;
    bool extended = false;
    H264EncoderSettings encoder;
    VideoStreamSender::PipelineOptions options;
    bool overlap = false;  // the encode stage runs on a thread of its own
    // A second encoder thread while one cannot keep up (EncoderThreadsRule); else the encoder
    // keeps encoder.threads.
    bool adaptiveThreads = false;
    bool twoCores = false;  // the sender may run on two processors or more
};

namespace {

// The rate `settings` configure, as the rate rule counts it.
video::EncoderRateChoice configuredRate(const H264EncoderSettings& settings) {
    video::EncoderRateChoice rate;
    rate.averageBitRate = settings.averageBitRate;
    if (settings.dataRateLimitBytes > 0 && settings.dataRateLimitSeconds > 0) {
        rate.maxBitRate = settings.dataRateLimitBytes * 8 / settings.dataRateLimitSeconds;
        rate.bufferBits = settings.dataRateLimitBytes * 8;
    }
    return rate;
}

// One picture for the encode stage: converted, or the one converted last once more (a still
// screen).
struct EncodeJob {
    I420Picture picture;  // a converter's; unchanged until the stage has taken the next job
    uint64_t id = 0;      // of the grabbed picture it shows
    Clock::time_point captured;
    Clock::time_point handed;
    bool resent = false;
};

}  // namespace

// The second stage: the drop and key-frame rules at the moment of encoding, the encoder, skip
// pictures, and the hand-over of the packets to the connection. With overlap, a thread of its own
// takes one job at a time from a slot of one; the capture stage waits for the slot to be free
// before it grabs the next picture, so at most one converted picture waits behind the one being
// encoded and the delay cannot grow. Without overlap, jobs run at once on the capture queue.
class VideoStreamSender::EncodeStage {
public:
    EncodeStage(std::shared_ptr<Shared> shared, const CaptureConfig& config)
        : shared_(std::move(shared)),
          config_(config),
          settings_(config.encoder),
          threadsRule_(config.encoder.fps, config.adaptiveThreads ? 2 : 1),
          period_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1.0 / std::max(1, config.encoder.fps)))) {
        if (config.adaptiveThreads) settings_.threads = threadsRule_.threads();
    }
    ~EncodeStage() { stop(); }

    // On the capture queue, before start: opens the encoder and prepares the skip pictures.
    bool open() {
        if (!encoder_.configure(settings_)) return false;
        shared_->encoderThreads = encoder_.activeThreads();
        applied_ = configuredRate(settings_);
        shared_->encoderBitRate = encoder_.rate().averageBitRate;
        if (const auto sets = encoder_.parameterSets();
            config_.options.skipRepeats && !repeats_.reset(sets->sps, sets->pps))
            KLOG_WARN("{}: still pictures are encoded in full (no skip pictures in this stream)",
                      shared_->traits.name);
        return true;
    }

    void start() {
        if (config_.overlap) thread_ = std::thread([this] { loop(); });
    }
    // Ends the thread after the job in progress; a job waiting is not encoded.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            if (pending_) --shared_->inEncodeStage;
            pending_.reset();
        }
        wake_.notify_all();
        thread_.join();
    }

    // Waits until the stage has taken the last job handed to it (from then on it reads only that
    // job's picture) and, while it encodes, until `prepare` before it is expected to be done: a
    // picture grabbed then is converted about when the encoder becomes free, rather than a whole
    // encode early, to wait behind the one in progress.
    void waitForTurn(Clock::duration prepare) {
        if (!thread_.joinable()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !pending_; });
        if (busy_)
            idle_.wait_until(lock, busySince_ + encodeTime_ - prepare, [this] { return !busy_; });
    }
    void hand(const EncodeJob& job) {
        if (!thread_.joinable()) {
            ++shared_->inEncodeStage;
            run(job, false);
            --shared_->inEncodeStage;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!pending_) ++shared_->inEncodeStage;
            pending_ = job;
        }
        wake_.notify_all();
    }

    // A new picture was dropped at encoding time since the last call.
    bool takeDroppedNewPicture() { return droppedNew_.exchange(false); }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return quit_ || pending_; });
            if (quit_) return;
            const EncodeJob job = *pending_;
            pending_.reset();
            busy_ = true;
            busySince_ = Clock::now();
            idle_.notify_all();
            lock.unlock();
            run(job, true);
            --shared_->inEncodeStage;
            lock.lock();
            busy_ = false;
            encodeTime_ = (3 * encodeTime_ + (Clock::now() - busySince_)) / 4;
            idle_.notify_all();
        }
    }

    void run(const EncodeJob& job, bool checkAgain) {
        Shared& s = *shared_;
        if (!s.socket->isConnected()) return;  // the connection just ended; capture stops next
        // The frame before this one may have been written while this picture was converted.
        if (checkAgain) waitForHandOver();
        if (checkAgain && (s.socketWriteQueueCount() != 0 || s.kernelBacklogged() || s.pauseCast)) {
            ++(s.pauseCast ? s.droppedPaused : s.droppedBusy);
            if (!job.resent) droppedNew_ = true;
            return;
        }
        const auto started = Clock::now();
        const uint64_t nowMs = uptimeMilliseconds();
        const bool force =
            video::keyFrameDue(s.firstFrame, s.idrReq, s.idrInterval, s.idrTime, nowMs);
        if (force) {
            s.firstFrame = true;
            s.idrTime = nowMs;
            if (!s.traits.captureSessionTexts) KCONSOLE("req  idr \n");
        }
        if (s.traits.captureSessionTexts)
            KCONSOLE("before encodeSampleBuffer req_idr={}", force ? 1 : 0);
        // A repeat of the picture the receiver has: the encoder sharpens it a few times, then a
        // skip picture shows it again for a few bytes.
        const bool same = job.resent && job.id == sentId_ && config_.options.skipRepeats;
        if (!same) refinedRepeats_ = 0;
        H264Packet packet;
        bool keyFrame = false;
        bool changeThreads = false;
        if (same && !force && refinedRepeats_ >= kRefiningRepeats && repeats_.canRepeat()) {
            packet = repeats_.repeat();
        } else {
            if (config_.options.followReceiverRate) followReceiverRate();
            if (!encoder_.encode(job.picture, force, sample_)) return;  // not tried again
            if (same) ++refinedRepeats_;
            if (config_.adaptiveThreads) {
                changeThreads = threadsRule_.observe(encoder_.lastTimings().encodeMs);
                if (config_.options.changeEncoderThreadsEachSecondForTests)
                    changeThreads = ++framesSinceChange_ >= settings_.fps;
            }
            packet = H264Packet::initWithSample(sample_);
            repeats_.pass(packet);
            keyFrame = sample_.keyFrame;
        }
        sentId_ = job.id;

        // Codec data first when asked for, then the frame.
        SentFrame frame;
        frame.captured = job.captured;
        frame.handed = job.handed;
        frame.encodeStarted = started;
        frame.encoded = Clock::now();
        frame.keyFrame = keyFrame;
        frame.resent = job.resent;
        if (s.firstFrame.exchange(false)) {
            s.sendBytes(MirrorPayloadCodecData, H264Packet::packetizeSPS_PPS(sample_).data);
            ++s.codecData;
            frame.withCodecData = true;
        }
        s.sendBytes(MirrorPayloadCodedFrame, packet.data);
        lastHandOver_ = Clock::now();
        ++s.sent;
        if (job.resent) ++s.resent;
        frame.payloadBytes = packet.data.size();
        {
            std::lock_guard<std::mutex> lock(s.observerMutex);
            if (s.observer) s.observer(frame);
        }
        if (changeThreads)
            openWithOtherThreads(config_.options.changeEncoderThreadsEachSecondForTests
                                     ? 3 - settings_.threads
                                     : threadsRule_.threads());
    }

    // The rate the rule chose for the receiver (EncoderRateRule), from this frame on.
    void followReceiverRate() {
        const video::EncoderRateChoice choice = shared_->rateChoice();
        if (choice == applied_) return;
        const H264Rate rate{choice.averageBitRate, choice.maxBitRate, choice.bufferBits};
        if (!encoder_.setRate(rate)) {
            applied_ = choice;  // logged once; the encoder keeps its rate until the next choice
            return;
        }
        if (choice.followsReceiver)
            KLOG_INFO("{}: encoder rate {} bit/s, at most {} bit/s, {} bits a frame at most, for "
                      "a receiver that reads slowly",
                      shared_->traits.name, choice.averageBitRate, choice.maxBitRate,
                      choice.bufferBits);
        else
            KLOG_INFO("{}: encoder rate back to {} bit/s", shared_->traits.name,
                      choice.averageBitRate);
        applied_ = choice;
        shared_->encoderBitRate = encoder_.rate().averageBitRate;
        ++shared_->encoderRateChanges;
    }

    // A picture that waited for the encoder starts right after the frame before it was handed to
    // the connection, whose writes the socket's queue (the main thread) may not have taken yet: a
    // write not yet tried is not a connection that has fallen behind. So for a short while after
    // a hand-over (a quarter of the frame interval, at most kHandOverWait) the drop rules wait
    // for the writes to go; a connection that has fallen behind still drops the picture then.
    void waitForHandOver() {
        Shared& s = *shared_;
        const auto until =
            lastHandOver_ + std::min<Clock::duration>(kHandOverWait, period_ / 4);
        while (Clock::now() < until && !s.pauseCast &&
               (s.socket->queuedWriteCount() != 0 || s.kernelBacklogged()))
            std::this_thread::sleep_for(std::chrono::microseconds(250));
    }

    // Opens the encoder again with the thread count the rule asks for, after the frame just
    // encoded: the new encoder starts with a key frame, which codec data precedes as after any
    // new configuration.
    void openWithOtherThreads(int threads) {
        const int from = settings_.threads;
        settings_.threads = threads;
        framesSinceChange_ = 0;
        KLOG_INFO("{}: {} encoder thread(s) from now on ({} x {} at {} fps)",
                  shared_->traits.name, settings_.threads, settings_.width, settings_.height,
                  settings_.fps);
        bool opened = open();
        if (!opened) {
            KLOG_ERROR("{}: the encoder cannot be opened with {} thread(s); back to {}",
                       shared_->traits.name, settings_.threads, from);
            settings_.threads = from;
            opened = open();
        }
        ++shared_->encoderThreadChanges;
        // Without an encoder no frames come from now on, as with an encoder that fails.
        if (opened) shared_->firstFrame = true;
    }

    std::shared_ptr<Shared> shared_;
    const CaptureConfig& config_;
    H264EncoderSettings settings_;
    video::EncoderThreadsRule threadsRule_;
    int framesSinceChange_ = 0;
    const Clock::duration period_;
    Clock::time_point lastHandOver_;  // of the last coded frame to the connection
    H264Encoder encoder_;
    video::EncoderRateChoice applied_;  // the rate the encoder works to
    H264SkipFrame repeats_;
    H264Sample sample_;
    uint64_t sentId_ = 0;     // the picture the receiver was sent last (0: none)
    int refinedRepeats_ = 0;  // repeats of it encoded in full
    std::atomic<bool> droppedNew_{false};

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::optional<EncodeJob> pending_;
    bool busy_ = false;  // a job runs
    Clock::time_point busySince_;
    Clock::duration encodeTime_{};  // a job's time, averaged
    bool quit_ = false;
};

// The first stage, on the capture queue: the ticks, the grab, the drop rules at the source, and
// the conversion into one of two converters, each holding the picture converted into it last
// (the encode stage may still read the other one).
struct VideoStreamSender::Pipeline {
    Pipeline(std::shared_ptr<Shared> s, CaptureConfig c)
        : shared(std::move(s)), config(std::move(c)), stage(shared, config) {}
    ~Pipeline() {
        timer.reset();
        stage.stop();  // before the converters its last job reads go
    }

    std::shared_ptr<Shared> shared;
    const CaptureConfig config;
    std::unique_ptr<ScreenSource> capture;
    bool toldUnreadable = false;
    std::unique_ptr<QTimer> timer;
    Clock::duration period{};
    Clock::time_point nextTick;

    BgraImage held;  // the newest picture (valid until the next grab)
    bool haveHeld = false;
    uint64_t heldId = 0;
    uint64_t pictureIds = 0;          // numbers the grabbed pictures
    int64_t captureScreenTimout = 0;  // ms since the last new picture, in tick steps
    bool waitingForExtendDisplay = false;
    bool pictureDue = false;  // the last changed picture was dropped

    struct Slot {
        I420Converter converter;
        uint64_t id = 0;  // of the picture it holds (0: none)
        // Where the pictures grabbed since this converter last converted one changed; it
        // converts only those parts again.
        std::vector<ScreenRect> unconverted;
        bool unconvertedAll = true;
    };
    Slot buffers[2];
    Clock::duration prepareTime{};  // a new picture's grab and conversion, averaged
    int lastHanded = 1;             // the slot of the last job handed to the encode stage
    EncodeStage stage;

    bool start() {
        capture = makeScreenSource(config.display);
        if (!capture->open()) {
            KLOG_ERROR("ERROR - startScreenCapture error {}", capture->errorString());
            // Under Wayland a screen that cannot be opened is not cast at all (nothing else would
            // tell the user); under X11 the connection stays open with no frames, as always.
            if (displaySessionKind() == DisplaySessionKind::Wayland) tellUnreadable();
            return false;
        }
        bool ready = stage.open();
        // The conversion runs in two halves at once only where nothing runs beside it: with the
        // stages overlapping, the encoder has the other processor.
        const bool convertInHalves =
            config.twoCores && !config.overlap &&
            (config.encoder.threads != 1 || config.adaptiveThreads);
        for (Slot& slot : buffers) {
            ready = ready && slot.converter.configure(config.encoder.width, config.encoder.height,
                                                      convertInHalves);
            slot.converter.setLibswscaleOnly(config.options.libswscaleOnly);
        }
        if (!ready) {
            KLOG_ERROR("ERROR - startScreenCapture error: no encoder for {} x {} at {} fps",
                       config.encoder.width, config.encoder.height, config.encoder.fps);
            return false;
        }
        stage.start();
        period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / config.encoder.fps));
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this] { tick(); });
        nextTick = Clock::now();
        timer->start(0);
        return true;
    }

    // Ticks follow a fixed schedule of 1/fps s (the timer itself counts whole milliseconds). A tick
    // that is late runs at once; when the loop has fallen more than a period behind, the schedule
    // starts over from now: late pictures are not caught up with.
    void scheduleNext() {
        const auto now = Clock::now();
        nextTick += period;
        // Ticks the loop fell behind on are pictures the receiver does not get: dropped.
        if (const auto behind = now - nextTick; behind > period) {
            shared->droppedLate += uint64_t(behind / period);
            nextTick = now;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(Clock::duration::zero(), nextTick - now));
        timer->start(wait);
    }

    void tick() {
        if (config.extended) {
            // Frames of the extended screen wait until its virtual display reports itself enabled
            // (a display that never does sends no video), then capture its region.
            const ScreenRect region = KRVirtualExtendDisplay::currentRect();
            if (!KRVirtualExtendDisplay::isEnableGetFrame() || region.isEmpty()) {
                if (!waitingForExtendDisplay)
                    KLOG_INFO("{}: waiting for the virtual extended display", shared->traits.name);
                waitingForExtendDisplay = true;
                scheduleNext();
                return;
            }
            if (capture->region() != region) capture->setRegion(region);
        }
        // A new picture whenever the screen changed. Without the re-send rule, a changed picture
        // that was dropped stays due: else the receiver would keep showing a picture the screen no
        // longer shows until the next change.
        if (stage.takeDroppedNewPicture()) pictureDue = true;
        const bool retry = pictureDue && !shared->traits.resendsStillScreen && !shared->pauseCast;
        // With the stages overlapping, the screen is looked at when the encoder is about to be
        // free.
        stage.waitForTurn(prepareTime);
        const auto taken = Clock::now();
        if (capture->hasChanged() || retry) {
            BgraImage image;
            haveHeld = capture->grab(image);
            if (haveHeld) {
                ++shared->grabbed;
                const auto& parts = capture->changedParts();
                for (Slot& slot : buffers) {
                    if (slot.unconverted.size() + parts.size() > kMaxUnconvertedParts)
                        slot.unconvertedAll = true;
                    else if (!slot.unconvertedAll)
                        slot.unconverted.insert(slot.unconverted.end(), parts.begin(), parts.end());
                }
                held = image;
                heldId = ++pictureIds;
                captureScreenTimout = 0;
                pictureDue = !deliver(taken, false);
                // Grab and conversion, for the next wait.
                if (!pictureDue) prepareTime = (3 * prepareTime + (Clock::now() - taken)) / 4;
            }
        }
        // A screen that cannot be read is not cast: no black picture, and the session is told.
        if (capture->unreadable()) {
            tellUnreadable();
            return;  // no further ticks
        }
        // A still screen: once two frame times passed without a new picture, the newest one is
        // encoded again on every tick.
        if (shared->traits.resendsStillScreen) {
            const int64_t step = 1000 / config.encoder.fps;
            if (haveHeld && captureScreenTimout >= 2 * step) deliver(taken, true);
            captureScreenTimout += step;
        }
        scheduleNext();
    }

    void tellUnreadable() {
        if (toldUnreadable) return;
        toldUnreadable = true;
        KLOG_ERROR("{}: the screen cannot be read", shared->traits.name);
        if (shared->screenUnreadable) shared->screenUnreadable();
    }

    // Hands the held picture to the encode stage unless it is dropped; true when it was handed.
    bool deliver(Clock::time_point captured, bool resent) {
        Shared& s = *shared;
        if (!s.socket->isConnected())
            return false;  // the connection just ended; capture stops next
        // The connection is looked at on every tick, a write queued or not: the encoder's rate
        // follows what the looks show of the receiver.
        const bool backlogged = s.kernelBacklogged();
        if (s.traits.captureSessionTexts) {
            const int queued = s.socket->queuedWriteCount();
            if (queued != 0) {
                KCONSOLE("quenecount is {},drop frame", queued);
                ++s.droppedBusy;
                return false;
            }
        }
        if (s.socketWriteQueueCount() != 0 || backlogged) {
            ++s.droppedBusy;
            return false;
        }
        if (s.pauseCast) {
            ++s.droppedPaused;
            return false;
        }
        stage.waitForTurn(Clock::duration::zero());
        // A repeat reuses the picture converted already; else it goes into the other converter
        // (the encode stage may be reading the last one).
        int index = lastHanded;
        if (!(resent && config.options.skipRepeats && buffers[index].id == heldId)) {
            index = 1 - lastHanded;
            Slot& slot = buffers[index];
            const bool partly = config.options.changedPartsOnly && !slot.unconvertedAll;
            const bool converted =
                slot.converter.convert(held, partly ? &slot.unconverted : nullptr);
            slot.unconverted.clear();
            slot.unconvertedAll = !converted;
            slot.id = converted ? heldId : 0;
            if (!converted) return true;  // nothing to encode: not tried again
        }
        EncodeJob job;
        job.picture = buffers[index].converter.picture();
        job.id = heldId;
        job.captured = captured;
        job.handed = Clock::now();
        job.resent = resent;
        lastHanded = index;
        stage.hand(job);
        return true;
    }
};

struct VideoStreamSender::PipelineSlot {
    std::unique_ptr<Pipeline> pipeline;  // touched on the capture queue only
};

// ---- the sender -------------------------------------------------------------------------------------

VideoStreamSender::VideoStreamSender(DeviceRef device, Traits traits)
    : traits_(std::move(traits)),
      mDevice(std::move(device)),
      shared_(std::make_shared<Shared>(traits_)),
      slot_(std::make_shared<PipelineSlot>()),
      videoDispatchQueue(SerialQueue::create("videoData")) {}

void VideoStreamSender::setUp(bool extendDisplay) {
    shared_->socket = AsyncSocket::create(std::weak_ptr<AsyncSocketDelegate>(shared_from_this()),
                                          MainQueue::shared());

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
    encoderObservation_ = NotificationCenter::defaultCenter().observe(
        traits_.notificationName, [weak](const Notification& n) {
            if (auto self = weak.lock()) self->changeEncoderAttributeRelated(n.object);
        });
}

VideoStreamSender::~VideoStreamSender() {
    encoderObservation_.reset();
    setFrameObserver({});  // waits for a call in progress; none follows
    if (shared_->socket) {
        shared_->socket->setDelegate({});
        shared_->socket->disconnect();
    }
    // The capture loop ends on its own queue, where it lives.
    videoDispatchQueue->async([slot = slot_] { slot->pipeline.reset(); });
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
    shared_->currentSockTag = 0;
    QString error;
    if (!shared_->socket->connectToHost(mDevice->mHostIp(), castPorts().video, kConnectTimeout,
                                        &error)) {
        if (traits_.captureSessionTexts)
            KCONSOLE("connecthot failed");
        else
            KLOG_ERROR("{} connect failed: {}", traits_.name, error.toStdString());
        return;
    }
    shared_->socket->setUserData(0);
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
    if (!shared_->socket->isDisconnected()) {
        shared_->socket->setUserData(1);
        shared_->socket->disconnect();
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

long VideoStreamSender::currentSockTag() const { return shared_->currentSockTag; }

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
    shared_->firstFrame = true;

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
    shared_->receiverBacklog = pipelineOptions_.receiverBacklog;
    shared_->followReceiverRate = pipelineOptions_.followReceiverRate;
    shared_->configureRate(configuredRate(config.encoder), config.encoder.fps);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool twoCores =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 2;
    config.twoCores = twoCores;
    // One encoder thread; with two processors or more, a second one while one cannot keep up with
    // the frame rate (EncoderThreadsRule). More would cut the pictures into more slices for
    // little gain.
    config.encoder.threads = pipelineOptions_.threads;
    config.adaptiveThreads = config.encoder.threads == 0 && twoCores;
    if (config.encoder.threads == 0) config.encoder.threads = 1;
    // The second processor's main work: grabbing and converting the next picture while this one
    // is encoded.
    config.overlap = pipelineOptions_.overlap && twoCores;

    const char* name = traits_.name;
    videoDispatchQueue->async([slot = slot_, shared = shared_, config, name] {
        slot->pipeline.reset();
        auto pipeline = std::make_unique<Pipeline>(shared, config);
        // A capture that cannot start leaves the connection open with no frames.
        if (pipeline->start()) slot->pipeline = std::move(pipeline);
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
    videoDispatchQueue->async([slot = slot_] { slot->pipeline.reset(); });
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
        if (self->shared_->socket->isConnected()) self->startScreenCapture();
    });
}

void VideoStreamSender::didConnect(AsyncSocket& socket, const QString& host, quint16 port) {
    KLOG_INFO("{} connected {}:{}", traits_.name, host.toStdString(), port);
    if (traits_.setsNoDelay && !socket.setNoDelay(true))
        KCONSOLE("video connection: cannot set TCP_NODELAY");
    if (!socket.setNotSentLowat(kNotSentLowat))
        KLOG_WARN("video connection: cannot set TCP_NOTSENT_LOWAT");
    shared_->resetBacklog();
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
