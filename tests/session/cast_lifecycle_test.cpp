// The cast lifecycle of the connected session: start, pause, stop, re-establishment and the end of
// the connection, driven through the session core with a recording stand-in for its views. The
// status table runs against a scripted cast; the main road runs against the real RTSP client and
// a fake receiver on 127.0.0.1, with a private sound server and a fake screen saver on a private
// bus.
#include <gtest/gtest.h>

#include <QDBusMessage>

#include <QFile>

#include <filesystem>
#include <set>

#include "Global/RuntimeConfig.h"
#include "ConnectSucceedView/ConnectedSession.h"
#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Platform/SleepWatcher.h"
#include "RemoteControl/RemoteController.h"
#include "Rtsp/CastPorts.h"
#include "Rtsp/CastSenders.h"
#include "Rtsp/RTSPClient.h"
#include "support/FakeBusService.h"
#include "support/FakeDirectCastReceiver.h"
#include "support/FakeMasterControl.h"
#include "support/FakeMirrorReceiver.h"
#include "support/FakeReceiver.h"
#include "support/PrivatePulseAudio.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::FakeMirrorReceiver;
using test::pumpFor;
using test::pumpUntil;

namespace {

constexpr int64_t kMasterControlBit = 0x100000;

// A cast whose status codes the test sends.
class ScriptedCast : public CastClient {
public:
    MonitorCallback callback;
    int starts = 0, stops = 0;
    bool busy = true, paused = false;
    std::vector<bool> pauses;
    void setMonitorCallback(MonitorCallback c) override { callback = std::move(c); }
    void startMrror() override { ++starts; }
    void stopMirror() override {
        ++stops;
        busy = false;
    }
    bool isBusy() const override { return busy; }
    void setMirrorPause(bool p) override {
        paused = p;
        pauses.push_back(p);
    }
    bool getPauseMark() const override { return paused; }
    void sendScreenChange() override {}
    void report(CastEvent event) {
        const MonitorCallback c = callback;
        if (c) c(event);
    }
};

// Recording senders for the real RTSP client: what reaches the video and sound at the source.
struct PartsLog {
    std::vector<QString> events;
};
class RecordingVideo : public VideoSender {
public:
    explicit RecordingVideo(std::shared_ptr<PartsLog> log) : log_(std::move(log)) {}
    void startMrror() override { log_->events.push_back("video start"); }
    void stopMirror() override { log_->events.push_back("video stop"); }
    void setMonitorCallback(MirrorMonitorCallback) override {}
    void setPauseResumeMark(bool p) override {
        pause_ = p;
        log_->events.push_back(p ? "video pause" : "video resume");
    }
    void setPauseCast(bool p) override { pause_ = p; }
    bool pauseCast() const override { return pause_; }
    bool isBusy() const override { return false; }

private:
    std::shared_ptr<PartsLog> log_;
    bool pause_ = false;
};
class RecordingSound : public SoundSender {
public:
    explicit RecordingSound(std::shared_ptr<PartsLog> log) : log_(std::move(log)) {}
    void start() override { log_->events.push_back("sound start"); }
    void stop() override { log_->events.push_back("sound stop"); }
    void setPauseCast(bool p) override {
        log_->events.push_back(p ? "sound pause" : "sound resume");
    }

private:
    std::shared_ptr<PartsLog> log_;
};
class RecordingControl : public ReverseControl {
public:
    void startController() override {}
    void stopController() override {}
};
class RecordingParts : public CastPartsFactory {
public:
    std::shared_ptr<PartsLog> log = std::make_shared<PartsLog>();
    std::shared_ptr<VideoSender> makeVideoSession(const DeviceRef&) override {
        return std::make_shared<RecordingVideo>(log);
    }
    std::shared_ptr<VideoSender> makeVideoDisplaySession(const DeviceRef&) override {
        return std::make_shared<RecordingVideo>(log);
    }
    std::shared_ptr<SoundSender> makeAudioSession(const DeviceRef&, quint16) override {
        return std::make_shared<RecordingSound>(log);
    }
    std::shared_ptr<ReverseControl> makeRemoteController(const DeviceRef&) override {
        return std::make_shared<RecordingControl>();
    }
    int count(const QString& e) const {
        return int(std::count(log->events.begin(), log->events.end(), e));
    }
};

// The views as the session drives them: what the main window shows and which windows are open.
class RecordingUi : public ConnectedSessionUi {
public:
    enum class Content { None, Connected, Casting };
    Content content = Content::Connected;  // discovery hands over with the connected view shown
    int castingViews = 0;                  // casting views made
    bool minimized = false;                // the main window
    int64_t reconnecting = 0;  // the attempt the reconnecting window shows, 0 when closed
    std::set<int64_t> attemptsShown;
    QString noticeIdentifier, noticeText;  // the open notice, empty when none

