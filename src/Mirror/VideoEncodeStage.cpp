/*
 * Takes converted pictures one at a time, decides whether and how each is encoded, and writes the
 * packets to the connection. A picture enters through hand(), which fills the slot for the thread
 * or runs the job on the spot; both ways end in run(). The slot, busy state and timing are guarded
 * by mutex_, while encoder state belongs to whichever thread runs run(). open() must succeed
 * before start(), and is used again whenever the encoder is replaced. After each replacement
 * codecDataFirst_ makes the next frame a key frame with codec data ahead of it.
 */
#include "Mirror/VideoEncodeStage.h"

#include <algorithm>
#include <utility>

#include "Mirror/H264Packet.h"
#include "Mirror/MirrorPacketHeader.h"
#include "Mirror/VideoEncodeRules.h"
#include "Platform/Log.h"

namespace kelvra {

namespace {

// The longest a picture waits for the writes of the frame before it to be taken by the socket
// before the drop rules count them (see waitForHandOver).
constexpr std::chrono::milliseconds kHandOverWait{5};

}  // namespace

// shared_ must stay declared before stillRule_, which reads the traits through it because the
// parameter has been moved from. The rule's second argument is the average size of one frame in
// bytes: 6,710,886 bit/s at 60 fps gives 13,981. The lower bounds of 1 prevent a division by zero.
VideoEncodeStage::VideoEncodeStage(std::shared_ptr<VideoSenderShared> shared,
                                   const CaptureConfig& config)
    : shared_(std::move(shared)),
      config_(config),
      settings_(config.encoder),
      threadsRule_(config.adaptiveThreads ? video::EncoderThreadsRule::forStream(
                                                config.encoder.width, config.encoder.height,
                                                config.encoder.fps, config.processors)
                                          : video::EncoderThreadsRule(config.encoder.fps, 1, 1)),
      period_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / std::max(1, config.encoder.fps)))),
      stillRule_(shared_->traits.resendsStillScreen,
                 uint64_t(std::max<int64_t>(1, config.encoder.averageBitRate) / 8 /
                          std::max(1, config.encoder.fps))) {
    if (config.adaptiveThreads) settings_.threads = threadsRule_.threads();
}

bool VideoEncodeStage::open() {
    if (!encoder_.configure(settings_)) return false;
    shared_->encoderThreads = encoder_.activeThreads();
    // A reopened encoder is back at its configured rate, so applied_ must say so; otherwise
    // followReceiverRate would take a slow receiver's rate as still in force.
    applied_ = configuredRate(settings_);
    shared_->encoderBitRate = encoder_.rate().averageBitRate;
    // Failing to prepare skip pictures does not fail open(); canRepeat() is passed to the
    // still-picture rule later.
    if (const auto sets = encoder_.parameterSets();
        config_.options.skipRepeats && !repeats_.reset(sets->sps, sets->pps))
        KLOG_WARN("{}: still pictures are encoded in full (no skip pictures in this stream)",
                  shared_->traits.name);
    return true;
}

void VideoEncodeStage::start() {
    // Whether thread_ is joinable is how the other methods tell the two modes apart.
    if (config_.overlap) thread_ = std::thread([this] { loop(); });
}

void VideoEncodeStage::stop() {
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        // The loop quits without taking the waiting job, so its share of the count is given back
        // here.
        if (pending_) --shared_->inEncodeStage;
        pending_.reset();
    }
    wake_.notify_all();
    thread_.join();
}

void VideoEncodeStage::waitForTurn(Clock::duration prepare) {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // First waits without limit for the slot to empty, then at most until the expected moment:
    // with an average of 12 ms and a prepare of 4 ms, that is 8 ms after the encode began, or
    // sooner if it ends. Before the first timing the deadline has already passed, so the second
    // wait returns at once.
    idle_.wait(lock, [this] { return !pending_; });
    if (busy_)
        idle_.wait_until(lock, busySince_ + encodeTime_ - prepare, [this] { return !busy_; });
}

