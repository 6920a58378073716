/*
 * Provides the default factory for the parts of a cast. Sound is the only part that does real
 * work: its sender forwards each call to an AudioSession made for the device and data port. The
 * video and reverse-control parts satisfy their interfaces without connecting, and log a warning
 * when started.
 */
#include "Rtsp/CastSenders.h"

#include <atomic>

#include "Audio/AudioSession.h"
#include "Platform/Log.h"

namespace kelvra {

namespace {

// STAND-IN until VideoSession and VideoDisplaySession land: sends no video. It keeps the pause flag
// so that the session's pause mark reads back what was set.
class StandInVideoSender final : public VideoSender {
public:
    // Keeps the pointer and not a copy, so the text must outlive the sender; the factory passes
    // string literals, which do.
    explicit StandInVideoSender(const char* kind) : kind_(kind) {}
    void startMrror() override { KLOG_WARN("{} stand-in: no video is sent", kind_); }
    void stopMirror() override {}
    void setMonitorCallback(MirrorMonitorCallback) override {}
    // Both pause setters write the same flag, so pauseCast() returns whichever was set last.
    void setPauseResumeMark(bool pause) override { pause_ = pause; }
    void setPauseCast(bool pause) override { pause_ = pause; }
    bool pauseCast() const override { return pause_; }
    bool isBusy() const override { return false; }

private:
    const char* kind_;
    std::atomic<bool> pause_{false};
};

// The cast's sound: an AudioSession to the receiver's audio data port.
class AudioSessionSender final : public SoundSender {
public:
    explicit AudioSessionSender(std::shared_ptr<AudioSession> session) : session_(std::move(session)) {}
    void start() override { session_->start(); }
    void stop() override { session_->stop(); }
    void setPauseCast(bool pause) override { session_->setPauseCast(pause); }

private:
    // Shared ownership keeps the audio session alive at least as long as this sender.
    std::shared_ptr<AudioSession> session_;
};

// STAND-IN until RemoteController lands: does not connect.
class StandInReverseControl final : public ReverseControl {
public:
    void startController() override { KLOG_WARN("RemoteController stand-in: reverse control is off"); }
    void stopController() override {}
};

class DefaultCastPartsFactory final : public CastPartsFactory {
public:
    std::shared_ptr<VideoSender> makeVideoSession(const DeviceRef&) override {
        return std::make_shared<StandInVideoSender>("VideoSession");
    }
    std::shared_ptr<VideoSender> makeVideoDisplaySession(const DeviceRef&) override {
        return std::make_shared<StandInVideoSender>("VideoDisplaySession");
    }
    std::shared_ptr<SoundSender> makeAudioSession(const DeviceRef& device, quint16 dataPort) override {
        return std::make_shared<AudioSessionSender>(AudioSession::init(device, dataPort));
    }
    std::shared_ptr<ReverseControl> makeRemoteController(const DeviceRef&) override {
        return std::make_shared<StandInReverseControl>();
    }
};

}  // namespace

std::shared_ptr<CastPartsFactory> defaultCastPartsFactory() {
    // Made on the first call, and initialised once even if threads race for it. All callers share
    // it, which works because the factory has no state of its own.
    static const auto factory = std::make_shared<DefaultCastPartsFactory>();
    return factory;
}

}  // namespace kelvra