    void showConnectedView() override { content = Content::Connected; }
    void newCastViewController() override { ++castingViews; }
    void showCastingView() override {
        if (castingViews == 0) ++castingViews;
        content = Content::Casting;
    }
    void miniaturizeMainWindow() override { minimized = true; }
    void frontAndKeyMainWindow() override { minimized = false; }
    void setIgnoreWindowMouseEvent(bool) override {}
    void showDeviceName(const QString&) override {}
    void showPreviewOffered(bool) override {}
    void showLinkQuality(const QString&) override {}
    void showCastingFullScreenControl(bool) override {}
    void updateFullScreenControl(CastState) override {}
    void updateWaitingRoomRelateUI(bool, bool) override {}
    QStringList tips;  // every tip shown, in order
    void showTip(const QString& text) override { tips << text; }
    QStringList notifications;  // every desktop notification, "summary|body", in order
    void notifyOutsideTheWindow(const QString& summary, const QString& body) override {
        notifications << summary + "|" + body;
    }
    void creatWarnWindow(const QString& text, const QString&, const QString& identifier) override {
        noticeText = text;
        noticeIdentifier = identifier;
    }
    bool warnWindowVisible() override { return !noticeIdentifier.isEmpty(); }
    void closeWarnWindow() override { noticeIdentifier.clear(), noticeText.clear(); }
    QStringList permission;  // title, text and identifier of the permission window shown last
    void creatGetPermissionWindow(const QString& title, const QString& text,
                                  const QString& identifier) override {
        permission = {title, text, identifier};
    }
    void creatReconnectingWindow(int64_t attempt, int64_t attempts) override {
        EXPECT_EQ(attempts, 5);
        reconnecting = attempt;
        attemptsShown.insert(attempt);
    }
    void closeReconnectingWindow() override { reconnecting = 0; }
    QString warnWindowIdentifier() override { return noticeIdentifier; }
    void creatRequestWindow(const QString&, const QString&) override {}
    QString requestWindowIdentifier() override { return {}; }
    bool requestWindowShows(const QString&, const QString&) override { return false; }
    void closeRequestWindow() override {}
    void resetRequestWindowTitles() override {}
    void stopSettingsMenuTracking() override {}
    void runFileSharePanel(const QStringList&, std::function<void(const QString&)>) override {}
    bool fileSharePanelVisible() override { return false; }
    void closeFileSharePanel() override {}
    void setReceiveFileDelegate(ReceiveFileWinOperator*) override {}
    void showReceiveFileWindow(const QString&, const QString&, const QString&) override {}
    bool receiveFileWindowOffers(const QString&, const QString&) override { return false; }
};

// Discovery's side of the hand-back: records the sound output at that moment.
class HandBack : public ConnectSucceedOperator {
public:
    std::function<void()> onHandBack;
    int calls = 0;
    void disConnectOperator() override {
        ++calls;
        if (onHandBack) onHandBack();
    }
};

class CastLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        Settings::standard().setString("Meeting Mac", defaults_key::MacClientName);
        if (test::PrivatePulseAudio::available() && pulse_.start()) {
            pulseUp_ = true;
            pulse_.pactl({"set-default-sink", test::PrivatePulseAudio::kOtherSink});
        }
        if (!bus_.address().isEmpty()) {
            saver_ = std::make_unique<test::FakeBusService>(
                bus_.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                [this](const QDBusMessage& m, QString*) -> QVariantList {
                    if (m.member() == "Inhibit") return {QVariant::fromValue(uint(++cookies_))};
                    if (m.member() == "UnInhibit") ++releases_;
                    return {};
                });
        }
        options_.displaySleepBus = bus_.address();
        options_.masterControl.heartbeatIntervalMs = 50;
        options_.showMainWindowDelayMs = 20;
        options_.fileShare.bindAddress = QStringLiteral("127.0.0.1");
        options_.fileShare.port = 0;
        options_.fileShare.publish = false;
        KelvraGlobal::setIsConnecting(true);
    }
    void TearDown() override {
        session_.reset();
        setRuntimeConfig({});
        saver_.reset();
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }

    void choose(int64_t features, quint16 masterPort = 0) {
        Device d;
        d.setMDevicename("Room 4");
        d.setMHostIp("127.0.0.1");
        d.setMServer_features(features);
        KelvraGlobal::setChoseDevice(makeDevice(d));
        ControlPorts ports;
        ports.masterControl =
            masterPort ? masterPort : directCastFake_.port();  // never a real port
        ports.directCast = directCastFake_.port();
        ports.mainControl = directCastFake_.port();
        test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
    }
    void connect() {
        session_ = std::make_unique<ConnectedSession>(ui_, options_);
        session_->setConnectSucceedDelegate(&handBack_);
        session_->start(KelvraGlobal::getChoseDevice());
    }
    void scripted() {
        options_.castClientFactory = [this](const DeviceRef& device) {
            auto cast = std::make_shared<ScriptedCast>();
            casts_.push_back(cast);
            castTo_.push_back(device);
            return cast;
        };
    }
    QString sink() const { return pulseUp_ ? pulse_.pactl({"get-default-sink"}) : QString(); }
    bool showingCastView() const { return ui_.content == RecordingUi::Content::Casting; }
    bool showingConnectedView() const { return ui_.content == RecordingUi::Content::Connected; }
    void clickCast() { session_->castButtonClicked(); }
    // A stop while the cast's connect is under way (see the two tests that call it).
    void stopWhileTheCastConnects(bool fromReceiver);

    test::ScopedHome home_;
    test::PrivatePulseAudio pulse_;
    bool pulseUp_ = false;
    test::PrivateBus bus_;
    std::unique_ptr<test::FakeBusService> saver_;
    std::atomic<int> cookies_{0}, releases_{0};
    test::FakeDirectCastReceiver directCastFake_;
    HandBack handBack_;
    RecordingUi ui_;
    ConnectedSession::Options options_;
    std::unique_ptr<ConnectedSession> session_;
    std::vector<std::shared_ptr<ScriptedCast>> casts_;
    std::vector<DeviceRef> castTo_;  // the receiver each scripted cast was made for
};

}  // namespace

// ---- The status table, against a scripted cast ---------------------------------------------------------

TEST_F(CastLifecycleTest, StartAndStopHoldTheDisplayAndTheSoundOutputExactlyWhileCasting) {
    choose(0x100);
    scripted();
    connect();
    clickCast();
    ASSERT_EQ(casts_.size(), 1u);
    EXPECT_EQ(casts_[0]->starts, 1);
    EXPECT_TRUE(session_->isCast());
    EXPECT_TRUE(KelvraGlobal::getIsCasting());
    EXPECT_TRUE(showingCastView());
    EXPECT_TRUE(ui_.minimized);
    if (saver_) {
        EXPECT_EQ(session_->assertionID(), 1u);
    }
    if (pulseUp_) {
        EXPECT_EQ(sink(), "VoriReruv");
        EXPECT_EQ(KelvraGlobal::getDefaultAudioId(), test::PrivatePulseAudio::kOtherSink);
        EXPECT_EQ(ui_.tips, QStringList());  // the sound has its output: nothing to say
    }
    // The first start's 0 minimises again and leaves the counter at 0.
    casts_[0]->report(CastEvent::Connected);
    EXPECT_EQ(session_->recastAttempt(), 0);

    // Pause and resume reach the cast.
    session_->cast_pauseCastOperator();
    session_->cast_pauseCastOperator();
    EXPECT_EQ(casts_[0]->pauses, (std::vector<bool>{true, false}));

    session_->cast_stopCastOperator();
    EXPECT_EQ(casts_[0]->stops, 1);
    EXPECT_FALSE(session_->isCast());
    EXPECT_FALSE(KelvraGlobal::getIsCasting());
    EXPECT_TRUE(showingConnectedView());
    EXPECT_EQ(session_->assertionID(), 0u);
    if (saver_) {
        EXPECT_TRUE(pumpUntil([&] { return releases_ == 1; }));
    }
    if (pulseUp_) {
        EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);
    }
}