void VideoEncodeStage::hand(const EncodeJob& job) {
    if (!thread_.joinable()) {
        ++shared_->inEncodeStage;
        run(job, false);
        --shared_->inEncodeStage;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A job that replaces a waiting one takes over its count, so the counter rises only for an
        // empty slot.
        if (!pending_) ++shared_->inEncodeStage;
        pending_ = job;
    }
    wake_.notify_all();
}

void VideoEncodeStage::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return quit_ || pending_; });
        if (quit_) return;
        // The job is copied and the slot cleared before encoding, which lets the first wait in
        // waitForTurn end now. The lock is released during run() so that the capture queue can
        // fill the slot meanwhile.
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
        // A moving average with a quarter weight for the newest job: 8 ms so far and a job of 12
        // ms give 9 ms. It includes the hand-over wait and jobs that were dropped.
        encodeTime_ = (3 * encodeTime_ + (Clock::now() - busySince_)) / 4;
        idle_.notify_all();
    }
}

// checkAgain is true only for jobs that came through the slot. Each early return leaves sentId_
// alone, so a picture that was not sent is never mistaken for one the receiver has.
void VideoEncodeStage::run(const EncodeJob& job, bool checkAgain) {
    VideoSenderShared& s = *shared_;
    if (!s.socket().isConnected()) return;  // the connection just ended; capture stops next
    // The frame before this one may have been written while this picture was converted.
    if (checkAgain) waitForHandOver();
    if (checkAgain) {
        video::DropLook look;
        look.writeQueued = s.socketWriteQueueCount() != 0;
        look.backlogged = s.kernelBacklogged();
        look.paused = s.pauseCast;
        // A drop leaves codecDataFirst_ as it is, so a key frame that is due passes to the next
        // picture.
        if (const std::optional<video::VideoDropLog::Reason> drop = video::dropReason(look)) {
            s.countDrop(*drop);
            if (!job.resent) droppedNew_ = true;
            return;
        }
    }
    const auto started = Clock::now();
    const uint64_t nowMs = uptimeMilliseconds();
    bool force = video::keyFrameDue(codecDataFirst_, s.idrReq, s.idrInterval, s.idrTime, nowMs);
    // A repeat of the picture the receiver has: refined, refreshed at the fine quantiser once
    // still, or shown again by a skip picture (video::StillPictureRule). A sender that does not
    // send a still screen again sends nothing for it but the refresh (never with a key frame due).
    using Step = video::StillPictureRule::Step;
    // Comparing ids matters after a drop: a resent picture the receiver never got is encoded as a
    // new one.
    const bool same = job.resent && job.id == sentId_ && config_.options.skipRepeats;
    video::StillPictureRule::Picture still;
    still.repeat = same;
    still.nowMs = nowMs;
    still.keyFrameDue = force;
    still.everyFrameKey = s.idrReq != 0;
    still.slowReceiver = config_.options.followReceiverRate && s.watch.rateChoice().followsReceiver;
    still.skipPossible = repeats_.canRepeat();
    const Step step = stillRule_.decide(still);
    // Leaves before the key-frame clock is touched, so sending nothing does not restart the
    // interval.
    if (step == Step::Nothing) return;
    // Codec data is tied to the forced key frame, and the flag stays set until it goes out. If
    // encoding fails below, the next picture is therefore forced again.
    if (force) {
        codecDataFirst_ = true;
        s.idrTime = nowMs;
        if (!s.traits.captureSessionTexts) KCONSOLE("req  idr \n");
    }
    if (s.traits.captureSessionTexts)
        KCONSOLE("before encodeSampleBuffer req_idr={}", force ? 1 : 0);
    H264Packet packet;
    bool keyFrame = false;
    bool changeThreads = false;
    // A skip picture does not run the encoder, so sample_ still holds an older frame; that is why
    // its quantiser is reported as 0 below.
    if (step == Step::Repeat) {
        packet = repeats_.repeat();
    } else {
        const bool fine = video::StillPictureRule::usesFineEncoder(step);
        // A positive fixedQuantiser marks the fine encoder as the open one, so the encoder is
        // replaced only when the step needs the other kind.
        if (fine != (settings_.fixedQuantiser > 0)) {
            // The other encoder: it starts with a key frame, codec data before it.
            if (!switchEncoder(fine)) return;
            codecDataFirst_ = true;
            s.idrTime = nowMs;
            force = true;
        }
        if (!fine && config_.options.followReceiverRate) followReceiverRate();
        if (!encoder_.encode(job.picture, force, sample_)) return;  // not tried again
        // Refresh frames are left out, so the work of the fixed-quantiser encoder does not sway
        // the thread count.
        if (config_.adaptiveThreads && step != Step::Refresh) {
            const H264Encoder::Timings& timings = encoder_.lastTimings();
            changeThreads = threadsRule_.observe(
                video::EncoderThreadsRule::frameWorkMs(timings.encodeCpuMs, timings.workerCpuMs));
            if (config_.options.changeEncoderThreadsEachSecondForTests)
                changeThreads = ++framesSinceChange_ >= settings_.fps;
        }
        packet = H264Packet::initWithSample(sample_);
        repeats_.pass(packet);
        keyFrame = sample_.keyFrame;
    }
    sentId_ = job.id;
    stillRule_.sent(still, step, step == Step::Repeat ? 0 : sample_.quantiser,
                    packet.data.size());
    refreshPending_ = stillRule_.refreshPending();
    if (step == Step::Refresh) {
        ++s.stillRefreshes;
        KLOG_INFO("{}: still picture refreshed at quantiser {} ({} bytes)", s.traits.name,
                  sample_.quantiser, packet.data.size());
    }

    // Codec data first when asked for, then the frame.
    VideoSentFrame frame;
    frame.captured = job.captured;
    frame.handed = job.handed;
    frame.encodeStarted = started;
    frame.encoded = Clock::now();
    frame.keyFrame = keyFrame;
    frame.resent = job.resent;
    frame.stillRefresh = step == Step::Refresh;
    frame.quantiser = step == Step::Repeat ? 0 : sample_.quantiser;
    // Reads and clears the flag in one step. The parameter sets come from sample_, the frame just
    // encoded, and must reach the receiver before the frame that needs them.
    if (std::exchange(codecDataFirst_, false)) {
        s.sendBytes(MirrorPayloadCodecData, H264Packet::packetizeSPS_PPS(sample_).data);
        ++s.codecData;
        frame.withCodecData = true;
    }
    s.sendBytes(MirrorPayloadCodedFrame, packet.data);
    // Starts the short grace period that waitForHandOver gives the next picture.
    lastHandOver_ = Clock::now();
    ++s.sent;
    if (job.resent) ++s.resent;
    frame.payloadBytes = packet.data.size();
    {
        // The observer runs with the mutex held, so it must not lock observerMutex itself. The
        // byte count covers the frame's payload, without header or codec data.
        std::lock_guard<std::mutex> lock(s.observerMutex);
        if (s.observer) s.observer(frame);
    }
    // Comes last because reopening replaces the encoder; this frame is already handed over and the
    // change begins with the next.
    if (changeThreads)
        openWithOtherThreads(config_.options.changeEncoderThreadsEachSecondForTests
                                 ? (settings_.threads == 1 ? 2 : 1)
                                 : threadsRule_.threads());
}

