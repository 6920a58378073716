// The search datagram, the reply parser with its hex rule, the live list, and the search against a
// fake receiver on loopback (the broadcast target is injected; nothing leaves the machine).
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "Discovery/DevicesManager.h"
#include "Global/RuntimeConfig.h"
#include "Discovery/LiveDeviceList.h"
#include "Discovery/SearchDatagram.h"
#include "Discovery/SearchSocket.h"
#include "support/FakeReceiver.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

TEST(SearchDatagram, SearchIsFiftyBytesWithItsText) {
    const QByteArray expected = QByteArray::fromHex(
        "00000000"
        "00000000"
        "00000000"
        "0000000e"
        "00000000"
        "46696e64566f727175616465 6c3a"  // "FindVorquadel:"
        "00000000000000000000000000000000");
    EXPECT_EQ(DevicesManager::buildSearchDevicesMessage(), expected);
    EXPECT_EQ(expected.size(), 50);
}

TEST(SearchDatagram, OtherCommandAndTextStayFiftyBytes) {
    const QByteArray d = SearchDatagram::build(0x01020304, QByteArray(40, 'x'));
    ASSERT_EQ(d.size(), 50);
    EXPECT_EQ(d.left(4), QByteArray::fromHex("01020304"));
    EXPECT_EQ(d.mid(12, 4), QByteArray::fromHex("0000001e"));  // cut to 30 bytes
    EXPECT_EQ(d.mid(20), QByteArray(30, 'x'));

    uint8_t buffer[8] = {};
    write_be32(buffer, 2, 0xA1B2C3D4);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buffer), 8),
              QByteArray::fromHex("0000a1b2c3d40000"));
}

TEST(SearchReply, HexRule) {
    struct Case {
        const char16_t* field;
        int64_t value;
    } cases[] = {
        {u"40", 0x40},
        {u"0x40", 0x40},  // the x repeats the 0 before it
        {u"4g", 0x44},    // g repeats the 4
        {u"", 0},
        {u"40100", 0x40100},
        {u"1000140", 0x1000140},
        {u"AbCdEf", 0xABCDEF},
        {u"ffffffff", -1},  // bit 31 extends as a sign
        {u"80000000", -2147483648LL},
        {u"123456789", 0x23456789},  // kept to 32 bits
        {u"x1", 0x01},               // the first digit starts as 0
        {u"4\u00e9", 0},             // outside ASCII: no value, 0
        {u" 4", 0x04},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SearchReply::hexField(QString::fromUtf16(c.field)), c.value)
            << QString::fromUtf16(c.field).toStdString();
}

TEST(SearchReply, Fields) {
    struct Case {
        QByteArray text;
        bool parsed;
        QString name;
        int64_t port, features, fps;
    } cases[] = {
        {"x:Room 1:8121", true, "Room 1", 8121, 0, 0},
        {"x:Room 1:8121:a:b", true, "Room 1", 8121, 0, 0},
        {"x:Room:8121:a:b:40100", true, "Room", 8121, 0x40100, 0},
        {"x:Room:8121:a:b:100:1e:more:fields", true, "Room", 8121, 0x100, 0x1e},
        {"x:Ro:om:8121:a:b:40100", true, "Ro", 0, 0xb,
         0x40100},                                          // a ":" in the name shifts the fields
        {"x:Room:abc:0:0:100", true, "Room", 0, 0x100, 0},  // no leading integer
        {"x:Room:  77xyz", true, "Room", 77, 0, 0},
        {"x:Room", false, {}, 0, 0, 0},
        {"", false, {}, 0, 0, 0},
        {"x:\xff\xfe:8121", false, {}, 0, 0, 0},  // not UTF-8
        {"x:K\xc3\xa9lvra:1", true, QString::fromUtf8("K\xc3\xa9lvra"), 1, 0, 0},
    };
    for (const Case& c : cases) {
        const auto d = SearchReply::parse(c.text, QStringLiteral("10.0.0.9"));
        ASSERT_EQ(d.has_value(), c.parsed) << c.text.toStdString();
        if (!d) continue;
        EXPECT_EQ(d->mDevicename(), c.name);
        EXPECT_EQ(d->mHostIp(), QStringLiteral("10.0.0.9"));
        EXPECT_EQ(d->mPort(), c.port);
        EXPECT_EQ(d->mServer_features(), c.features) << c.text.toStdString();
        EXPECT_EQ(d->mFps(), c.fps);
        EXPECT_EQ(d->mUnReg(), 0);
    }
    // The application's own broadcast, coming back, has two fields and is dropped.
    EXPECT_FALSE(SearchReply::parse(SearchDatagram::search(), QStringLiteral("10.0.0.9")));
}