// The session works on the receiver it was started with, renamed as the receiver reports, whatever
// the process publishes as the chosen receiver meanwhile.
TEST_F(CastLifecycleTest, CastsGoToTheReceiverTheSessionWasStartedWith) {
    scripted();
    test::FakeMasterControl master;
    ASSERT_TRUE(master.start());
    choose(0x100 | kMasterControlBit, master.port());
    connect();
    ASSERT_TRUE(pumpUntil([&] { return session_->receiver()->mDevicename() == "Fake Receiver"; }));
    ASSERT_TRUE(pumpUntil([&] { return KelvraGlobal::getCastMode() == 1; }));  // casts are free
    Device other;
    other.setMHostIp(QStringLiteral("127.0.0.2"));
    KelvraGlobal::setChoseDevice(makeDevice(other));
    clickCast();
    ASSERT_EQ(castTo_.size(), 1u);
    EXPECT_EQ(castTo_[0]->mHostIp(), "127.0.0.1");
    EXPECT_EQ(castTo_[0]->mDevicename(), "Fake Receiver");
    casts_[0]->report(CastEvent::HeartbeatTimedOut);
    ASSERT_EQ(castTo_.size(), 2u);
    EXPECT_EQ(castTo_[1]->mHostIp(), "127.0.0.1");
    session_->cast_disConnectOperator();
    master.stop();
}

TEST_F(CastLifecycleTest, BreaksAreReestablishedAndEndOnlyWhenTheNewCastAnswersItsHeartbeat) {
    choose(0x100);
    scripted();
    connect();
    clickCast();
    // -7 alone changes nothing.
    casts_[0]->report(CastEvent::ReceiverClosed);
    EXPECT_EQ(casts_.size(), 1u);
    EXPECT_TRUE(showingCastView());
    // Two breaks in a row: attempts 1 and 2 of 5, each a new cast.
    casts_[0]->report(CastEvent::HeartbeatTimedOut);
    ASSERT_EQ(casts_.size(), 2u);
    EXPECT_EQ(casts_[0]->stops, 1);
    EXPECT_EQ(ui_.reconnecting, 1);
    EXPECT_FALSE(ui_.minimized);  // the window stays shown while re-establishing
    casts_[1]->report(CastEvent::ConnectTimedOut);
    ASSERT_EQ(casts_.size(), 3u);
    EXPECT_EQ(ui_.reconnecting, 2);
    EXPECT_EQ(session_->recastAttempt(), 2);
    // A connect alone does not end the re-establishment.
    casts_[2]->report(CastEvent::Connected);
    EXPECT_EQ(session_->castPhase(), CastPhase::Reestablishing);
    EXPECT_TRUE(KelvraGlobal::getIsRecasting());
    EXPECT_EQ(session_->recastAttempt(), 2);
    // Its first heartbeat reply does.
    casts_[2]->report(CastEvent::FirstHeartbeatReply);
    EXPECT_EQ(session_->castPhase(), CastPhase::Casting);
    EXPECT_FALSE(KelvraGlobal::getIsRecasting());
    EXPECT_EQ(session_->recastAttempt(), 0);
    EXPECT_EQ(ui_.reconnecting, 0);
    EXPECT_TRUE(ui_.minimized);
    EXPECT_TRUE(showingCastView());
    // The dropped casts say nothing any more, and a late 0 of the running one changes nothing.
    casts_[0]->report(CastEvent::ConnectionLost);
    EXPECT_TRUE(showingCastView());
    casts_[2]->report(CastEvent::Connected);
    EXPECT_EQ(session_->castPhase(), CastPhase::Casting);
    // A status the session has no name for changes nothing either.
    casts_[2]->report(CastEvent(-3));
    EXPECT_EQ(session_->castPhase(), CastPhase::Casting);
    EXPECT_EQ(casts_.size(), 3u);
}

TEST_F(CastLifecycleTest, TheSixthBreakOfOneReestablishmentGivesUp) {
    choose(0x100);
    scripted();
    connect();
    clickCast();
    for (int i = 0; i < 5; ++i) {
        casts_.back()->report(CastEvent::HeartbeatTimedOut);
        casts_.back()->report(CastEvent::Connected);  // connects, never answers
    }
    EXPECT_EQ(casts_.size(), 6u);
    EXPECT_EQ(ui_.reconnecting, 5);
    casts_.back()->report(CastEvent::HeartbeatTimedOut);
    EXPECT_EQ(casts_.size(), 6u);
    EXPECT_TRUE(showingConnectedView());
    EXPECT_EQ(session_->castPhase(), CastPhase::Idle);
    EXPECT_FALSE(session_->isCast());
    EXPECT_FALSE(KelvraGlobal::getIsRecasting());
    EXPECT_EQ(session_->recastAttempt(), 0);
    EXPECT_EQ(ui_.reconnecting, 0);
    // "Ready to cast" again, and the tip says why.
    EXPECT_EQ(ui_.tips.value(ui_.tips.size() - 1), KLocalized("CastEndedUnreachable"));
    if (pulseUp_) {
        EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);
    }
    if (saver_) {
        EXPECT_TRUE(pumpUntil([&] { return releases_ == cookies_; }));
    }
}

