#pragma once
// The casts of one connection: start, pause and stop, and the re-establishment of a cast that broke.
//
// A cast is one CastClient (the RTSP session) made for the connection's receiver. While it runs
// the display is kept awake and the system sound goes to the virtual device "VoriReruv"; every way
// out of a cast gives both back. A sound server without that device gets a cast without sound:
// every such cast says so in a desktop notification, and the tip once per run. A cast that breaks (its connect or its heartbeat timed out) is
// re-established up to five times, each attempt shown in the reconnecting window; the
// re-establishment ends when the new cast answers its first heartbeat, when the user cancels, or
// after the fifth attempt, when the tip says that the receiver could not be reached. The whole
// lifecycle is one CastPhase; KelvraGlobal's casting and recasting flags publish it to the rest of
// the program. A screen that cannot be read (no portal under Wayland, a refusal, a sharing the
// desktop ended) starts no cast, or ends the one that runs, and the permission window says why.
// The end of a cast gives the memory freed with it back to the system.
//
// The connected session owns one per connection, gives it the receiver when the connection starts
// (and the renamed record when the receiver's name changes), and hears through Hooks what a cast
// changes beyond itself (the waiting room, the invitation flag). Everything it shows goes through
// ConnectedSessionUi.
//
// Main thread only: the monitor callback of the cast arrives on the main queue.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "ConnectSucceedView/CastClient.h"
#include "Global/Device.h"

namespace kelvra {

class ConnectedSessionUi;
class DisplaySleepAssertion;
class ScreenShare;

// Where the cast of a connection stands.
enum class CastPhase {
    Idle,            // no cast: the connected view shows
    Casting,         // a cast runs: display awake, sound on "VoriReruv", the casting view shows
    Reestablishing,  // a broken cast is being replaced: attempt 1 to 5, the reconnecting window
};

class CastLifecycle : public QObject {
public:
    // Attempts of one re-establishment of a cast.
    static constexpr int32_t kRecastAttempts = 5;

    struct Options {
        QString displaySleepBus;  // the bus of the display-sleep assertion; empty: the session bus
        QString screenCastBus;    // the bus of the screen-cast portal; empty: the session bus
        int showMainWindowDelayMs = 500;      // after a cast that broke (-1)
        CastClientFactory castClientFactory;  // empty: castClientFactory()
    };
    // What a cast changes beyond itself.
    struct Hooks {
        // A cast started: the waiting room is left without a message.
        std::function<void()> castStarted;
        // A cast ended by the user, the receiver, a lost link or an unreadable screen (not by a
        // re-establishment): no cast accepted from an invitation runs any more.
        std::function<void()> castEnded;
    };

    CastLifecycle(ConnectedSessionUi& ui, Options options, Hooks hooks, QObject* parent = nullptr);
    ~CastLifecycle() override;

    // The receiver that casts go to; the connected session sets it at the start of the connection
    // and again when the receiver reports another name.
    void setReceiver(DeviceRef receiver) { receiver_ = std::move(receiver); }
    const DeviceRef& receiver() const { return receiver_; }
    // The start of a connection: no cast, and whether the screen-recording prompt is still to be
    // shown for the first time (the setting "rsAskFirstTime").
    void connectSucceed_initValue();
    // The end of the connection, first step: nothing started from now on (a portal's late grant)
    // casts.
    void connectionEnded() { ended_ = true; }
    // Its later step: a running cast stops (a cast whose RTSP session already ended still gives
    // the sound output and the display back), and no re-establishment outlives the connection.
    void stopWithConnection();

    // Starts a cast to the receiver when none runs, stops the one that runs otherwise.
    void startCastOperator(int64_t value);
    // A cast starts when none runs (nor is being re-established); one that runs goes on.
    void startCastUnlessCasting();
    void startMirror(const DeviceRef& device);
    // The user's stop (or sleep): a running cast stops and the connected view comes to the front.
    void stopCast();
    bool isMirroring() const;
    void keepScreenOn();
    void stopWakeTimer();
    void mute_on();
    void mute_off();
    void pauseResumeCast();
    void pauseCast();
    void mirrorMonitorCallback(CastEvent event);
    void recastPack();
    void recastOperator();
    void recastSuccessPack();
    void recastCancelPack();
    void changeAspectAtCasting();
    void packShowMainWindow();

    // The screen can be cast here: an X11 session, or a Wayland session whose desktop has a
    // screen-cast portal (which asks the user when the cast starts).
    bool canRecordScreen();
    // True when a cast may start now; otherwise the permission window (the first time only the
    // setting "rsAskFirstTime" becomes 0).
    bool screenRecordingJudgePack();
    // The permission window, saying why the screen of this session cannot be cast (by default:
    // no way to record it).
    void showScreenRecordingPrompt(int obstacle = 0);
    // The receiver's input cannot be injected here: the permission window says so.
    void showRemoteControlPermissionPrompt();
    // The receiver's input waits for the user's consent: the permission window asks it, with
    // Allow and Don't allow (which store the answer). Shown, not waited for.
    void askReverseControlConsent();
    // Reverse control is not allowed: the tip says where to allow it.
    void showReverseControlOffTip();

    CastPhase castPhase() const { return phase_; }
    // The attempt of the re-establishment under way (1 to 5), 0 when none is.
    int32_t recastAttempt() const { return recastAttempt_; }
    bool isCast() const { return phase_ != CastPhase::Idle; }
    // A cast is starting: the desktop is being asked for the screen.
    bool isStarting() const;
    CastClient* castClient() const { return mRtspClient_.get(); }
    uint32_t assertionID() const { return assertionID_; }
    const QString& defaultAudioId() const { return defaultAudioId_; }

private:
    // The one place the cast's phase changes; publishes the recasting flag.
    void setPhase(CastPhase phase, int32_t attempt = 0);
    // Stops the cast, gives the sound output and the display back and clears the casting flag.
    void stopSteps();
    // Drops the cast once the current call is over (it may be the caller).
    void dropCastClient();
    // A cast that cannot read the screen (or could not be granted it) ends, or does not start: the
    // receiver gets no picture, and the permission window says why.
    void screenNotCastable(int obstacle);
    // Ends a cast that cannot go on (no picture can be read or encoded any more), in the order of
    // any end: the client stopped and dropped, the phase idle, the connected view shown.
    void endCastThatCannotGoOn();
    void castEnded();
    // At the start of a cast (not of a re-establishment), when the sound server lacks the output
    // "VoriReruv": the desktop notification that it carries no sound, and the tip once per run.
    void sayWhenTheCastCarriesNoSound();

    ConnectedSessionUi& ui_;
    const Options options_;
    const Hooks hooks_;
    DeviceRef receiver_;

    std::shared_ptr<CastClient> mRtspClient_;
    CastPhase phase_ = CastPhase::Idle;
    int32_t recastAttempt_ = 0;
    QString defaultAudioId_;  // the sound output's sink name before the cast
    uint32_t assertionID_ = 0;
    std::unique_ptr<DisplaySleepAssertion> assertion_;
    std::unique_ptr<ScreenShare> screenShare_;
    bool isRsFirstTime_ = false;
    bool ended_ = false;  // the connection ended
};

}  // namespace kelvra
