// The direct-cast heartbeat against a fake receiver on 127.0.0.1: the request bytes, the counter
// across socket replacements and connections, the new connection after 7 silent ticks, the first
// reply of a socket read apart, and the receiver's start and stop commands. The tick period is
// shortened; the logic counts ticks, not seconds.
#include <gtest/gtest.h>

#include <mutex>

#include "Global/RuntimeConfig.h"
#include "ConnectSucceedView/DirectCastHeartbeat.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Settings.h"
#include "support/FakeDirectCastReceiver.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::FakeDirectCastReceiver;
using test::pumpFor;
using test::pumpUntil;

namespace {

// Ticks for tests that count ticks (a silent receiver) and, where a reply that comes late on a busy
// machine must not count as missed (seven misses bring a new connection), a slower one.
constexpr double kTick = 0.04;
constexpr double kSteadyTick = 0.15;

// Stands in for the connected session: counts the starts and stops it is asked for and keeps the
// casting flag as the real one does; keeps the reads handed to it as master-control input.
class SessionRecorder : public DirectCastHeartbeatDelegate {
public:
    void directCastStartCast() override {
        ++starts;
        KelvraGlobal::setIsCasting(true);
    }
    void directCastStopCast() override {
        ++stops;
        KelvraGlobal::setIsCasting(false);
    }
    void directCastStartWithdrawn() override { ++withdrawals; }
    void directCastOtherInput(const QByteArray& data, long tag) override {
        std::lock_guard<std::mutex> lock(mutex_);
        other_.emplace_back(data, tag);
    }
    std::vector<std::pair<QByteArray, long>> other() {
        std::lock_guard<std::mutex> lock(mutex_);
        return other_;
    }
    int starts = 0;  // main thread
    int stops = 0;
    int withdrawals = 0;  // 769 while no cast runs

private:
    std::mutex mutex_;
    std::vector<std::pair<QByteArray, long>> other_;
};

QByteArray expectedRequest(int64_t cseq, const char* name, int status) {
    return "OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: " + QByteArray::number(cseq) +
           "\r\nName: " + name + "\r\nStatus: " + QByteArray::number(status) +
           "\r\nSystem: 1\r\nContent-Length: 0\r\n\r\n";
}

class DirectCastHeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::reopenStandard();  // under the scoped home
        KelvraGlobal::resetForTesting();
        Settings::standard().setString(QStringLiteral("Kelvra Test"), defaults_key::MacClientName);
        ControlPorts ports;
        ports.directCast = receiver_.port();
        test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
    }
    void TearDown() override {
        if (heartbeat_) heartbeat_->stop();
        heartbeat_.reset();
        KelvraGlobal::resetForTesting();
        pumpFor(20);
        Settings::reopenStandard();
    }
    void start(double tick = kTick) {
        heartbeat_ = DirectCastHeartbeat::create(QStringLiteral("127.0.0.1"), &session_, tick);
        heartbeat_->start();
    }

    test::ScopedHome home_;
    FakeDirectCastReceiver receiver_;
    SessionRecorder session_;
    std::shared_ptr<DirectCastHeartbeat> heartbeat_;
};

}  // namespace

TEST_F(DirectCastHeartbeatTest, RequestsCarryTheCounterTheNameAndTheCastState) {
    start(kSteadyTick);
    ASSERT_TRUE(receiver_.waitForRequests(3));
    std::vector<FakeDirectCastReceiver::Request> r = receiver_.requests();
    const int64_t first = r[0].cseq;
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(r[i].text, expectedRequest(first + int64_t(i), "Kelvra Test", 0));

    // Requests already on their way still say 0; every one built from now on says 1.
    KelvraGlobal::setIsCasting(true);
    auto firstCasting = [&]() -> size_t {
        const auto all = receiver_.requests();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].text.contains("Status: 1")) return i;
        return all.size() + 1;
    };
    ASSERT_TRUE(pumpUntil([&] { return firstCasting() + 1 < receiver_.requests().size(); }));
    r = receiver_.requests();
    for (size_t i = firstCasting(); i < r.size(); ++i)
        EXPECT_EQ(r[i].text, expectedRequest(first + int64_t(i), "Kelvra Test", 1));

    // The next connection's heartbeat goes on counting from where this one stopped.
    // (A request sent just before the stop is read at the latest with the new connection's first.)
    heartbeat_->stop();
    KelvraGlobal::setIsCasting(false);
    start(kSteadyTick);
    ASSERT_TRUE(pumpUntil([&] { return !receiver_.requestsOn(1).empty(); }));
    const int64_t last = receiver_.requestsOn(0).back().cseq;
    EXPECT_EQ(receiver_.requestsOn(1).front().text, expectedRequest(last + 1, "Kelvra Test", 0));
    EXPECT_EQ(receiver_.connectionCount(), 2);
}