// A sound server without the cast's output: the cast goes on without sound; every such cast says
// so in a desktop notification (the window goes out of the way at its start), a re-establishment
// of it does not, and the tip names the output and the command that adds it, once per run.
TEST_F(CastLifecycleTest, ACastWithoutTheSoundOutputSaysSoEveryTimeAndInTheTipOncePerRun) {
    if (!pulseUp_) GTEST_SKIP() << "no private sound server";
    for (const QString& line : pulse_.pactl({"list", "short", "modules"}).split('\n'))
        if (line.contains("sink_name=VoriReruv"))
            pulse_.pactl({"unload-module", line.section('\t', 0, 0)});
    ASSERT_FALSE(pulse_.pactl({"list", "short", "sinks"}).contains("VoriReruv"));
    choose(0x100);
    scripted();
    connect();
    clickCast();
    EXPECT_TRUE(session_->isCast());
    EXPECT_TRUE(showingCastView());
    EXPECT_TRUE(ui_.minimized);
    ASSERT_EQ(ui_.tips.size(), 1);
    EXPECT_TRUE(ui_.tips[0].contains("\"VoriReruv\"")) << ui_.tips[0].toStdString();
    EXPECT_TRUE(ui_.tips[0].contains("pactl load-module module-null-sink sink_name=VoriReruv"));
    const QString said = KLocalized("CastWithoutSound_Title") + "|" + ui_.tips[0];
    EXPECT_EQ(ui_.notifications, QStringList{said});
    // A break and its re-establishment are the same cast.
    casts_.back()->report(CastEvent::HeartbeatTimedOut);
    ASSERT_EQ(casts_.size(), 2u);
    casts_.back()->report(CastEvent::FirstHeartbeatReply);
    EXPECT_EQ(session_->castPhase(), CastPhase::Casting);
    EXPECT_EQ(ui_.notifications.size(), 1);
    session_->cast_stopCastOperator();
    EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);  // the user's output stays

    clickCast();
    EXPECT_TRUE(session_->isCast());
    EXPECT_EQ(ui_.tips.size(), 1);
    EXPECT_EQ(ui_.notifications, (QStringList{said, said}));
    session_->cast_stopCastOperator();

    // With the output back, a cast says nothing.
    pulse_.pactl({"load-module", "module-null-sink", "sink_name=VoriReruv"});
    clickCast();
    EXPECT_TRUE(session_->isCast());
    EXPECT_EQ(ui_.notifications.size(), 2);
}

TEST_F(CastLifecycleTest, CancelOrALostLinkEndsAReestablishmentAndTheNextBreakStartsAtOne) {
    choose(0x100);
    scripted();
    connect();
    clickCast();
    casts_.back()->report(CastEvent::HeartbeatTimedOut);
    casts_.back()->report(CastEvent::HeartbeatTimedOut);
    ASSERT_EQ(ui_.reconnecting, 2);
    session_->reconnecting_cancelButtonClick();
    EXPECT_TRUE(showingConnectedView());
    EXPECT_EQ(session_->recastAttempt(), 0);
    EXPECT_FALSE(session_->isCast());
    EXPECT_FALSE(ui_.tips.contains(KLocalized("CastEndedUnreachable")));  // the user ended it

    clickCast();
    casts_.back()->report(CastEvent::ConnectTimedOut);
    EXPECT_EQ(ui_.reconnecting, 1);
    // -1 while re-establishing: the window closes, the flag clears, the counter resets.
    casts_.back()->report(CastEvent::ConnectionLost);
    EXPECT_EQ(ui_.reconnecting, 0);
    EXPECT_FALSE(KelvraGlobal::getIsRecasting());
    EXPECT_EQ(session_->recastAttempt(), 0);
    EXPECT_TRUE(showingConnectedView());
    EXPECT_TRUE(pumpUntil([&] { return !ui_.minimized; }, 2000));  // shown again shortly after

    // A -1 after the connection ended changes nothing.
    clickCast();
    KelvraGlobal::setIsConnecting(false);
    casts_.back()->report(CastEvent::ConnectionLost);
    EXPECT_TRUE(showingCastView());
    EXPECT_TRUE(session_->isCast());
}

TEST_F(CastLifecycleTest, SleepStopsTheCastAndWakingDoesNothing) {
    choose(0x100);
    scripted();
    connect();
    clickCast();
    workspaceNotificationCenter().post(kWorkspaceWillSleepNotification);
    EXPECT_FALSE(session_->isCast());
    EXPECT_TRUE(showingConnectedView());
    if (pulseUp_) {
        EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);
    }
    workspaceNotificationCenter().post(kWorkspaceDidWakeNotification);
    EXPECT_EQ(casts_.size(), 1u);
    EXPECT_FALSE(session_->isCast());
}

TEST_F(CastLifecycleTest, EndingTheConnectionWhileCastingStopsEverythingBeforeTheHandBack) {
    test::FakeMasterControl master;
    ASSERT_TRUE(master.start());
    choose(0x100 | kMasterControlBit, master.port());
    scripted();
    connect();
    ASSERT_TRUE(pumpUntil([&] { return KelvraGlobal::getCastMode() == 1; }));
    clickCast();
    casts_.back()->report(CastEvent::HeartbeatTimedOut);  // a re-establishment under way
    QString sinkAtHandBack;
    bool castingAtHandBack = true;
    handBack_.onHandBack = [&] {
        sinkAtHandBack = sink();
        castingAtHandBack = KelvraGlobal::getIsCasting();
    };
    session_->cast_disConnectOperator();
    EXPECT_EQ(handBack_.calls, 1);
    EXPECT_FALSE(castingAtHandBack);
    if (pulseUp_) {
        EXPECT_EQ(sinkAtHandBack, test::PrivatePulseAudio::kOtherSink);
    }
    EXPECT_EQ(casts_.back()->stops, 1);
    EXPECT_EQ(ui_.reconnecting, 0);
    EXPECT_EQ(session_->recastAttempt(), 0);
    EXPECT_FALSE(KelvraGlobal::getIsConnecting());
    EXPECT_TRUE(pumpUntil([&] { return !master.linesWithKey("disconnect").empty(); }));
    // The heartbeat has stopped.
    const size_t beats = master.linesWithKey("heartbeat").size();
    pumpFor(200);
    EXPECT_EQ(master.linesWithKey("heartbeat").size(), beats);
    // A second end does nothing.
    session_->cast_disConnectOperator();
    EXPECT_EQ(handBack_.calls, 1);
}