Device dev(const QString& ip, const QString& name, int64_t features = 0x100) {
    Device d;
    d.setMHostIp(ip);
    d.setMDevicename(name);
    d.setMServer_features(features);
    return d;
}

QStringList rowNames(const LiveDeviceList& l) {
    QStringList r;
    for (const auto& row : l.rows()) r << row.deviceName() + "@" + row.deviceIP();
    return r;
}

TEST(LiveDeviceList, KeyedByAddressSortedByName) {
    LiveDeviceList list;
    EXPECT_TRUE(list.addResult(dev("10.0.0.2", "b")));
    EXPECT_TRUE(list.addResult(dev("10.0.0.1", "B")));
    EXPECT_TRUE(list.addResult(dev("10.0.0.3", "b")));   // same name: a row each
    EXPECT_FALSE(list.addResult(dev("10.0.0.2", "b")));  // a repeat changes nothing
    EXPECT_EQ(rowNames(list), (QStringList{"B@10.0.0.1", "b@10.0.0.2", "b@10.0.0.3"}));

    // Only the features change: the Device is replaced, the rows are not, no reload.
    EXPECT_FALSE(list.addResult(dev("10.0.0.1", "B", 0x140)));
    EXPECT_EQ(list.devices().back().mServer_features(), 0x140);
    // A rename moves it to the end of the devices and to its place in the rows.
    EXPECT_TRUE(list.addResult(dev("10.0.0.2", "a")));
    EXPECT_EQ(list.devices().back().mHostIp(), "10.0.0.2");
    EXPECT_EQ(rowNames(list), (QStringList{"B@10.0.0.1", "a@10.0.0.2", "b@10.0.0.3"}));
    EXPECT_EQ(list.updates().size(), 5u);  // the repeat is kept once
}

TEST(LiveDeviceList, CompareDropsSilentReceivers) {
    LiveDeviceList list;
    list.addResult(dev("10.0.0.1", "one"));
    list.addResult(dev("10.0.0.2", "two"));
    EXPECT_FALSE(list.compareDeviceList());  // both reported
    EXPECT_EQ(list.devices().size(), 2u);
    EXPECT_TRUE(list.updates().empty());

    list.addResult(dev("10.0.0.1", "one"));
    EXPECT_FALSE(list.compareDeviceList());
    ASSERT_EQ(list.devices().size(), 1u);  // two fell silent
    EXPECT_EQ(rowNames(list).size(), 2);   // its row leaves with the next result
    list.addResult(dev("10.0.0.1", "one"));
    EXPECT_EQ(rowNames(list), QStringList{"one@10.0.0.1"});

    EXPECT_FALSE(list.compareDeviceList());
    EXPECT_TRUE(list.compareDeviceList());  // a whole period without any reply
    EXPECT_TRUE(list.devices().empty());
    EXPECT_TRUE(list.rows().empty());
    EXPECT_FALSE(list.deviceWithAddress("10.0.0.1"));
}

class SearchOnLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        test::FakeReceiverConfig config;
        config.name = "Lab";
        config.features = 0x40100;
        receiver_ = std::make_unique<test::FakeReceiver>(config);
        QString error;
        ASSERT_TRUE(receiver_->start(&error)) << error.toStdString();
        test::searchOnLoopback(receiver_->udpPort());
    }
    void TearDown() override {
        receiver_.reset();
        setRuntimeConfig({});
    }
    std::unique_ptr<test::FakeReceiver> receiver_;
};

