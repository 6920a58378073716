#include "Mirror/VideoCaptureStage.h"

#include "KRVirtualExtendDisplay/KRVirtualExtendDisplay.h"

#include <algorithm>

#include "Mirror/VideoEncodeRules.h"
#include "Platform/DisplaySession.h"
#include "Platform/Log.h"

namespace kelvra {

VideoCaptureStage::VideoCaptureStage(std::shared_ptr<VideoSenderShared> shared,
                                     CaptureConfig config)
    : shared_(std::move(shared)), config_(std::move(config)), stage_(shared_, config_) {}

VideoCaptureStage::~VideoCaptureStage() {
    timer_.reset();
    lookAgainTimer_.reset();
    stage_.stop();  // before the converters its last job reads go
}

bool VideoCaptureStage::start() {
    capture_ = config_.options.screenSourceForTests ? config_.options.screenSourceForTests()
                                                    : makeScreenSource(config_.display);
    if (!capture_->open()) {
        KLOG_ERROR("ERROR - startScreenCapture error {}", capture_->errorString());
        // Under Wayland a screen that cannot be opened is not cast at all (nothing else would
        // tell the user); under X11 the connection stays open with no frames, as always.
        if (displaySessionKind() == DisplaySessionKind::Wayland) tellUnreadable();
        return false;
    }
    bool ready = stage_.open();
    // Without an encoder no frame would ever come: the session is told, and ends the cast.
    if (!ready && shared_->encoderFailed) shared_->encoderFailed();
    // The conversion runs in two halves at once only where nothing runs beside it: with the
    // stages overlapping, the encoder has the other processor.
    const bool convertInHalves = config_.twoCores && !config_.overlap &&
                                 (config_.encoder.threads != 1 || config_.adaptiveThreads);
    ready = ready &&
            convert_.configure(config_.encoder.width, config_.encoder.height, convertInHalves,
                               config_.options.libswscaleOnly, config_.options.changedPartsOnly);
    if (!ready) {
        KLOG_ERROR("ERROR - startScreenCapture error: no encoder for {} x {} at {} fps",
                   config_.encoder.width, config_.encoder.height, config_.encoder.fps);
        return false;
    }
    stage_.start();
    period_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / config_.encoder.fps));
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { tick(); });
    lookAgainTimer_ = std::make_unique<QTimer>();
    lookAgainTimer_->setSingleShot(true);
    lookAgainTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(lookAgainTimer_.get(), &QTimer::timeout, lookAgainTimer_.get(),
                     [this] { lookAgain(); });
    nextTick_ = Clock::now();
    timer_->start(0);
    return true;
}

void VideoCaptureStage::scheduleNext() {
    const auto now = Clock::now();
    nextTick_ += period_;
    // Ticks the loop fell behind on are pictures the receiver does not get: dropped.
    if (const auto behind = now - nextTick_; behind > period_) {
        shared_->droppedLate += uint64_t(behind / period_);
        shared_->drops.note(video::VideoDropLog::Reason::Late, uint64_t(behind / period_));
        nextTick_ = now;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), nextTick_ - now));
    timer_->start(wait);
}