void VideoEncodeStage::followReceiverRate() {
    const video::EncoderRateChoice choice = shared_->watch.rateChoice();
    // Called for each frame with the rate-controlled encoder, so an unchanged choice must cost
    // nothing.
    if (choice == applied_) return;
    const H264Rate rate{choice.averageBitRate, choice.maxBitRate, choice.bufferBits};
    if (!encoder_.setRate(rate)) {
        applied_ = choice;  // logged once; the encoder keeps its rate until the next choice
        return;
    }
    if (choice.followsReceiver)
        KLOG_INFO(
            "{}: encoder rate {} bit/s, at most {} bit/s, {} bits a frame at most, for "
            "a receiver that reads slowly",
            shared_->traits.name, choice.averageBitRate, choice.maxBitRate, choice.bufferBits);
    else
        KLOG_INFO("{}: encoder rate back to {} bit/s", shared_->traits.name, choice.averageBitRate);
    applied_ = choice;
    // Reads the rate back from the encoder, so the shared figure is what it reports and not what
    // was asked for.
    shared_->encoderBitRate = encoder_.rate().averageBitRate;
    ++shared_->encoderRateChanges;
}

void VideoEncodeStage::waitForHandOver() {
    VideoSenderShared& s = *shared_;
    // At 60 fps a quarter interval is about 4.2 ms and sets the limit; at 30 fps it would be 8.3
    // ms, so the 5 ms cap applies.
    const auto until = lastHandOver_ + std::min<Clock::duration>(kHandOverWait, period_ / 4);
    // Asks the socket directly because socketWriteQueueCount() would print a line on each 250
    // microsecond poll. A pause ends the wait early.
    while (Clock::now() < until && !s.pauseCast &&
           (s.socket().queuedWriteCount() != 0 || s.kernelBacklogged()))
        std::this_thread::sleep_for(std::chrono::microseconds(250));
}

