// The master-control channel against a fake receiver on 127.0.0.1: the start of the message flow,
// the heartbeat, re-establishment after missed answers and the end of the connection after the
// fourth failed one, and what the reader does with each received line.
#include <algorithm>
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <mutex>

#include "Global/RuntimeConfig.h"
#include "ConnectSucceedView/MasterControlChannel.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Settings.h"
#include "support/FakeMasterControl.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::FakeMasterControl;
using test::pumpFor;
using test::pumpUntil;

namespace {

// Records what the channel hands to its controller.
class RecordingDelegate : public MasterControlChannelDelegate {
public:
    std::vector<QString> events;
    int64_t lastSupportMirror = -1;
    QString lastName;
    void masterControl_heartbeatReplied(int64_t multiScreen, CastState castState) override {
        events.push_back(QString("heartbeat %1 %2").arg(multiScreen).arg(int64_t(castState)));
    }
    void masterControl_waitingRoomLeft() override { events.push_back("waitingRoomLeft"); }
    void masterControl_previewForbidden() override { events.push_back("previewForbidden"); }
    void masterControl_clientInfo(const QString& name, int64_t support) override {
        lastName = name;
        lastSupportMirror = support;
        events.push_back("clientInfo");
    }
    void masterControl_disconnectClient() override { events.push_back("disconnectClient"); }
    void masterControl_castRequestAnswered(CastRequestAnswer v) override {
        events.push_back(QString("castRequest %1").arg(int64_t(v)));
    }
    void masterControl_inviteCast(const QString& text) override {
        events.push_back("invite " + text);
    }
    void masterControl_cancelCastInvite() override { events.push_back("cancelInvite"); }
    void masterControl_reportInfo(const QString& name, int64_t rotation) override {
        lastName = name;
        events.push_back(QString("reportInfo %1").arg(rotation));
    }
    void masterControl_requestShareFile(const QString& url, const QString&,
                                        const QString& name) override {
        events.push_back("shareFile " + url + " " + name);
    }
    void masterControl_reestablished() override { events.push_back("reestablished"); }
    void masterControl_giveUp() override { events.push_back("giveUp"); }

    int count(const QString& e) const { return int(std::count(events.begin(), events.end(), e)); }
    bool has(const QString& e) const { return count(e) > 0; }
};

// A heartbeat for tests that are not about its timing: five missed answers (a re-establishment)
// take a second, more than a busy machine holds an answer back.
constexpr int kSteadyIntervalMs = 200;

class MasterControlChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        ASSERT_TRUE(fake_.start());
        ControlPorts ports;
        ports.masterControl = fake_.port();
        test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
    }
    void TearDown() override {
        if (channel_) {
            channel_->setDelegate(nullptr);
            channel_->MasterConStopTimer();
        }
        channel_.reset();
        fake_.stop();
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }
    void startChannel(int intervalMs) {
        MasterControlChannel::Timing timing;
        timing.heartbeatIntervalMs = intervalMs;
        channel_ = MasterControlChannel::create("127.0.0.1", timing);
        channel_->setDelegate(&delegate_);
        channel_->start();
    }
    std::vector<int64_t> heartbeats(int connection = -1) const {
        std::vector<int64_t> out;
        for (const auto& l : fake_.linesWithKey("heartbeat"))
            if (connection < 0 || l.connection == connection)
                out.push_back(l.json().value("heartbeat").toInteger());
        return out;
    }

    test::ScopedHome home_;
    FakeMasterControl fake_;
    RecordingDelegate delegate_;
    std::shared_ptr<MasterControlChannel> channel_;
};

}  // namespace

TEST_F(MasterControlChannelTest,
       StartSendsHeartbeatZeroThenTheClientReportThenOneHeartbeatASecond) {
    Settings::standard().setString("Meeting Mac", defaults_key::MacClientName);
    QElapsedTimer clock;
    clock.start();
    startChannel(1000);
    ASSERT_TRUE(pumpUntil([&] { return heartbeats().size() >= 3; }, 5000));
    const qint64 elapsed = clock.elapsed();
    const auto lines = fake_.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].json(), (QJsonObject{{"heartbeat", 0}}));
    const QJsonObject report = lines[1].json();
    EXPECT_EQ(report.value("reportClientInfo"), QJsonValue("N"));
    EXPECT_EQ(report.value("clientName"), QJsonValue("Meeting Mac"));
    EXPECT_EQ(report.value("clientType"), QJsonValue(5));
    EXPECT_EQ(report.value("isTouchable"), QJsonValue(0));
    EXPECT_EQ(report.value("versionName"), QJsonValue(KELVRA_VERSION));
    EXPECT_TRUE(report.value("versionCode").isDouble());
    EXPECT_EQ(heartbeats(), (std::vector<int64_t>{0, 1, 2}));
    // Two ticks of about a second each.
    EXPECT_GE(elapsed, 1700);
    EXPECT_LE(elapsed, 3500);
    // The receiver's answers clear the miss count and reach the shared state (the answer to the
    // last heartbeat may still be on its way).
    EXPECT_TRUE(pumpUntil(
        [&] { return channel_->masterConTimeout() == 0 && delegate_.has("clientInfo"); }, 3000));
    EXPECT_EQ(KelvraGlobal::getCastMode(), 1);
    EXPECT_EQ(KelvraGlobal::getMirrorMode(), 1);
    EXPECT_EQ(KelvraGlobal::getCastState(), 1);
    EXPECT_TRUE(delegate_.has("clientInfo"));
    EXPECT_EQ(delegate_.lastName, "Fake Receiver");
    EXPECT_EQ(delegate_.lastSupportMirror, 1);  // no "supportMirror" key: preview offered
}