void VideoCaptureStage::tick() {
    if (config_.extended) {
        // Frames of the extended screen wait until its virtual display reports itself enabled
        // (a display that never does sends no video), then capture its region.
        const ScreenRect region = KRVirtualExtendDisplay::currentRect();
        if (!KRVirtualExtendDisplay::isEnableGetFrame() || region.isEmpty()) {
            if (!waitingForExtendDisplay_)
                KLOG_INFO("{}: waiting for the virtual extended display", shared_->traits.name);
            waitingForExtendDisplay_ = true;
            scheduleNext();
            return;
        }
        if (capture_->region() != region) capture_->setRegion(region);
    }
    // A new picture whenever the screen changed. Without the re-send rule, a changed picture
    // that was dropped stays due: else the receiver would keep showing a picture the screen no
    // longer shows until the next change.
    if (stage_.takeDroppedNewPicture()) pictureDue_ = true;
    const bool retry = pictureDue_ && !shared_->traits.resendsStillScreen && !shared_->pauseCast;
    Clock::time_point taken;
    if (!look(retry, taken) && capture_->paced() && !shared_->pauseCast)
        lookAgainTimer_->start(std::chrono::ceil<std::chrono::milliseconds>(period_ / 2));
    // A screen that cannot be read is not cast: no black picture, and the session is told.
    if (capture_->unreadable()) {
        tellUnreadable();
        return;  // no further ticks
    }
    // A still screen: once two frame times passed without a new picture, the newest one is
    // encoded again on every tick. A sender that does not send a still screen again hands it
    // again only once it has been still for the time after which a coarse picture is refreshed
    // at the fine quantiser, while one waits for that (the encode stage sends nothing else).
    const int64_t step = 1000 / config_.encoder.fps;
    if (shared_->traits.resendsStillScreen) {
        if (haveHeld_ && captureScreenTimout_ >= 2 * step) deliver(taken, true);
    } else if (haveHeld_ && stage_.refreshPending() &&
               captureScreenTimout_ >= int64_t(video::StillPictureRule::kRefreshAfterMs)) {
        deliver(taken, true);
    }
    captureScreenTimout_ += step;
    logDrops(taken);
    scheduleNext();
}

bool VideoCaptureStage::look(bool retry, Clock::time_point& taken) {
    // With the stages overlapping, the screen is looked at when the encoder is about to be
    // free.
    stage_.waitForTurn(prepareTime_);
    taken = Clock::now();
    if (!capture_->hasChanged() && !retry) return false;
    BgraImage image;
    haveHeld_ = capture_->grab(image);
    if (!haveHeld_) return false;
    ++shared_->grabbed;
    convert_.noteChanged(capture_->changedParts());
    held_ = image;
    heldId_ = ++pictureIds_;
    captureScreenTimout_ = 0;
    pictureDue_ = !deliver(taken, false);
    // Grab and conversion, for the next wait.
    if (!pictureDue_) prepareTime_ = (3 * prepareTime_ + (Clock::now() - taken)) / 4;
    return true;
}

void VideoCaptureStage::lookAgain() {
    if (toldUnreadable_ || !capture_->hasChanged()) return;
    Clock::time_point taken;
    look(false, taken);
}

void VideoCaptureStage::logDrops(Clock::time_point now) {
    const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (const std::optional<std::string> line = shared_->drops.take(at))
        KLOG_INFO("{}: {}", shared_->traits.name, *line);
}

void VideoCaptureStage::tellUnreadable() {
    if (toldUnreadable_) return;
    toldUnreadable_ = true;
    KLOG_ERROR("{}: the screen cannot be read", shared_->traits.name);
    if (shared_->screenUnreadable) shared_->screenUnreadable();
}

bool VideoCaptureStage::deliver(Clock::time_point captured, bool resent) {
    VideoSenderShared& s = *shared_;
    if (!s.socket().isConnected()) return false;  // the connection just ended; capture stops next
    // The connection is looked at on every tick, a write queued or not: the encoder's rate
    // follows what the looks show of the receiver.
    video::DropLook look;
    look.backlogged = s.kernelBacklogged();
    const int queued =
        s.traits.captureSessionTexts ? s.socket().queuedWriteCount() : s.socketWriteQueueCount();
    look.writeQueued = queued != 0;
    look.paused = s.pauseCast;
    if (const std::optional<video::VideoDropLog::Reason> drop = video::dropReason(look)) {
        if (*drop == video::VideoDropLog::Reason::WriteQueued && s.traits.captureSessionTexts)
            KCONSOLE("quenecount is {},drop frame", queued);
        s.countDrop(*drop);
        return false;
    }
    stage_.waitForTurn(Clock::duration::zero());
    ConvertedPicture picture =
        convert_.convert(held_, heldId_, resent && config_.options.skipRepeats);
    if (!picture.isValid()) return true;  // nothing to encode: not tried again
    EncodeJob job;
    job.picture = std::move(picture);
    job.id = heldId_;
    job.captured = captured;
    job.handed = Clock::now();
    job.resent = resent;
    stage_.hand(job);
    return true;
}

}  // namespace kelvra
