/*
 * Builds the sending parts of one cast: a capture or display-stream video sender, a sound sender
 * and the reverse-control client. Each make call takes the receiver's record and reads the cast
 * source from KelvraGlobal where it matters, so a source chosen later reaches only parts made
 * after it. AudioSession is wrapped to fit the SoundSender interface, while questions for the user
 * leave as notifications, so that no part needs a pointer to the connected session.
 */
#include "ConnectSucceedView/CastPartsFactory.h"

#include "Audio/AudioSession.h"
#include "Mirror/VideoDisplaySession.h"
#include "Mirror/VideoSession.h"
#include "Global/KelvraGlobal.h"
#include "KRVirtualExtendDisplay/KRVirtualExtendDisplay.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "RemoteControl/RemoteController.h"

namespace kelvra {

namespace {

// The cast's sound: an AudioSession to the receiver's audio data port.
class AudioSessionSender final : public SoundSender {
public:
    explicit AudioSessionSender(std::shared_ptr<AudioSession> session)
        : session_(std::move(session)) {}
    void start() override { session_->start(); }
    void stop() override { session_->stop(); }
    void setPauseCast(bool pause) override { session_->setPauseCast(pause); }

private:
    // Shared ownership keeps the session alive for as long as the sender that forwards to it.
    std::shared_ptr<AudioSession> session_;
};

// The consent's question and tip go to the connected session, which shows them.
class PostingConsentUi final : public ReverseControlConsentUi {
public:
    void askReverseControl() override {
        NotificationCenter::defaultCenter().post(kReverseControlAskConsent);
    }
    void showReverseControlOffTip() override {
        NotificationCenter::defaultCenter().post(kReverseControlOffTip);
    }
};

class DefaultCastPartsFactory final : public CastPartsFactory {
public:
    std::shared_ptr<VideoSender> makeVideoSession(const DeviceRef& device) override {
        // Source type 1 is the extended screen; with 0, the main screen, the flag is false.
        return VideoSession::create(device, KelvraGlobal::getCastSourceType() == 1);
    }
    std::shared_ptr<VideoSender> makeVideoDisplaySession(const DeviceRef& device) override {
        return VideoDisplaySession::create(device, KelvraGlobal::getCastSourceType() == 1);
    }
    std::shared_ptr<SoundSender> makeAudioSession(const DeviceRef& device,
                                                  quint16 dataPort) override {
        return std::make_shared<AudioSessionSender>(AudioSession::init(device, dataPort));
    }
    std::shared_ptr<ReverseControl> makeRemoteController(const DeviceRef& device) override {
        RemoteControllerContext context;
        // Asked anew at each call, since a cast can be paused and resumed while the controller
        // lives; extendScreen below is a plain value, fixed when the controller is made.
        context.isPaused = [] { return KelvraGlobal::getIsPauseCast(); };
        context.extendScreen = KelvraGlobal::getCastSourceType() == 1;
        // A function too, so the rectangle is the one current at the time of the call.
        context.virtualDisplay = [] { return KRVirtualExtendDisplay::currentRect(); };
        // The connected session shows the permission window.
        context.askPermission = [] {
            NotificationCenter::defaultCenter().post(kRemoteControlNeedsPermission);
        };
        context.consentUi = std::make_shared<PostingConsentUi>();
        return RemoteController::create(device, std::move(context));
    }
};

}  // namespace

std::shared_ptr<CastPartsFactory> defaultCastPartsFactory() {
    // Made on the first call and kept until the program ends; the language guarantees one
    // initialisation even with several threads.
    static const auto factory = std::make_shared<DefaultCastPartsFactory>();
    return factory;
}

}  // namespace kelvra