TEST_F(MasterControlChannelTest, FiveMissedAnswersReestablishOnANewSocketAndTheOldOneCloses) {
    fake_.setSilent(true);
    startChannel(40);
    ASSERT_TRUE(pumpUntil([&] { return fake_.connectionCount() >= 2; }, 5000));
    // The first connection saw 0 then the ticks 1..5; the fifth tick's heartbeat went on the new socket.
    auto restarted = [&] {
        const auto h = heartbeats(1);
        return std::find(h.begin(), h.end(), 0) != h.end();
    };
    ASSERT_TRUE(pumpUntil(restarted, 5000));
    EXPECT_EQ(heartbeats(0), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    // The new connection: the fifth tick's heartbeat, then the restarted flow (0, report, 1, ...).
    // On a slow machine a tick may still go out while the new socket connects (6, 7, ...): the
    // counter only goes on until the flow restarts at 0.
    const auto second = heartbeats(1);
    EXPECT_EQ(second[0], 5);
    const auto zero = std::find(second.begin(), second.end(), 0);
    for (auto it = second.begin() + 1; it != zero; ++it) EXPECT_EQ(*it, *(it - 1) + 1);
    // The report follows the restart of the flow: it may still be on its way.
    EXPECT_TRUE(pumpUntil([&] {
        for (const auto& l : fake_.linesWithKey("reportClientInfo"))
            if (l.connection == 1) return true;
        return false;
    }));
    EXPECT_TRUE(pumpUntil([&] { return delegate_.has("reestablished"); }, 10000));
    EXPECT_FALSE(channel_->isMasterConSocketReconnect());
    EXPECT_EQ(channel_->masterConSocketReconnectCount(), 0);
    // Replaced sockets are closed: at most the newest connection stays open.
    EXPECT_TRUE(pumpUntil([&] { return fake_.openConnectionCount() == 1; }, 10000))
        << fake_.openConnectionCount();
}

TEST_F(MasterControlChannelTest, TheFourthFailedReestablishmentEndsTheConnection) {
    fake_.setSilent(true);
    startChannel(20);
    ASSERT_TRUE(
        pumpUntil([&] { return fake_.connectionCount() >= 1 && heartbeats().size() >= 1; }));
    fake_.setAccepting(false);
    fake_.closeConnections();
    ASSERT_TRUE(pumpUntil([&] { return delegate_.has("giveUp"); }, 5000));
    EXPECT_EQ(delegate_.count("giveUp"), 1);
    EXPECT_FALSE(delegate_.has("reestablished"));
    EXPECT_EQ(channel_->masterConSocketReconnectCount(), 0);
    EXPECT_FALSE(channel_->isMasterConSocketReconnect());
}

TEST_F(MasterControlChannelTest, WhileACastIsReestablishedTheConnectionIsNotEnded) {
    fake_.setSilent(true);
    KelvraGlobal::setIsRecasting(true);
    startChannel(10);
    fake_.setAccepting(false);
    fake_.closeConnections();
    // Eight re-establishments: twice the limit.
    pumpFor(10 * 5 * 8 + 300);
    EXPECT_FALSE(delegate_.has("giveUp"));
    EXPECT_EQ(channel_->masterConSocketReconnectCount(), 1);
}

TEST_F(MasterControlChannelTest, ReaderHandlesEachLineOnceInOrder) {
    startChannel(kSteadyIntervalMs);
    ASSERT_TRUE(pumpUntil([&] { return delegate_.has("clientInfo"); }));
    delegate_.events.clear();
    // Three lines and an empty one in one write. (Joining an object split across reads depends on
    // the time between the reads; it is tested with the line buffer itself.)
    fake_.pushRaw(
        "{\"inviteCast\":\"Teacher\"}\n\n{\"cancelCastInvite\":\"N\"}\n{\"replyCastRequest\":0}\n");
    ASSERT_TRUE(pumpUntil([&] { return delegate_.has("castRequest 0"); }));
    std::vector<QString> mine;
    for (const QString& e : delegate_.events)
        if (!e.startsWith("heartbeat")) mine.push_back(e);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_TRUE(mine[0].startsWith("invite ") && mine[0].contains("Teacher"))
        << mine[0].toStdString();
    EXPECT_EQ(mine[1], "cancelInvite");
    EXPECT_EQ(mine[2], "castRequest 0");

    // Two messages without line feeds in one write are two messages, each read in full.
    delegate_.events.clear();
    fake_.pushRaw(R"({"cancelCastInvite":"N"}{"replyCastRequest":1})");
    ASSERT_TRUE(pumpUntil([&] { return delegate_.has("castRequest 1"); }));
    EXPECT_TRUE(delegate_.has("cancelInvite"));
}

TEST_F(MasterControlChannelTest, AKeyNameInAValueDoesNotEndTheConnection) {
    test::FakeMasterControlConfig c;
    c.deviceName = "disconnectClient";
    c.supportMirror = 0;
    fake_.setConfig(c);
    startChannel(kSteadyIntervalMs);
    ASSERT_TRUE(pumpUntil([&] { return delegate_.has("clientInfo"); }));
    fake_.push(
        R"({"requestShareFile":"http://127.0.0.1/disconnectClient","mime":"text/plain","name":"disconnectClient"})");
    ASSERT_TRUE(pumpUntil([&] { return delegate_.count("heartbeat 0 1") >= 3; }));
    EXPECT_FALSE(delegate_.has("disconnectClient"));
    EXPECT_EQ(delegate_.lastName, "disconnectClient");
    EXPECT_EQ(delegate_.lastSupportMirror, 0);
    EXPECT_TRUE(delegate_.has("shareFile http://127.0.0.1/disconnectClient disconnectClient"));
    // The real message does end it.
    fake_.push(R"({"disconnectClient":"N"})");
    EXPECT_TRUE(pumpUntil([&] { return delegate_.has("disconnectClient"); }));
}

TEST_F(MasterControlChannelTest, ReportInfoIsAnsweredAndTheReceiversValuesAreStored) {
    test::FakeMasterControlConfig c;
    c.castMode = 4;
    c.multiScreen = 1;
    c.mirrorMode = 2;
    c.castState = 2;
    c.platform = "windows";
    c.rotation = 180;
    fake_.setConfig(c);
    startChannel(kSteadyIntervalMs);
    ASSERT_TRUE(
        pumpUntil([&] { return delegate_.has("heartbeat 1 2") && delegate_.has("clientInfo"); }));
    EXPECT_EQ(KelvraGlobal::getCastMode(), 4);
    EXPECT_EQ(KelvraGlobal::getMultiScreen(), 1);
    EXPECT_EQ(KelvraGlobal::getMirrorMode(), 2);
    EXPECT_EQ(KelvraGlobal::getCastState(), 2);
    EXPECT_EQ(KelvraGlobal::getServerPlatform(), "windows");
    EXPECT_EQ(KelvraGlobal::getServerRotation(), 180);

    fake_.push(R"({"reportInfo":"N","deviceName":"Renamed","rotation":90})");
    ASSERT_TRUE(pumpUntil([&] { return !fake_.linesWithKey("replyInfo").empty(); }));
    EXPECT_TRUE(pumpUntil([&] { return delegate_.has("reportInfo 90"); }));
    EXPECT_EQ(KelvraGlobal::getServerRotation(), 90);

    // Waiting in the room while the receiver's cast mode leaves 4: "exitWait" and the flag cleared.
    KelvraGlobal::setIsWaitingRoomState(true);
    c.castMode = 1;
    fake_.setConfig(c);
    ASSERT_TRUE(pumpUntil([&] { return !fake_.linesWithKey("exitWait").empty(); }));
    EXPECT_TRUE(pumpUntil([&] { return delegate_.has("waitingRoomLeft"); }));
    EXPECT_FALSE(KelvraGlobal::getIsWaitingRoomState());
    // "replyExitFullscreen" changes nothing: up to the next line's event, there are heartbeats only
    // (lines are handled in order).
    const size_t before = delegate_.events.size();
    fake_.push(R"({"replyExitFullscreen":"N"})");
    fake_.push(R"({"cancelCastInvite":"N"})");
    ASSERT_TRUE(pumpUntil([&] { return delegate_.has("cancelInvite"); }));
    for (size_t i = before; i < delegate_.events.size() && delegate_.events[i] != "cancelInvite";
         ++i)
        EXPECT_TRUE(delegate_.events[i].startsWith("heartbeat"))
            << delegate_.events[i].toStdString();
}

TEST_F(MasterControlChannelTest, MirrorModeTwoWhileAnnotatingTellsThePreviewWindows) {
    int onlyView = 0;
    auto token = NotificationCenter::defaultCenter().observe(
        "mirrorModeBecomeOnlyView", [&](const Notification&) { ++onlyView; });
    std::shared_ptr<AsyncSocket> none;
    KelvraGlobal::startOrStopAnnotation(1, none);  // stores the annotating flag
    test::FakeMasterControlConfig c;
    c.mirrorMode = 2;
    fake_.setConfig(c);
    startChannel(kSteadyIntervalMs);
    EXPECT_TRUE(pumpUntil([&] { return onlyView > 0; }));
}