TEST_F(CastLifecycleTest, DisconnectClientEndsTheSessionWithoutADisconnectMessage) {
    test::FakeMasterControl master;
    ASSERT_TRUE(master.start());
    choose(0x100 | kMasterControlBit, master.port());
    scripted();
    connect();
    ASSERT_TRUE(pumpUntil([&] { return !master.linesWithKey("reportClientInfo").empty(); }));
    clickCast();
    master.push(R"({"disconnectClient":"N"})");
    ASSERT_TRUE(pumpUntil([&] { return handBack_.calls == 1; }));
    EXPECT_FALSE(session_->isIniativeDisconnect());
    EXPECT_FALSE(session_->isCast());
    pumpFor(150);
    EXPECT_TRUE(master.linesWithKey("disconnect").empty());
}

TEST_F(CastLifecycleTest, ReceiverWithoutMasterControlGetsNoHeartbeat) {
    test::FakeMasterControl master;
    ASSERT_TRUE(master.start());
    choose(0x100, master.port());
    scripted();
    connect();
    pumpFor(200);
    EXPECT_EQ(master.connectionCount(), 0);
    EXPECT_FALSE(session_->masterControlChannel());
    EXPECT_FALSE(KelvraGlobal::getIsSupportMasterCon());
}

TEST_F(CastLifecycleTest, CastButtonFollowsTheCastModeUnderMasterControl) {
    test::FakeMasterControl master;
    test::FakeMasterControlConfig c;
    c.castMode = 0;
    master.setConfig(c);
    ASSERT_TRUE(master.start());
    choose(0x100 | kMasterControlBit, master.port());
    scripted();
    connect();
    ASSERT_TRUE(pumpUntil([&] { return !master.linesWithKey("reportClientInfo").empty(); }));
    pumpFor(100);
    clickCast();  // cast mode 0: refused with a notice
    EXPECT_TRUE(casts_.empty());
    EXPECT_TRUE(showingConnectedView());
    EXPECT_EQ(ui_.noticeIdentifier, "cast_forbid");
    EXPECT_EQ(ui_.noticeText, KLocalized("Master_Forbid"));
    // While the notice shows, the cast button does nothing.
    c.castMode = 1;
    master.setConfig(c);
    ASSERT_TRUE(pumpUntil([&] { return KelvraGlobal::getCastMode() == 1; }));
    clickCast();
    EXPECT_TRUE(casts_.empty());
    ui_.closeWarnWindow();  // the notice's button
    c.castMode = 3;         // does nothing at all
    master.setConfig(c);
    ASSERT_TRUE(pumpUntil([&] { return KelvraGlobal::getCastMode() == 3; }));
    clickCast();
    EXPECT_TRUE(casts_.empty());
    c.castMode = 1;
    master.setConfig(c);
    ASSERT_TRUE(pumpUntil([&] { return KelvraGlobal::getCastMode() == 1; }));
    clickCast();
    EXPECT_EQ(casts_.size(), 1u);
    EXPECT_TRUE(showingCastView());
}

TEST_F(CastLifecycleTest, TheReceiverStartsAndStopsACastThroughTheDirectCastHeartbeat) {
    test::FakeMasterControl master;
    test::FakeMasterControlConfig c;
    c.castMode = 0;  // a click would be refused; the receiver's own command is not
    master.setConfig(c);
    ASSERT_TRUE(master.start());
    // Cast requests are accepted without asking (the choice stored at a first start).
    Settings::standard().setString(QStringLiteral("true"), defaults_key::MacClientAutoAccept);
    choose(0x100 | kMasterControlBit, master.port());
    scripted();
    connect();
    ASSERT_TRUE(session_->directCastHeartbeat());
    ASSERT_TRUE(directCastFake_.waitForRequests(1));
    directCastFake_.queueCommand(768);
    ASSERT_TRUE(pumpUntil([&] { return casts_.size() == 1; }, 10000));
    EXPECT_TRUE(showingCastView());
    EXPECT_TRUE(session_->isCast());
    directCastFake_.queueCommand(769);
    ASSERT_TRUE(pumpUntil([&] { return !session_->isCast(); }, 10000));
    EXPECT_TRUE(showingConnectedView());
    EXPECT_EQ(casts_[0]->stops, 1);
    session_->cast_disConnectOperator();
    EXPECT_FALSE(session_->directCastHeartbeat()->isRunning());
}

// Whether a connect of this machine to 127.0.0.1:`port` is still under way (its handshake sent,
// not yet answered).
bool connectUnderWayTo(quint16 port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return false;
    const QByteArray remote =
        QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 3 && f[2] == remote && f[3] == "02") return true;  // SYN-SENT
    }
    return false;
}

