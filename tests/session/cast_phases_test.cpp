// The cast lifecycle on its own: the phases a cast goes through by its status codes, which receiver
// each cast goes to, and what it tells the rest of the session (a cast started, a cast ended),
// against a scripted cast and a recording stand-in for the views.
#include <gtest/gtest.h>

#include <vector>

#include "ConnectSucceedView/CastLifecycle.h"
#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "Global/KelvraGlobal.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "support/SilentSessionViews.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

class ScriptedCast : public CastClient {
public:
    explicit ScriptedCast(DeviceRef to) : receiver(std::move(to)) {}
    DeviceRef receiver;
    MonitorCallback callback;
    bool busy = true, paused = false;
    int stops = 0;
    void setMonitorCallback(MonitorCallback c) override { callback = std::move(c); }
    void startMrror() override {}
    void stopMirror() override {
        ++stops;
        busy = false;
    }
    bool isBusy() const override { return busy; }
    void setMirrorPause(bool p) override { paused = p; }
    bool getPauseMark() const override { return paused; }
    void sendScreenChange() override {}
    void report(CastEvent event) {
        const MonitorCallback c = callback;
        if (c) c(event);
    }
};

class ViewsStandIn : public test::SilentSessionViews {
public:
    enum class Content { Connected, Casting };
    Content content = Content::Connected;
    int64_t reconnecting = 0;  // the attempt shown, 0 when closed
    bool minimized = false;
    QStringList permission;
    QStringList tips;

    void showConnectedView() override { content = Content::Connected; }
    void showCastingView() override { content = Content::Casting; }
    void miniaturizeMainWindow() override { minimized = true; }
    void frontAndKeyMainWindow() override { minimized = false; }
    void creatReconnectingWindow(int64_t attempt, int64_t) override { reconnecting = attempt; }
    void closeReconnectingWindow() override { reconnecting = 0; }
    void showTip(const QString& text) override { tips << text; }
    void creatGetPermissionWindow(const QString& title, const QString& text,
                                  const QString& identifier) override {
        permission = {title, text, identifier};
    }
};

DeviceRef receiverNamed(const QString& name) {
    Device d;
    d.setMDevicename(name);
    d.setMHostIp(QStringLiteral("127.0.0.1"));
    return makeDevice(d);
}

class CastPhasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No sound server of the machine's is switched: the sound output stays as it is.
        qputenv("PULSE_SERVER", QByteArray("unix:") + (home_.path() + "/no-sound").toUtf8());
        KelvraGlobal::resetForTesting();
        casts_.clear();
        started_ = ended_ = 0;
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        KelvraGlobal::setIsConnecting(true);
        CastLifecycle::Options options;
        options.displaySleepBus = QStringLiteral("unix:path=") + home_.path() + "/no-bus";
        options.showMainWindowDelayMs = 10;
        options.castClientFactory = [this](const DeviceRef& device) {
            casts_.push_back(std::make_shared<ScriptedCast>(device));
            return casts_.back();
        };
        CastLifecycle::Hooks hooks;
        hooks.castStarted = [this] { ++started_; };
        hooks.castEnded = [this] { ++ended_; };
        cast_ = std::make_unique<CastLifecycle>(ui_, options, hooks);
        cast_->setReceiver(receiverNamed(QStringLiteral("Room 4")));
        cast_->connectSucceed_initValue();
    }
    void TearDown() override {
        cast_.reset();
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }
    ScriptedCast& current() { return *casts_.back(); }

    test::ScopedHome home_;
    ViewsStandIn ui_;
    std::vector<std::shared_ptr<ScriptedCast>> casts_;
    std::unique_ptr<CastLifecycle> cast_;
    int started_ = 0, ended_ = 0;
};

}  // namespace

// Each start goes to the receiver the session gave, including the start of a re-establishment
// after the receiver reported another name; each start (a re-established one too) says so.
TEST_F(CastPhasesTest, EveryCastGoesToTheReceiverItWasGiven) {
    cast_->startCastOperator(1);
    ASSERT_EQ(casts_.size(), 1u);
    EXPECT_EQ(current().receiver->mDevicename(), "Room 4");
    EXPECT_EQ(cast_->castPhase(), CastPhase::Casting);
    EXPECT_TRUE(KelvraGlobal::getIsCasting());
    EXPECT_EQ(ui_.content, ViewsStandIn::Content::Casting);
    EXPECT_EQ(started_, 1);

    cast_->setReceiver(receiverNamed(QStringLiteral("Room 4 (renamed)")));
    current().report(CastEvent::HeartbeatTimedOut);
    ASSERT_EQ(casts_.size(), 2u);
    EXPECT_EQ(current().receiver->mDevicename(), "Room 4 (renamed)");
    EXPECT_EQ(casts_.front()->stops, 1);
    EXPECT_EQ(started_, 2);
    EXPECT_EQ(ended_, 0);  // a re-establishment is no end
}