// On success the caller sets codecDataFirst_. On a fallback this method sets it, since the caller
// returns at once and the current picture is not sent.
bool VideoEncodeStage::switchEncoder(bool fine) {
    const int from = settings_.fixedQuantiser;
    settings_.fixedQuantiser = fine ? video::StillPictureRule::kFineQuantiser : 0;
    if (open()) return true;
    KLOG_ERROR("{}: the encoder cannot be opened {}; the other one goes on",
               shared_->traits.name, fine ? "at a fixed quantiser" : "with its rate");
    settings_.fixedQuantiser = from;
    if (open()) {
        codecDataFirst_ = true;
        return false;
    }
    // Without an encoder no frame comes from now on: the session is told, and ends the cast.
    KLOG_ERROR("{}: the encoder cannot be opened again: no frame comes any more",
               shared_->traits.name);
    if (shared_->encoderFailed) shared_->encoderFailed();
    return false;
}

void VideoEncodeStage::openWithOtherThreads(int threads) {
    const int from = settings_.threads;
    settings_.threads = threads;
    framesSinceChange_ = 0;
    KLOG_INFO("{}: {} encoder thread(s) from now on ({} x {} at {} fps)", shared_->traits.name,
              settings_.threads, settings_.width, settings_.height, settings_.fps);
    const auto reopen = [this] {
        // Both attempts go through this lambda, so the test option makes the return to the old
        // count fail too and reaches the encoderFailed path.
        if (!config_.options.encoderReopenFailsForTests) return open();
        encoder_.close();  // as a configuration that fails
        return false;
    };
    bool opened = reopen();
    if (!opened) {
        KLOG_ERROR("{}: the encoder cannot be opened with {} thread(s); back to {}",
                   shared_->traits.name, settings_.threads, from);
        settings_.threads = from;
        opened = reopen();
    }
    // Counts attempts, including those that fell back to the old thread count.
    ++shared_->encoderThreadChanges;
    if (opened) {
        codecDataFirst_ = true;
        return;
    }
    // Without an encoder no frame comes from now on: the session is told, and ends the cast.
    KLOG_ERROR("{}: the encoder cannot be opened again: no frame comes any more",
               shared_->traits.name);
    if (shared_->encoderFailed) shared_->encoderFailed();
}

}  // namespace kelvra