// A stop while the cast's connection is still being made, from the receiver ({"command":769} on
// the direct-cast heartbeat) or from the Cast button pressed again: the attempt ends there and
// then, the sound output is given back, and once the receiver takes connections again nothing
// reaches it and no sender starts.
void CastLifecycleTest::stopWhileTheCastConnects(bool fromReceiver) {
    {
        test::FakeReceiverConfig held;
        held.udp = false;
        held.blackhole = true;  // the cast's connect stays under way
        test::FakeReceiver receiver(held);
        ASSERT_TRUE(receiver.start());
        test::FakeMasterControl master;
        ASSERT_TRUE(master.start());
        auto parts = std::make_shared<RecordingParts>();
        RTSPClientTiming timing;
        timing.connectTimeout = 60.0;  // the stop, not a time-out, must end it
        options_.castClientFactory = [&](const DeviceRef& d) {
            return makeRTSPCastClient(d, parts, timing);
        };
        CastPorts ports;
        ports.rtsp = ports.video = ports.remoteControl = receiver.tcpPort();
        test::changeConfig([&](RuntimeConfig& c) { c.cast = ports; });
        choose(0x100 | kMasterControlBit, master.port());
        connect();
        ASSERT_TRUE(pumpUntil([&] { return KelvraGlobal::getCastMode() == 1; }));
        ASSERT_TRUE(session_->directCastHeartbeat());
        const size_t requests = directCastFake_.requests().size();
        ASSERT_TRUE(directCastFake_.waitForRequests(requests + 1));

        clickCast();
        ASSERT_TRUE(pumpUntil([&] { return connectUnderWayTo(receiver.tcpPort()); }));
        if (pulseUp_) {
            EXPECT_EQ(sink(), "VoriReruv");
        }
        if (fromReceiver) {
            directCastFake_.queueCommand(769);
            ASSERT_TRUE(pumpUntil([&] { return !session_->isCast(); }, 10000));
        } else {
            clickCast();
        }
        EXPECT_FALSE(session_->isCast());
        EXPECT_TRUE(showingConnectedView());
        if (pulseUp_) {
            EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);
        }
        // The attempt has ended: no connect of ours is under way any more.
        EXPECT_TRUE(pumpUntil([&] { return !connectUnderWayTo(receiver.tcpPort()); }, 5000));
        receiver.releaseHeldConnects();
        pumpFor(300);
        EXPECT_EQ(receiver.connectionCount(), 0) << "the cast's connect went on";
        EXPECT_EQ(parts->count("video start"), 0);
        EXPECT_EQ(parts->count("sound start"), 0);
        session_->cast_disConnectOperator();
        session_.reset();
    }
}

TEST_F(CastLifecycleTest, A769WhileTheCastConnectsEndsTheAttemptAndNothingIsSentAfterIt) {
    stopWhileTheCastConnects(true);
}

TEST_F(CastLifecycleTest, CastAgainWhileTheCastConnectsEndsTheAttemptAndNothingIsSentAfterIt) {
    stopWhileTheCastConnects(false);
}

// The main control socket's peer ends the connection behind bytes nobody read: once the
// master-control channel is re-established the session finds the control socket closed and opens
// it again.
TEST_F(CastLifecycleTest, AControlSocketWhosePeerEndedIsReopenedAfterMasterControlReturns) {
    test::FakeReceiverConfig rc;
    rc.udp = false;
    test::FakeReceiver receiver(rc);
    ASSERT_TRUE(receiver.start());
    test::FakeMasterControl master;
    ASSERT_TRUE(master.start());
    choose(0x100 | kMasterControlBit, master.port());
    test::changeConfig([&](RuntimeConfig& c) { c.control.mainControl = receiver.tcpPort(); });
    connect();
    ASSERT_TRUE(pumpUntil([&] { return !master.linesWithKey("reportClientInfo").empty(); }));
    // The control socket as discovery left it, its replies read with the master-control lines.
    ASSERT_TRUE(KelvraGlobal::CreateSocket("127.0.0.1", receiver.tcpPort(),
                                           session_->masterControlChannel()));
    ASSERT_TRUE(pumpUntil([&] { return KelvraGlobal::isControlSocketConnected("127.0.0.1"); }));
    ASSERT_TRUE(pumpUntil([&] { return receiver.connectionCount() == 1; }));

    // More than the socket keeps unread, but little enough beyond it that the rest fits in the
    // system's receive buffer: the receiver's FIN can only arrive behind all of its bytes.
    receiver.pushRaw(QByteArray(1024 * 1024 + 192 * 1024, 'u'));
    receiver.closeConnections();
    master.closeConnections();  // the channel re-establishes itself
    EXPECT_TRUE(pumpUntil([&] { return receiver.connectionCount() == 2; }, 10000))
        << "the dead control socket was not reopened";
    EXPECT_TRUE(pumpUntil([&] { return KelvraGlobal::isControlSocketConnected("127.0.0.1"); }));
}

// ---- The main road, against the real RTSP client and a fake receiver ---------------------------------------

namespace {

class RtspCastTest : public CastLifecycleTest {
protected:
    void SetUp() override {
        CastLifecycleTest::SetUp();
        test::changeConfig([&](RuntimeConfig& c) { c.cast = receiver_.castPorts(); });
        timing_.connectTimeout = 2.0;
        timing_.heartbeatIntervalMs = 40;
        options_.castClientFactory = [this](const DeviceRef& d) {
            return makeRTSPCastClient(d, parts_, timing_);
        };
        choose(0x100);
        connect();
    }
    FakeMirrorReceiver receiver_;
    std::shared_ptr<RecordingParts> parts_ = std::make_shared<RecordingParts>();
    RTSPClientTiming timing_;
};

}  // namespace

TEST_F(RtspCastTest, CastPauseAndStopOnTheWire) {
    clickCast();
    ASSERT_TRUE(
        pumpUntil([&] { return receiver_.countOf(FakeMirrorReceiver::Kind::Options) >= 2; }));
    EXPECT_EQ(receiver_.countOf(FakeMirrorReceiver::Kind::SetupVideo), 1);
    EXPECT_EQ(receiver_.countOf(FakeMirrorReceiver::Kind::SetupAudio), 1);
    if (pulseUp_) {
        EXPECT_EQ(sink(), "VoriReruv");
    }
    EXPECT_TRUE(showingCastView());

    // Pause and resume: video and sound stop and go on at the source.
    session_->cast_pauseCastOperator();
    ASSERT_TRUE(pumpUntil(
        [&] { return parts_->count("video pause") == 1 && parts_->count("sound pause") == 1; }));
    session_->cast_pauseCastOperator();
    EXPECT_EQ(parts_->count("video resume"), 1);
    EXPECT_EQ(parts_->count("sound resume"), 1);

    session_->cast_stopCastOperator();
    ASSERT_TRUE(
        pumpUntil([&] { return receiver_.countOf(FakeMirrorReceiver::Kind::Teardown) == 1; }));
    EXPECT_TRUE(showingConnectedView());
    if (pulseUp_) {
        EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);
    }
    EXPECT_TRUE(pumpUntil([&] { return receiver_.rtspConnectionsEnded() == 1; }));
}

