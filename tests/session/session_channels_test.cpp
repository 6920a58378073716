// The channels of a connection on their own: which channels open for which receiver, that what
// they hear reaches the delegates given, and that the end stops them. Against a fake master-control
// peer and a fake direct-cast receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include "ConnectSucceedView/SessionChannels.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "Platform/Settings.h"
#include "support/FakeDirectCastReceiver.h"
#include "support/FakeMasterControl.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

// Both delegates: records what reaches the session.
class SessionStandIn : public MasterControlChannelDelegate, public DirectCastHeartbeatDelegate {
public:
    QString clientInfoName;
    // Starts at -1 because supportMirrorType() gives 0 when there is no master-control channel; a
    // report of 0 can thus be told from no report at all.
    int64_t clientInfoMirror = -1;
    void masterControl_heartbeatReplied(int64_t, CastState) override {}
    void masterControl_waitingRoomLeft() override {}
    void masterControl_previewForbidden() override {}
    void masterControl_clientInfo(const QString& name, int64_t supportMirrorType) override {
        clientInfoName = name;
        clientInfoMirror = supportMirrorType;
    }
    void masterControl_disconnectClient() override {}
    void masterControl_castRequestAnswered(CastRequestAnswer) override {}
    void masterControl_inviteCast(const QString&) override {}
    void masterControl_cancelCastInvite() override {}
    void masterControl_reportInfo(const QString&, int64_t) override {}
    void masterControl_requestShareFile(const QString&, const QString&, const QString&) override {}
    void masterControl_reestablished() override {}
    void masterControl_giveUp() override {}
    void directCastStartCast() override {}
    void directCastStopCast() override {}
    void directCastOtherInput(const QByteArray&, long) override {}
};

class SessionChannelsTest : public ::testing::Test {
protected:
    // The order matters: the settings move to a file under the test's own home, the fake master
    // control starts before its port is read, and the channels are made last, with the ports
    // already in the config.
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        ASSERT_TRUE(master_.start());
        test::changeConfig([&](RuntimeConfig& c) {
            c.control.masterControl = master_.port();
            c.control.directCast = direct_.port();
            c.control.mainControl = direct_.port();  // never a real port
        });
        Device d;
        d.setMDevicename(QStringLiteral("Room 4"));
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        receiver_ = makeDevice(d);
        // 50 ms between heartbeats keeps the time spent pumping for them short.
        MasterControlTiming timing;
        timing.heartbeatIntervalMs = 50;
        channels_ = std::make_unique<SessionChannels>(timing);
    }
    // The channels go first, while the delegates and the fake peers still exist. Config, globals
    // and settings then return to their defaults, so the next test does not inherit these ports or
    // this settings file.
    void TearDown() override {
        channels_.reset();
        master_.stop();
        setRuntimeConfig({});
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }
    // One object serves as both delegates and is passed even for a channel that is not asked for,
    // so a channel that stays null does so because of its flag and not for want of a delegate.
    void open(bool masterControl, bool directCast) {
        channels_->open(receiver_, masterControl, &session_, directCast, &session_,
                        [](const QString&) {});
    }

    // Members are destroyed from last to first: channels_ goes before session_, whose address it
    // was given, and before the fakes, and home_ outlives them all.
    test::ScopedHome home_;
    test::FakeMasterControl master_;
    test::FakeDirectCastReceiver direct_;
    SessionStandIn session_;
    DeviceRef receiver_;
    std::unique_ptr<SessionChannels> channels_;
};

}  // namespace

TEST_F(SessionChannelsTest, MasterControlOpensOnlyWhenAsked) {
    open(true, false);
    ASSERT_NE(channels_->masterControlChannel(), nullptr);
    EXPECT_EQ(channels_->directCastHeartbeat(), nullptr);
    // The receiver hears heartbeat 0 and the client report; its answer reaches the delegate.
    ASSERT_TRUE(pumpUntil([&] { return !master_.linesWithKey("reportClientInfo").empty(); }));
    // Heartbeat 0 goes out before the client report, so once the report has been seen at least one
    // heartbeat is recorded. Later ones may have followed at 50 ms, hence front().
    const auto heartbeats = master_.linesWithKey("heartbeat");
    ASSERT_FALSE(heartbeats.empty());
    EXPECT_EQ(heartbeats.front().json().value("heartbeat").toInteger(), 0);
    // A filled name means the client info has arrived. The mirror type is stored in the same
    // callback, so both values can be compared as soon as the pump returns.
    ASSERT_TRUE(pumpUntil([&] { return !session_.clientInfoName.isEmpty(); }));
    EXPECT_EQ(session_.clientInfoName, master_.config().deviceName);
    EXPECT_EQ(channels_->supportMirrorType(), session_.clientInfoMirror);
}

TEST_F(SessionChannelsTest, TheDirectCastHeartbeatOpensOnlyWhenAskedAndStopsAtTheEnd) {
    open(false, true);
    EXPECT_EQ(channels_->masterControlChannel(), nullptr);
    EXPECT_EQ(channels_->supportMirrorType(), 0);
    ASSERT_NE(channels_->directCastHeartbeat(), nullptr);
    ASSERT_TRUE(direct_.waitForRequests(1));
    // The space after the address pins the end of the URL: the request names the host alone, with
    // no port or path.
    EXPECT_TRUE(direct_.requests().front().text.startsWith("OPTIONS rtsp://127.0.0.1 "));
    channels_->stopHeartbeatAndPing();
    // Stopping must leave the heartbeat object in place, since it is still asked here whether it
    // runs.
    EXPECT_FALSE(channels_->directCastHeartbeat()->isRunning());
    channels_->close();
}

TEST_F(SessionChannelsTest, NoReceiverOpensNothing) {
    // Both channels are asked for, so the null receiver alone keeps them shut.
    channels_->open(nullptr, true, &session_, true, &session_, [](const QString&) {});
    EXPECT_EQ(channels_->masterControlChannel(), nullptr);
    EXPECT_EQ(channels_->directCastHeartbeat(), nullptr);
    channels_->pingTV();  // nothing to ping
    channels_->close();
}