TEST(DirectCastRequest, LineBreaksInTheNameNeverReachTheWire) {
    struct Case {
        QString name;
        const char* sent;
    };
    for (const Case& c :
         {Case{QStringLiteral("Room\r\nCSeq: 9"), "RoomCSeq: 9"}, Case{QStringLiteral("\n"), ""},
          Case{QStringLiteral("Büro 3"), "Büro 3"}, Case{QString(), ""}}) {
        const QByteArray text =
            DirectCastHeartbeat::request(QStringLiteral("127.0.0.1"), 5, c.name, 0).toUtf8();
        EXPECT_EQ(text, expectedRequest(5, c.sent, 0)) << c.sent;
    }
}

// A receiver that never answers gets a new connection on the 7th tick, which carries that tick's
// request; the miss count then starts again, so the next connection comes 7 ticks later.
TEST_F(DirectCastHeartbeatTest, SevenSilentTicksBringANewConnection) {
    receiver_.setSilent(true);
    start();
    ASSERT_TRUE(pumpUntil([&] { return receiver_.requestsOn(2).size() >= 1; }));
    ASSERT_TRUE(pumpUntil([&] { return receiver_.connectionsEnded() >= 2; }));
    const std::vector<FakeDirectCastReceiver::Request> first = receiver_.requestsOn(0);
    const std::vector<FakeDirectCastReceiver::Request> second = receiver_.requestsOn(1);
    ASSERT_EQ(first.size(), 6u);
    ASSERT_EQ(second.size(), 7u);
    int64_t cseq = first[0].cseq;
    for (const auto& r : receiver_.requests()) EXPECT_EQ(r.cseq, cseq++);
}

// The first read of every socket has its own tag: the first reply goes to the session as
// master-control input, neither clears the miss count nor carries a command.
TEST_F(DirectCastHeartbeatTest, TheFirstReplyOfASocketIsReadApart) {
    receiver_.setAnswerFirstOnly(true);
    receiver_.queueCommand(DirectCastHeartbeat::kStartCommand, /*evenInFirstReply=*/true);
    start();
    ASSERT_TRUE(pumpUntil([&] { return receiver_.connectionCount() >= 2; }));
    // The first socket closed before the second was opened: once the close is read, so is every
    // request on it.
    ASSERT_TRUE(pumpUntil([&] { return receiver_.connectionsEnded() >= 1; }));
    ASSERT_TRUE(pumpUntil([&] { return !session_.other().empty(); }));
    EXPECT_EQ(receiver_.requestsOn(0).size(), 6u);
    EXPECT_EQ(session_.starts, 0);
    // It comes line by line.
    ASSERT_TRUE(pumpUntil([&] { return session_.other().size() >= 4; }));
    const auto other = session_.other();
    EXPECT_EQ(other[0], std::make_pair(QByteArray("RTSP/1.0 200 OK"), 111L));
    EXPECT_EQ(other[3], std::make_pair(QByteArray("{\"command\":768}"), 111L));
}

// A first reply without a line end is handed over as it stands and not kept: the next
// connection's first reply does not join it.
TEST_F(DirectCastHeartbeatTest, AFirstReplyWithoutALineEndIsNotKeptForTheNextConnection) {
    const QByteArray unended(4000, 'x');
    receiver_.setFirstReply(unended);
    receiver_.setAnswerFirstOnly(true);
    start();
    ASSERT_TRUE(pumpUntil([&] { return session_.other().size() >= 3; }, 15000));
    for (const auto& [line, tag] : session_.other()) {
        EXPECT_EQ(line, unended);
        EXPECT_EQ(tag, 111);
    }
}