TEST_F(RtspCastTest, AReceiverThatStopsAnsweringGetsExactlyFiveReestablishments) {
    clickCast();
    ASSERT_TRUE(
        pumpUntil([&] { return receiver_.countOf(FakeMirrorReceiver::Kind::Options) >= 2; }));
    receiver_.setSilent(FakeMirrorReceiver::Kind::Options, true);
    ASSERT_TRUE(pumpUntil([&] { return showingConnectedView() && !KelvraGlobal::getIsRecasting(); },
                          30000));
    EXPECT_EQ(receiver_.rtspConnectionsAccepted(), 1 + 5);
    EXPECT_EQ(ui_.attemptsShown, (std::set<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(session_->isCast());
    EXPECT_EQ(session_->recastAttempt(), 0);
    if (pulseUp_) {
        EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);
    }
    if (saver_) {
        EXPECT_TRUE(pumpUntil([&] { return releases_ == cookies_; }));
    }
    pumpFor(500);
    EXPECT_EQ(receiver_.rtspConnectionsAccepted(), 6);
}

TEST_F(RtspCastTest, AReestablishedCastThatAnswersEndsTheReestablishment) {
    clickCast();
    ASSERT_TRUE(
        pumpUntil([&] { return receiver_.countOf(FakeMirrorReceiver::Kind::Options) >= 2; }));
    receiver_.setSilent(FakeMirrorReceiver::Kind::Options, true);
    ASSERT_TRUE(pumpUntil([&] { return receiver_.rtspConnectionsAccepted() == 2; }, 10000));
    receiver_.setSilent(FakeMirrorReceiver::Kind::Options, false);
    ASSERT_TRUE(pumpUntil([&] { return !KelvraGlobal::getIsRecasting(); }, 10000));
    EXPECT_EQ(session_->recastAttempt(), 0);
    EXPECT_EQ(ui_.reconnecting, 0);
    EXPECT_TRUE(showingCastView());
    EXPECT_TRUE(session_->isCast());
}

TEST_F(RtspCastTest, AReceiverThatClosesEndsTheCastAtOnce) {
    clickCast();
    ASSERT_TRUE(
        pumpUntil([&] { return receiver_.countOf(FakeMirrorReceiver::Kind::Options) >= 1; }));
    receiver_.closeRtspConnections();
    ASSERT_TRUE(pumpUntil([&] { return showingConnectedView(); }, 3000));
    EXPECT_FALSE(session_->isCast());
    EXPECT_FALSE(KelvraGlobal::getIsRecasting());
    EXPECT_EQ(ui_.reconnecting, 0);
    pumpFor(300);
    EXPECT_EQ(receiver_.rtspConnectionsAccepted(), 1);
    if (pulseUp_) {
        EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);
    }
}

// ---- Invitations and granted requests while a cast runs ---------------------------------------------

// A cast runs (cast mode 2: asked for and granted) when the receiver invites again and the
// invitation is accepted at once, invites again under "ask me first" (nothing is asked during a
// cast, nor answered), or grants the cast again while a notice still holds the request's
// identifier. The cast is left alone: no TEARDOWN, no second session, the heartbeat and the video
// go on, the casting view stays.
TEST_F(CastLifecycleTest, AnInvitationOrAGrantDuringACastLeavesTheCastAlone) {
    enum class Again { InvitedAutoAccept, InvitedAskMeFirst, GrantedAgain };
    for (const Again again :
         {Again::InvitedAutoAccept, Again::InvitedAskMeFirst, Again::GrantedAgain}) {
        SCOPED_TRACE(int(again));
        test::FakeMasterControlConfig config;
        config.castMode = 2;
        config.castRequestAnswer = 1;
        test::FakeMasterControl master(config);
        ASSERT_TRUE(master.start());
        FakeMirrorReceiver receiver;
        choose(0x100 | kMasterControlBit, master.port());
        test::changeConfig([&](RuntimeConfig& c) { c.cast = receiver.castPorts(); });
        auto parts = std::make_shared<RecordingParts>();
        RTSPClientTiming timing;
        timing.heartbeatIntervalMs = 40;
        options_.castClientFactory = [&](const DeviceRef& d) {
            return makeRTSPCastClient(d, parts, timing);
        };
        Settings::standard().setString(again == Again::InvitedAutoAccept ? "true" : "false",
                                       defaults_key::MacClientAutoAccept);
        ui_ = RecordingUi();
        KelvraGlobal::setCastMode(-1);
        connect();
        ASSERT_TRUE(pumpUntil([&] { return KelvraGlobal::getCastMode() == 2; }));
        clickCast();
        ASSERT_TRUE(pumpUntil(
            [&] { return receiver.countOf(FakeMirrorReceiver::Kind::Options) >= 2; }, 10000));
        ASSERT_TRUE(showingCastView());

        switch (again) {
        case Again::InvitedAutoAccept:
            master.push(R"({"inviteCast": "Room 9"})");
            ASSERT_TRUE(pumpUntil([&] { return !master.linesWithKey("replyCastInvite").empty(); }));
            EXPECT_EQ(master.linesWithKey("replyCastInvite").back().json().value("replyCastInvite"),
                      QJsonValue(1));
            break;
        case Again::InvitedAskMeFirst:
            master.push(R"({"inviteCast": "Room 9"})");
            // Handled once the line after it is.
            master.push(R"({"reportInfo": "N", "deviceName": "After", "rotation": 0})");
            ASSERT_TRUE(pumpUntil([&] { return session_->receiver()->mDevicename() == "After"; }));
            EXPECT_FALSE(session_->invitationTimerRunning());
            EXPECT_TRUE(master.linesWithKey("replyCastInvite").empty());
            break;
        case Again::GrantedAgain:
            ui_.creatWarnWindow({}, {}, QStringLiteral("cast_initiativeRequest"));
            master.push(R"({"replyCastRequest": 1})");
            ASSERT_TRUE(pumpUntil([&] { return ui_.noticeIdentifier.isEmpty(); }));
            break;
        }
        const int options = receiver.countOf(FakeMirrorReceiver::Kind::Options);
        EXPECT_TRUE(pumpUntil(
            [&] { return receiver.countOf(FakeMirrorReceiver::Kind::Options) >= options + 3; },
            10000));
        EXPECT_EQ(receiver.countOf(FakeMirrorReceiver::Kind::Teardown), 0);
        EXPECT_EQ(receiver.rtspConnectionsAccepted(), 1);
        EXPECT_EQ(parts->count("video start"), 1);
        EXPECT_EQ(parts->count("video stop"), 0);
        EXPECT_TRUE(session_->isCast());
        EXPECT_TRUE(showingCastView());
        EXPECT_EQ(ui_.castingViews, 1);
        session_.reset();
    }
}