TEST_F(SearchOnLoopback, EveryUserOfTheSharedSocketGetsEveryReply) {
    DevicesManager list, history;
    std::vector<Device> fromList, fromHistory;
    list.StartSearch([&](const Device& d, unsigned) { fromList.push_back(d); });
    history.StartSearch([&](const Device& d, unsigned) { fromHistory.push_back(d); });
    ASSERT_TRUE(test::pumpUntil([&] { return !fromList.empty() && !fromHistory.empty(); }));
    EXPECT_EQ(fromList.front().mDevicename(), "Lab");
    EXPECT_EQ(fromList.front().mHostIp(), "127.0.0.1");
    EXPECT_EQ(fromList.front().mServer_features(), 0x40100);
    EXPECT_EQ(fromList.front().mPort(), receiver_->tcpPort());
    EXPECT_EQ(fromList.front().mFps(), 0x1e);
    // Each reply reached both: two searches were answered, each answer went to both users.
    ASSERT_TRUE(test::pumpUntil([&] { return fromList.size() >= 2 && fromHistory.size() >= 2; }));
    const auto datagrams = receiver_->datagrams();
    ASSERT_GE(datagrams.size(), 2u);
    for (const auto& d : datagrams) EXPECT_EQ(d, SearchDatagram::search());
    list.StopSearch();
    history.StopSearch();
}

// A search sends its datagram at once and then once every interval (4 s unless the configuration
// says otherwise; shortened here) until it is stopped.
TEST_F(SearchOnLoopback, ChainEveryIntervalUntilStopped) {
    EXPECT_EQ(RuntimeConfig{}.discovery.searchIntervalSeconds, 4.0);
    test::changeConfig([](RuntimeConfig& c) { c.discovery.searchIntervalSeconds = 0.25; });
    DevicesManager manager;
    int results = 0;
    QElapsedTimer clock;
    clock.start();
    manager.StartSearch([&](const Device&, unsigned) { ++results; });
    // The third datagram goes two intervals after the first, which goes no sooner than the start
    // (measured from the start: when the first is seen to arrive, on a busy machine, may be much
    // later than when it was sent).
    ASSERT_TRUE(test::pumpUntil([&] { return receiver_->datagrams().size() == 3; }));
    EXPECT_GE(clock.elapsed(), 450) << "two intervals between the first and the third";
    manager.StopSearch();
    const size_t sent = receiver_->datagrams().size();
    // Three intervals and more: a chain still running would have sent again (only the absence
    // shows it). A datagram handed over just before the stop may land meanwhile, no more.
    test::pumpFor(850);
    EXPECT_LE(receiver_->datagrams().size(), sent + 1);
    EXPECT_GE(results, 3);
}

TEST_F(SearchOnLoopback, PauseIgnoresRepliesAndResumeSendsAtOnce) {
    DevicesManager manager;
    int results = 0;
    manager.StartSearch([&](const Device&, unsigned) { ++results; });
    ASSERT_TRUE(test::pumpUntil([&] { return results == 1; }));
    manager.PauseSearch();
    // A reply that comes while paused is ignored.
    manager.didReceiveDatagram(receiver_->searchReply(), "127.0.0.1");
    EXPECT_EQ(results, 1);
    manager.ResumeSearch();
    ASSERT_TRUE(test::pumpUntil([&] { return results == 2; }));
    EXPECT_EQ(receiver_->datagrams().size(), 2u);
    manager.StopSearch();
}

TEST_F(SearchOnLoopback, RepliesFromNonIPv4SendersAreDropped) {
    DevicesManager manager;
    int results = 0;
    manager.StartSearch([&](const Device&, unsigned) { ++results; });
    manager.StopSearch();
    ASSERT_TRUE(test::pumpUntil([&] { return results == 1; }));
    // After StopSearch replies still reach the handler; only dotted IPv4 senders count.
    manager.didReceiveDatagram("x:a:1", "::ffff:127.0.0.1");
    manager.didReceiveDatagram("x:a:1", "receiver.local");
    manager.didReceiveDatagram("x:a", "127.0.0.1");
    EXPECT_EQ(results, 1);
    manager.didReceiveDatagram("x:a:1", "127.0.0.1");
    EXPECT_EQ(results, 2);
}

}  // namespace
}  // namespace kelvra