// Replies keep the connection; commands in them start and stop the cast without a click, and
// only when that changes something; a stop while none runs withdraws the start.
TEST_F(DirectCastHeartbeatTest, TheReceiverStartsAndStopsTheCast) {
    start(kSteadyTick);
    auto commandTaken = [&](int64_t command) {
        receiver_.queueCommand(command);
        return pumpUntil([&] { return !receiver_.hasQueuedCommand(); });
    };
    ASSERT_TRUE(commandTaken(DirectCastHeartbeat::kStopCommand));  // idle: nothing to stop
    ASSERT_TRUE(pumpUntil([&] { return session_.withdrawals == 1; }));
    ASSERT_TRUE(commandTaken(DirectCastHeartbeat::kStartCommand));
    ASSERT_TRUE(pumpUntil([&] { return session_.starts == 1; }));
    EXPECT_EQ(session_.stops, 0);
    ASSERT_TRUE(pumpUntil([&] { return receiver_.requests().back().text.contains("Status: 1"); }));

    ASSERT_TRUE(commandTaken(DirectCastHeartbeat::kStartCommand));  // casting: nothing to start
    ASSERT_TRUE(commandTaken(DirectCastHeartbeat::kStopCommand));
    ASSERT_TRUE(pumpUntil([&] { return session_.stops == 1; }));
    EXPECT_EQ(session_.starts, 1);
    ASSERT_TRUE(commandTaken(DirectCastHeartbeat::kStopCommand));  // idle again
    ASSERT_TRUE(commandTaken(770));
    ASSERT_TRUE(commandTaken(DirectCastHeartbeat::kStartCommand));
    ASSERT_TRUE(pumpUntil([&] { return session_.starts == 2; }));
    EXPECT_EQ(session_.stops, 1);
    EXPECT_EQ(session_.withdrawals, 2);
    EXPECT_EQ(receiver_.connectionCount(), 1);
}

TEST_F(DirectCastHeartbeatTest, NoCommandIsCarriedOutAfterStop) {
    KelvraGlobal::setIsCasting(true);
    start(kSteadyTick);
    ASSERT_TRUE(receiver_.waitForRequests(2));
    // Stop as soon as the reply with the command is on its way, before the main queue can run it.
    bool stopped = false;
    receiver_.setAfterCommandReply([&] {
        heartbeat_->stop();
        stopped = true;
    });
    receiver_.queueCommand(DirectCastHeartbeat::kStopCommand);
    ASSERT_TRUE(pumpUntil([&] { return stopped; }));
    pumpFor(300);
    EXPECT_EQ(session_.stops, 0);
}

TEST(DirectCastReply, OnlyTheJsonPartCounts) {
    struct Case {
        const char* reply;
        bool mentions, found;
        int64_t command;
    };
    const Case cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", false, false, 0},
        {"RTSP/1.0 200 OK\r\nContent-Length: 15\r\n\r\n{\"command\":768}", true, true, 768},
        {"{\"command\": 769, \"x\": \"y\"}\n", true, true, 769},
        {"{\"other\":1}\r\n{\"command\":768}", true, true,
         0},                                       // from the first {" to the end: no object
        {"command 768", true, false, 0},           // no JSON part
        {"{ \"command\":768}", true, false, 0},    // the brace must be followed by a quote
        {"{\"command\":\"768\"}", true, true, 0},  // not an integer
        {"{\"command\":768", true, true, 0},       // does not parse
        {"{\"commands\":[768]}", true, true, 0},
    };
    for (const Case& c : cases) {
        const DirectCastHeartbeat::ReplyCommand r =
            DirectCastHeartbeat::parseReply(QString::fromUtf8(c.reply));
        EXPECT_EQ(r.mentionsCommand, c.mentions) << c.reply;
        EXPECT_EQ(r.jsonFound, c.found) << c.reply;
        EXPECT_EQ(r.command, c.command) << c.reply;
    }
}