// The phases by status code: breaks count up to five attempts, the sixth gives up; a re-established
// cast counts as alive only on its first heartbeat reply.
TEST_F(CastPhasesTest, ReestablishmentAttemptsAndTheirEnds) {
    cast_->startCastOperator(1);
    current().report(CastEvent::Connected);
    EXPECT_TRUE(ui_.minimized);
    for (int attempt = 1; attempt <= CastLifecycle::kRecastAttempts; ++attempt) {
        current().report(attempt % 2 ? CastEvent::HeartbeatTimedOut : CastEvent::ConnectTimedOut);
        EXPECT_EQ(cast_->castPhase(), CastPhase::Reestablishing) << attempt;
        EXPECT_EQ(cast_->recastAttempt(), attempt);
        EXPECT_EQ(ui_.reconnecting, attempt);
        EXPECT_TRUE(KelvraGlobal::getIsRecasting());
        EXPECT_FALSE(ui_.minimized);  // the window stays shown while attempts run
        // Connected alone does not end a re-establishment.
        current().report(CastEvent::Connected);
        EXPECT_EQ(cast_->castPhase(), CastPhase::Reestablishing);
    }
    // The sixth break gives up: the connected view, no cast, and no "cast ended" (no invitation's
    // cast is given up by a re-establishment).
    current().report(CastEvent::HeartbeatTimedOut);
    EXPECT_EQ(cast_->castPhase(), CastPhase::Idle);
    EXPECT_EQ(cast_->recastAttempt(), 0);
    EXPECT_EQ(ui_.reconnecting, 0);
    EXPECT_FALSE(KelvraGlobal::getIsRecasting());
    EXPECT_FALSE(KelvraGlobal::getIsCasting());
    EXPECT_EQ(ui_.content, ViewsStandIn::Content::Connected);
    EXPECT_EQ(ended_, 0);

    // A later cast breaks and comes back: attempt 1, ended by the first heartbeat reply.
    cast_->startCastOperator(1);
    current().report(CastEvent::HeartbeatTimedOut);
    EXPECT_EQ(cast_->recastAttempt(), 1);
    current().report(CastEvent::FirstHeartbeatReply);
    EXPECT_EQ(cast_->castPhase(), CastPhase::Casting);
    EXPECT_EQ(ui_.reconnecting, 0);
    EXPECT_TRUE(ui_.minimized);
}

// The ways a cast ends that end an invitation's cast too, and the one late code that changes
// nothing.
TEST_F(CastPhasesTest, EndsThatTellTheSession) {
    struct Case {
        const char* name;
        std::function<void(CastLifecycle&, ScriptedCast&)> end;
        int ended;
    };
    const Case cases[] = {
        {"toggle", [](CastLifecycle& c, ScriptedCast&) { c.startCastOperator(1); }, 1},
        {"user stop", [](CastLifecycle& c, ScriptedCast&) { c.stopCast(); }, 1},
        {"lost link", [](CastLifecycle&, ScriptedCast& s) { s.report(CastEvent::ConnectionLost); },
         1},
        {"unreadable screen",
         [](CastLifecycle&, ScriptedCast& s) { s.report(CastEvent::ScreenUnreadable); }, 1},
        {"encoder failed",
         [](CastLifecycle&, ScriptedCast& s) { s.report(CastEvent::EncoderFailed); }, 1},
        {"receiver closed",
         [](CastLifecycle&, ScriptedCast& s) { s.report(CastEvent::ReceiverClosed); }, 0},
        {"end of the connection",
         [](CastLifecycle& c, ScriptedCast&) {
             c.connectionEnded();
             c.stopWithConnection();
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ui_.tips.clear();
        cast_->startCastOperator(1);
        c.end(*cast_, current());
        EXPECT_EQ(ended_, c.ended);
        if (c.ended || std::string(c.name) == "end of the connection") {
            EXPECT_EQ(cast_->castPhase(), CastPhase::Idle);
            EXPECT_FALSE(KelvraGlobal::getIsCasting());
            EXPECT_EQ(current().stops, 1);
        } else {
            EXPECT_EQ(cast_->castPhase(), CastPhase::Casting);
        }
        // A cast the encoder ended says so; none of the others has a tip to show.
        EXPECT_EQ(ui_.tips, std::string(c.name) == "encoder failed"
                                ? QStringList{KLocalized("CastEndedEncoderFailed")}
                                : QStringList{})
            << ui_.tips.join('|').toStdString();
        TearDown();
    }
}

// A lost link after the connection has ended changes nothing.
TEST_F(CastPhasesTest, ALostLinkAfterTheEndChangesNothing) {
    cast_->startCastOperator(1);
    KelvraGlobal::setIsConnecting(false);
    current().report(CastEvent::ConnectionLost);
    EXPECT_EQ(cast_->castPhase(), CastPhase::Casting);
    EXPECT_EQ(ended_, 0);
}

// Pause goes to the cast that runs; without a cast nothing is paused.
TEST_F(CastPhasesTest, PauseAndResume) {
    cast_->pauseResumeCast();  // no cast: nothing
    cast_->startCastOperator(1);
    cast_->pauseResumeCast();
    EXPECT_TRUE(current().paused);
    cast_->pauseResumeCast();
    EXPECT_FALSE(current().paused);
}