// Reverse control asks the session, which shows the permission window with its texts (not their
// keys): the notice that the receiver's input cannot be injected, and the question whether it may
// be; the tip that it is not allowed.
TEST_F(CastLifecycleTest, ReverseControlShowsThePermissionWindowAndItsTip) {
    choose(0x100);
    scripted();
    connect();
    NotificationCenter::defaultCenter().post(kRemoteControlNeedsPermission);
    ASSERT_EQ(ui_.permission.size(), 3);
    EXPECT_TRUE(ui_.permission[0].startsWith(KLocalized("app_name") + " "))
        << ui_.permission[0].toStdString();
    EXPECT_EQ(ui_.permission[1], KLocalized("GetPermission_Text"));
    EXPECT_NE(ui_.permission[1], "GetPermission_Text");
    EXPECT_EQ(ui_.permission[2], "getPermission_remoteControlUnavailable");

    NotificationCenter::defaultCenter().post(kReverseControlAskConsent);
    ASSERT_EQ(ui_.permission.size(), 3);
    EXPECT_EQ(ui_.permission[0], KLocalized("GetPermission_Title_ReverseControlConsent"));
    EXPECT_EQ(ui_.permission[1], KLocalized("GetPermission_Text_ReverseControlConsent"));
    EXPECT_NE(ui_.permission[1], "GetPermission_Text_ReverseControlConsent");
    EXPECT_EQ(ui_.permission[2], "getPermission_remoteControl");

    NotificationCenter::defaultCenter().post(kReverseControlOffTip);
    ASSERT_FALSE(ui_.tips.isEmpty());
    EXPECT_EQ(ui_.tips.last(), KLocalized("ReverseControl_OffTip"));
    EXPECT_TRUE(ui_.tips.last().contains(KLocalized("KelvraMenuItem_AllowBackControl")));
}

// ---- The end of a connection releases what the connection opened ------------------------------------

namespace {

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

}  // namespace

// Twenty connections with a cast each, ended in turn by the receiver ("disconnectClient") and by
// Disconnect: at each end every connection it opened (control, master control, direct cast, RTSP)
// is closed, and after twenty the process holds as many descriptors as after the first.
TEST_F(CastLifecycleTest, EveryConnectionClosesAllItsSocketsAtItsEnd) {
    test::FakeMasterControl master;
    ASSERT_TRUE(master.start());
    test::FakeReceiverConfig controlConfig;
    controlConfig.udp = false;
    test::FakeReceiver control(controlConfig);
    ASSERT_TRUE(control.start());
    FakeMirrorReceiver cast;
    choose(0x100 | kMasterControlBit, master.port());
    test::changeConfig([&](RuntimeConfig& c) {
        c.control.mainControl = control.tcpPort();
        c.cast = cast.castPorts();
    });
    auto parts = std::make_shared<RecordingParts>();
    RTSPClientTiming timing;
    timing.connectTimeout = 2.0;
    timing.heartbeatIntervalMs = 40;
    options_.castClientFactory = [&](const DeviceRef& d) {
        return makeRTSPCastClient(d, parts, timing);
    };
    auto open = [&] {
        return std::vector<int>{control.openConnectionCount(), master.openConnectionCount(),
                                directCastFake_.openConnectionCount(),
                                cast.rtspConnectionsAccepted() - cast.rtspConnectionsEnded()};
    };

    int descriptorsAfterFirst = -1;
    for (int cycle = 1; cycle <= 20; ++cycle) {
        SCOPED_TRACE(cycle);
        // The probe's control connection, which discovery hands over with the connection.
        ASSERT_TRUE(KelvraGlobal::CreateSocket("127.0.0.1", control.tcpPort(), {}));
        KelvraGlobal::auth();
        KelvraGlobal::setIsConnecting(true);
        connect();
        ASSERT_TRUE(pumpUntil([&] {
            return int(master.linesWithKey("reportClientInfo").size()) == cycle &&
                   directCastFake_.openConnectionCount() == 1 && KelvraGlobal::getCastMode() == 1;
        }));
        clickCast();
        ASSERT_TRUE(pumpUntil([&] { return open() == std::vector<int>{1, 1, 1, 1}; }));
        if (cycle % 2)
            master.push(R"({"disconnectClient":"N"})");
        else
            session_->disconnectButtonClicked();
        ASSERT_TRUE(pumpUntil([&] { return handBack_.calls == cycle; }));
        KelvraGlobal::setSocketDelegate({});  // discovery's side of the hand-back
        ASSERT_TRUE(pumpUntil(
            [&] {
                return open() == std::vector<int>{0, 0, 0, 0};
            },
            10000))
            << "control, master control, direct cast, RTSP still open: "
            << testing::PrintToString(open());
        session_.reset();
        if (cycle == 1) {
            // What the first connection set up for good (queues, the ping queue...) stays.
            pumpFor(200);
            descriptorsAfterFirst = openDescriptors();
        }
    }
    EXPECT_TRUE(pumpUntil([&] { return openDescriptors() <= descriptorsAfterFirst; }, 10000))
        << openDescriptors() << " descriptors after 20 connections, " << descriptorsAfterFirst
        << " after the first";
    // The goodbye of the Disconnect ends reached the receiver before the close.
    EXPECT_EQ(master.linesWithKey("disconnect").size(), 10u);
}
