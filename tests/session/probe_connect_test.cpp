// The probe-and-connect road against fake receivers on loopback: every path of the device-list road
// (list, typed address with and without password, 8-letter PIN, 6-digit PIN with and without its
// fallback, each refusal, a Windows receiver, names that hold reply words) and the address-or-PIN
// road's differences, each with the exact bytes the receiver gets.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>

#include <QStringList>

#include "Discovery/DevicesManager.h"
#include "Global/RuntimeConfig.h"
#include "Discovery/LiveDeviceList.h"
#include "Discovery/ProbeConnect.h"
#include "Global/ControlCommand.h"
#include "Global/KelvraGlobal.h"
#include "Global/RecordStore.h"
#include "Platform/HostInfo.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore.h"
#include "support/FakeReceiver.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

using test::FakeReceiver;
using test::FakeReceiverConfig;

// The view as the road sees it: every window and entry change becomes an event.
struct RecordingUi : ProbeConnectUi {
    // The text the road reads back through entryText(). typed() fills it before starting the road,
    // and clearIpTextField() empties it.
    QString entry;
    // Kept in call order, as "kind" or "kind:detail". Some tests compare the whole list, so a new
    // event in this view changes what they must expect.
    QStringList events;
    bool mainContent = true;
    bool tipVisible = false;
    // Nothing here sets it back to false. Each test has a fresh view, but within a test the
    // password window counts as visible from its first showing on.
    bool passwordVisible = false;
    std::function<void()> onTipClosed;  // the view closes the probe socket when the tip closes

    QString entryText() override { return entry; }
    // Leaves no event, unlike clearIpTextField(): a text set by the road does not disturb the
    // tests that compare the whole list.
    void setEntryText(const QString& t) override { entry = t; }
    void clearIpTextField() override {
        entry.clear();
        events << "clearEntry";
    }
    void showEmptyInputTip() override { events << "emptyTip"; }
    // Silent on purpose of the exact comparisons: a road that hides a tip which was not shown adds
    // nothing to the list.
    void hideEmptyInputTip() override {}
    void closeSuggestions() override { events << "closeSuggestions"; }
    bool isMainContent() override { return mainContent; }
    // Title and text are dropped and the id alone is recorded, so "tip:showDev_ByIpConnect" tells
    // an address probe from "tip:showDev_ByPinConnect".
    void createConnectTipWindow(const QString&, const QString&, const QString& id) override {
        tipVisible = true;
        events << "tip:" + id;
    }
    // Closing twice gives one event and one callback. The flag falls before the callback runs, so
    // a callback that closes the tip again returns at the first line instead of recursing.
    void closeConnectTip() override {
        if (!tipVisible) return;
        tipVisible = false;
        events << "closeTip";
        if (onTipClosed) onTipClosed();
    }
    void showFailWindow(const QString& id, bool) override { events << "fail:" + id; }
    void showTimeoutWindow() override { events << "timeoutWindow"; }
    // The title goes into the event whole. A test that waits for the title with "Lab" in it
    // thereby also checks that the receiver's name was read before the window opened.
    void showPasswordWindow(const QString& title) override {
        passwordVisible = true;
        events << "password:" + title;
    }
    bool isPasswordWindowVisible() override { return passwordVisible; }
    bool isWarnWindowVisible() override { return false; }
    // Returns at once, as if the window had been dismissed the moment it opened, so the road's
    // code after the modal call runs in the same turn.
    void runWarnWindowModal(const QString&, const QString&, const QString& id) override {
        events << "warn:" + id;
    }
    DeviceRef handedOver;  // the receiver the connected view was made for
    void presentConnectedView(const DeviceRef& receiver) override {
        handedOver = receiver;
        events << "connected";
    }
    void stopSearchForHandOff(bool fromHistory) override {
        events << (fromHistory ? "stopHistory" : "stopSearch");
    }

    // Matches a whole event, at any position. An event stays in the list until events.clear(), so
    // a test that waits for the same event a second time has to clear first.
    bool has(const QString& e) const { return events.contains(e); }
};

// Own address for the 6-digit PINs.
class OwnAddress : public HostInfoProvider {
public:
    explicit OwnAddress(QString a) : address_(std::move(a)) {}
    WifiNetwork wifiNetwork() override { return {}; }
    std::vector<InterfaceAddress> ipv4Addresses() override {
        return {{"lo", "127.0.0.1", true}, {"en0", address_, false}};
    }
    QString defaultRouteInterface() override { return "en0"; }
    QString hardwareAddressText(const QString&) override { return {}; }
    QString machineModel() override { return {}; }

private:
    QString address_;
};

// Built with the program's own ControlCommand::auth from the number and word held at the time of
// the call. The tests therefore check where the message stands in a connection, not how it is laid
// out.
QByteArray authBytes() {
    return ControlCommand::auth(KelvraGlobal::authNumber(), KelvraGlobal::accessWord())->bytes;
}
// The expected messages end with an empty line and are simply joined when they share a connection,
// since the fake receiver records a connection as one run of bytes.
const QByteArray kPasswordQuestion = "GETPASSWORDCONFIG\r\nkelvra\r\n\r\n";
const QByteArray kServerInfo = "getServerInfo\r\n1\r\n\r\n";
// The password goes in unescaped: checkBytes("pa ss") is CHECKPASSWORD, a line end, "pa ss" with
// its space, a line end and an empty line.
QByteArray checkBytes(const QByteArray& password) {
    return "CHECKPASSWORD\r\n" + password + "\r\n\r\n";
}

// Runs a road against fake receivers on loopback addresses. A test starts its receivers with
// receiver(), builds the road with flow(), and begins with typed() or a list choice; eventually()
// and receives() then run the event loop until the view or the receiver shows the result. The
// global state, the record store and the host information are process-wide, so they are reset
// around each test.
class ProbeConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        ObjectStore::resetDefaultStore();
        ObjectStore::setDefaultConfiguration(recordStoreConfiguration(1));
        // Looks flow_ up when the tip closes, not now: the road does not exist yet at this point,
        // and flow() may replace it several times in one test.
        ui_.onTipClosed = [this] {
            if (flow_) flow_->disconnect_8121Socket();
        };
    }
    void TearDown() override {
        // The road goes first, while the receivers, the list and the view it uses still exist.
        // Left to the destructor, receivers_ would go before flow_, because members are destroyed
        // in reverse order of declaration.
        flow_.reset();
        receivers_.clear();
        KelvraGlobal::resetForTesting();
        // Takes back the OwnAddress that the 6-digit PIN tests install, so the next test does not
        // compute PINs for a foreign network.
        setHostInfoProvider(nullptr);
        ObjectStore::resetDefaultStore();
    }

    // A receiver on `address`; the first one's control port becomes the port every probe uses.
    FakeReceiver& receiver(FakeReceiverConfig config, const QString& address = "127.0.0.1") {
        config.bindAddress = address;
        // No search replies: these tests put entries into list_ themselves, which keeps the list's
        // contents and timing in their hands.
        config.udp = false;
        if (!receivers_.empty()) config.tcpPort = receivers_.front()->tcpPort();
        receivers_.push_back(std::make_unique<FakeReceiver>(config));
        QString error;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function must return a reference.
        EXPECT_TRUE(receivers_.back()->start(&error)) << error.toStdString();
        ControlPorts ports;
        ports.mainControl = receivers_.front()->tcpPort();
        test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
        return *receivers_.back();
    }

    // The new road is built before the assignment destroys the old one. A reference from an
    // earlier call is dead after the next call.
    ProbeConnect& flow(ProbeConnect::Road road = ProbeConnect::Road::DeviceList) {
        flow_ = std::make_unique<ProbeConnect>(road, ui_);
        flow_->setLiveList(&list_);
        return *flow_;
    }

    // Needs flow() first. The call returns before the network has answered: tips and entry errors
    // are in the events on return, while connections and passwords need the event loop to run.
    void typed(const QString& text) {
        ui_.entry = text;
        flow_->packIpOrPinConnect();
    }

    // Waits until the receiver has exactly these connections with exactly these bytes.
    static bool receives(const FakeReceiver& r, const std::vector<QByteArray>& expected,
                         int ms = 15000) {
        // Compares the number of connections, their order and all their bytes. It returns at the
        // first match, so it does not show that nothing follows; tests that need this run the loop
        // longer with pumpFor().
        return test::pumpUntil([&] { return r.connections() == expected; }, ms);
    }
    static std::string dump(const FakeReceiver& r) {
        std::string s;
        for (const QByteArray& c : r.connections()) s += "[" + c.toStdString() + "]";
        return s;
    }
    // Drops connections that ended before a byte arrived. Whether such a connection is seen at all
    // depends on timing, so an exact comparison with receives() would be unsteady there.
    static std::vector<QByteArray> nonEmpty(const FakeReceiver& r) {
        std::vector<QByteArray> out;
        for (const QByteArray& c : r.connections())
            if (!c.isEmpty()) out.push_back(c);
        return out;
    }
    // True at once if the event is already in the list; otherwise runs the event loop until it
    // comes or the time is up.
    bool eventually(const QString& event, int ms = 15000) {
        return test::pumpUntil([&] { return ui_.has(event); }, ms);
    }

    // Declared first and so destroyed last, after the members that may still use files in the home
    // folder.
    test::ScopedHome home_;
    RecordingUi ui_;
    LiveDeviceList list_;
    std::unique_ptr<ProbeConnect> flow_;
    std::vector<std::unique_ptr<FakeReceiver>> receivers_;
};

TEST_F(ProbeConnectTest, TypedAddressWithoutPassword) {
    FakeReceiver& r = receiver({.name = "Lab", .features = 0x100});
    flow();
    typed("127.0.0.1");
    EXPECT_TRUE(ui_.has("tip:showDev_ByIpConnect"));
    ASSERT_TRUE(eventually("connected")) << ui_.events.join(",").toStdString();
    // Two connections: the probe sends the auth, the password question and the information request
    // in one stream, then the check opens a second connection, which without a password carries
    // the auth alone.
    EXPECT_TRUE(receives(r, {authBytes() + kPasswordQuestion + kServerInfo, authBytes()}))
        << dump(r);
    // The order matters: the tip is closed before the connected view appears, and the search stops
    // after the hand-over. Waiting for "connected" suffices for "stopSearch" too, since both
    // happen in the same turn.
    EXPECT_EQ(ui_.events, (QStringList{"tip:showDev_ByIpConnect", "clearEntry", "closeTip",
                                       "connected", "stopSearch"}));
    ASSERT_TRUE(KelvraGlobal::getChoseDevice());
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mDevicename(), "Lab");
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mHostIp(), "127.0.0.1");
    // The connected view gets the receiver it connects to.
    EXPECT_EQ(ui_.handedOver, KelvraGlobal::getChoseDevice());
    EXPECT_TRUE(KelvraGlobal::getIsConnecting());
    EXPECT_FALSE(KelvraGlobal::getTempChoseDevice());
    // A connection by address is remembered for the suggestions.
    ASSERT_TRUE(
        test::pumpUntil([] { return KelvraGlobal::record_selectAll_connectByIp().size() == 1; }));
    EXPECT_EQ(KelvraGlobal::record_selectAll_connectByIp()[0].deviceName, "Lab");
}

TEST_F(ProbeConnectTest, TypedAddressWithPassword) {
    FakeReceiver& r = receiver({.name = "Lab", .features = 0x140, .password = "pa ss"});
    flow();
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("password:Enter the cast password of \"Lab\""))
        << ui_.events.join(",").toStdString();
    // Set while the road waits for a password and dropped again once the connection stands, as the
    // last check of this test shows.
    EXPECT_TRUE(flow_->isPassConnect());
    // A wrong password first, as the password window sends it.
    KelvraGlobal::checkPassword("nope");
    ASSERT_TRUE(eventually("fail:pinCheckFail"));
    EXPECT_FALSE(ui_.has("connected"));
    KelvraGlobal::checkPassword("pa ss");
    ASSERT_TRUE(eventually("connected"));
    // Both tries are on the second connection: a wrong password neither closes it nor sends the
    // auth again, so the user can correct it in place.
    EXPECT_TRUE(receives(r, {authBytes() + kPasswordQuestion + kServerInfo,
                             authBytes() + checkBytes("nope") + checkBytes("pa ss")}))
        << dump(r);
    EXPECT_FALSE(flow_->isPassConnect());
}

TEST_F(ProbeConnectTest, EightLetterPinIsThePassword) {
    FakeReceiver& r =
        receiver({.name = "Pin Room", .features = 0x100, .password = "ABTHDVJX"}, "127.0.0.2");
    flow();
    typed("ABTHDVJX");  // 127.0.0.2
    EXPECT_TRUE(ui_.has("tip:showDev_ByPinConnect"));
    EXPECT_EQ(KelvraGlobal::getConnectPin(), "ABTHDVJX");
    ASSERT_TRUE(eventually("connected")) << ui_.events.join(",").toStdString();
    // The probe still puts the password question although the PIN is known. The PIN then goes out
    // as the password in the check, and no password window opens.
    EXPECT_TRUE(receives(
        r, {authBytes() + kPasswordQuestion + kServerInfo, authBytes() + checkBytes("ABTHDVJX")}))
        << dump(r);
    EXPECT_FALSE(ui_.has("password:Enter the cast password of \"Pin Room\""));
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mHostIp(), "127.0.0.2");
    // Not by address: nothing joins the suggestions.
    test::pumpFor(100);
    // The event loop ran for a moment before this, as a record may be written through a queue;
    // checking at once would pass even if a write were on its way.
    EXPECT_TRUE(KelvraGlobal::record_selectAll_connectByIp().empty());
}

TEST_F(ProbeConnectTest, SixDigitPinOnTheOwnNetwork) {
    setHostInfoProvider(std::make_shared<OwnAddress>("127.0.9.40"));
    FakeReceiver& r =
        receiver({.name = "Six", .features = 0x100, .password = "999723"}, "127.0.1.20");
    flow();
    typed("999723");  // 127.0.1.20
    ASSERT_TRUE(eventually("connected")) << ui_.events.join(",").toStdString();
    EXPECT_TRUE(receives(
        r, {authBytes() + kPasswordQuestion + kServerInfo, authBytes() + checkBytes("999723")}))
        << dump(r);
}

TEST_F(ProbeConnectTest, SixDigitPinFallsBackOnceToTheOwnNetworksFirstAddress) {
    setHostInfoProvider(std::make_shared<OwnAddress>("127.0.1.40"));
    // Holds connects without completing them, so the road runs into its time-out instead of a
    // quick refusal. As the first receiver it also sets the port the second one takes over.
    FakeReceiver& silent = receiver({.blackhole = true}, "127.0.1.20");
    FakeReceiver& r =
        receiver({.name = "Gateway", .features = 0x100, .password = "999723"}, "127.0.1.1");
    flow();
    typed("999723");
    EXPECT_TRUE(ui_.has("tip:showDev_ByPinConnect"));
    // The PIN's address does not answer within the connect time-out (3 s): a.b.c.1 is probed with
    // the PIN as password, without the password question.
    ASSERT_TRUE(eventually("connected", 8000)) << ui_.events.join(",").toStdString();
    EXPECT_TRUE(ui_.has("tip:showDev_ByIpConnect"));
    // The first connection lacks the password question: the PIN already serves as the password, so
    // the fallback asks for the server information alone.
    EXPECT_TRUE(receives(r, {authBytes() + kServerInfo, authBytes() + checkBytes("999723")}))
        << dump(r);
    EXPECT_EQ(silent.connectionCount(), 0);
    // The failed first address is not reported, because the fallback still has a chance; the
    // failure window belongs to the end of both tries.
    EXPECT_FALSE(ui_.has("fail:ipOrPinConnect"));
    EXPECT_TRUE(KelvraGlobal::getConnectPin().isEmpty());  // the fallback runs once per PIN
}

TEST_F(ProbeConnectTest, UnreachablePinsAreReportedWrong) {
    setHostInfoProvider(std::make_shared<OwnAddress>("127.0.1.40"));
    receiver({.blackhole = true}, "127.0.0.2");
    flow();
    typed("ABTHDVJX");  // an 8-letter PIN gets no fallback
    // 6 s leave room for the 3 s connect time-out. A fallback would show here as a longer wait or
    // a different end.
    ASSERT_TRUE(eventually("fail:ipOrPinConnect", 6000));
    EXPECT_FALSE(KelvraGlobal::getIsConnectByPin());
    EXPECT_TRUE(KelvraGlobal::getConnectPin().isEmpty());

    // A 6-digit PIN whose fallback is refused too.
    ui_.events.clear();
    // Unlike the first part there is no time-out to sit through: on loopback a port without a
    // listener refuses at once, for the PIN's address and for the fallback alike.
    typed("016683");  // 127.0.1.20: nothing listens there, nor at 127.0.1.1
    ASSERT_TRUE(eventually("fail:ipOrPinConnect"));
    EXPECT_FALSE(ui_.has("connected"));
}

TEST_F(ProbeConnectTest, EntryErrors) {
    flow();
    // One text per way to miss the accepted forms: five and seven digits around the 6-digit PIN,
    // too few letters, three numbers instead of four, and a number above 255. They are turned down
    // inside typed(), so the events are compared without running the loop.
    for (const char* text : {"12345", "abc", "1.2.3", "256.1.1.1", "1234567"}) {
        ui_.events.clear();
        typed(text);
        EXPECT_EQ(ui_.events, QStringList{"fail:ipOrPinConnect"}) << text;
    }
    ui_.events.clear();
    typed("");
    EXPECT_EQ(ui_.events, (QStringList{"emptyTip", "closeSuggestions"}));
    // Nothing listens: the refused connection is reported.
    receiver({.tcp = true});
    // Started and stopped again so that the configured control port is one where nothing listens
    // any more. The address itself is well formed, so this failure comes from the network and
    // arrives through the event loop.
    receivers_.front()->stop();
    ui_.events.clear();
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("fail:ipOrPinConnect"));
}

TEST_F(ProbeConnectTest, TvOnlyReceiverIsRefused) {
    FakeReceiver& r = receiver({.name = "Wall TV", .features = 0x0});
    flow();
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("warn:cast_forbidTv"));
    EXPECT_TRUE(KelvraGlobal::getIsTvVersion());
    EXPECT_FALSE(ui_.has("connected"));
    // The refusal does not spare the second connection: the check still opens it and sends its
    // auth, but the receiver is never handed over.
    EXPECT_TRUE(receives(r, {authBytes() + kPasswordQuestion + kServerInfo, authBytes()}))
        << dump(r);
}

TEST_F(ProbeConnectTest, WindowsReceiverIsNeverRefusedButMarked) {
    // These features lack the 0x100 that the accepted receivers above have, yet the receiver
    // connects: it is marked as a Windows receiver and not taken for a TV-only one.
    FakeReceiver& r = receiver({.name = "PC", .features = 0x200});
    flow();
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("connected"));
    EXPECT_TRUE(KelvraGlobal::getIsWindowReceiver());
    EXPECT_FALSE(KelvraGlobal::getIsTvVersion());
    EXPECT_TRUE(receives(r, {authBytes() + kPasswordQuestion + kServerInfo, authBytes()}))
        << dump(r);
}

TEST_F(ProbeConnectTest, NamesHoldingReplyWordsConnect) {
    // The replies are text, so a search for a reply word anywhere in what was read would trip over
    // these names: "failed room" would look like a wrong password and "configed password" like a
    // receiver that wants one.
    for (const char* name : {"success-lab", "failed room", "configed password", "name"}) {
        SCOPED_TRACE(name);
        // The receiver of the previous round must be gone first. Otherwise receiver() would try to
        // bind a second one to the same address and port.
        receivers_.clear();
        KelvraGlobal::resetForTesting();
        ui_.events.clear();
        FakeReceiver& r = receiver({.name = name, .features = 0x100});
        flow();
        typed("127.0.0.1");
        ASSERT_TRUE(eventually("connected")) << ui_.events.join(",").toStdString();
        EXPECT_FALSE(ui_.has("fail:pinCheckFail"));
        EXPECT_FALSE(flow_->ipDeviceHasPasw());
        EXPECT_EQ(KelvraGlobal::getChoseDevice()->mDevicename(), name);
        EXPECT_TRUE(receives(r, {authBytes() + kPasswordQuestion + kServerInfo, authBytes()}))
            << dump(r);
    }
}

TEST_F(ProbeConnectTest, AnObjectSplitAcrossReadsIsJoined) {
    // The name arrives in pieces. The password window's title below holds it whole, which it can
    // only if the road keeps an incomplete object until the rest has come.
    FakeReceiver& r =
        receiver({.name = "Slow Link", .features = 0x140, .password = "pw", .splitReplies = true});
    flow();
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("password:Enter the cast password of \"Slow Link\""))
        << ui_.events.join(",").toStdString();
    KelvraGlobal::checkPassword("pw");
    ASSERT_TRUE(eventually("connected"));
    EXPECT_TRUE(receives(
        r, {authBytes() + kPasswordQuestion + kServerInfo, authBytes() + checkBytes("pw")}))
        << dump(r);
}

// An entry as a search would have found it. The features decide how the road treats the receiver
// when it is chosen from the list.
Device listed(const QString& ip, const QString& name, int64_t features) {
    Device d;
    d.setMHostIp(ip);
    d.setMDevicename(name);
    d.setMServer_features(features);
    return d;
}

TEST_F(ProbeConnectTest, ListChoiceConnectsWithoutProbe) {
    FakeReceiver& r = receiver({.name = "Lab", .features = 0x100});
    list_.addResult(listed("127.0.0.1", "Lab", 0x100));
    flow().showDevice_connectButtonClickAction("127.0.0.1");
    ASSERT_TRUE(eventually("connected"));
    // A single connection with the auth alone: name and features come from the list entry, so
    // there is nothing to probe.
    EXPECT_TRUE(receives(r, {authBytes()})) << dump(r);
    EXPECT_FALSE(ui_.has("tip:showDev_ByIpConnect"));
    test::pumpFor(100);
    // The choice came from the list and not from a typed address, so the suggestions stay empty.
    EXPECT_TRUE(KelvraGlobal::record_selectAll_connectByIp().empty());
}

// A search reply proves nothing: a receiver chosen from a list (a row, the history view, the
// automatic connect) is handed off only once its control channel has connected. Where nothing
// answers on the control port, there is no connected view and no history record.
TEST_F(ProbeConnectTest, ListChoicesAreHandedOffOnlyOverAConnectedControlChannel) {
    receiver({.name = "Lab", .features = 0x100});
    quint16 closed = 0;
    {
        // Bound to port 0, the server gets a free port from the system. It closes at the end of
        // this block, which leaves a port number where a connect is refused.
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        closed = server.serverPort();
    }
    // Replaces the port that receiver() configured, so the running receiver is out of reach and
    // the choices below meet the closed port.
    ControlPorts ports;
    ports.mainControl = closed;
    test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
    list_.addResult(listed("127.0.0.1", "Forged", 0x100));
    const std::pair<const char*, std::function<void(ProbeConnect&)>> choices[] = {
        {"row", [](ProbeConnect& f) { f.showDevice_connectButtonClickAction("127.0.0.1"); }},
        {"history",
         [](ProbeConnect& f) { f.connectOperator(listed("127.0.0.1", "Forged", 0x100), nullptr); }},
        {"automatic", [](ProbeConnect& f) { f.autoConnectFirstDevice(); }},
    };
    for (const auto& [what, choose] : choices) {
        SCOPED_TRACE(what);
        ui_.events.clear();
        choose(flow());
        // True directly after the choice, before the event loop has run: the road is waiting for
        // the channel and has not handed anything over.
        EXPECT_TRUE(flow_->isAwaitingControlChannel());
        ASSERT_TRUE(eventually("fail:ipOrPinConnect")) << ui_.events.join(",").toStdString();
        EXPECT_FALSE(ui_.has("connected"));
        EXPECT_FALSE(flow_->isAwaitingControlChannel());
        flow_->recordEndedConnection();  // as the end of a connection would
    }
    // (No record queue runs here: a record is written at once.)
    ASSERT_FALSE(KelvraGlobal::getRecordQueue());
    EXPECT_TRUE(KelvraGlobal::record_selectAll().empty());
}

TEST_F(ProbeConnectTest, ListChoiceWaitsForItsControlChannelThenConnects) {
    // The receiver holds the connect until releaseHeldConnects(), which lets the test look at the
    // state between the choice and the connection.
    FakeReceiver& r = receiver({.name = "Lab", .features = 0x100, .blackhole = true});
    list_.addResult(listed("127.0.0.1", "Lab", 0x100));
    flow().showDevice_connectButtonClickAction("127.0.0.1");
    // The connect is held by the receiver: no connected view yet.
    EXPECT_TRUE(flow_->isAwaitingControlChannel());
    EXPECT_FALSE(ui_.has("connected"));
    r.releaseHeldConnects();
    ASSERT_TRUE(eventually("connected")) << ui_.events.join(",").toStdString();
    // The late connect must lead to one hand-over, not to one for the choice and another for the
    // channel.
    EXPECT_EQ(ui_.events.count("connected"), 1);
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mDevicename(), "Lab");
    // The end of the connection writes the history record, once.
    flow_->recordEndedConnection();
    const auto record = KelvraGlobal::record_selectByIp("127.0.0.1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->deviceName, "Lab");
    // With the record deleted, a second call would show itself by bringing it back. It does not,
    // because a connection that has been recorded is not recorded again.
    KelvraGlobal::record_deleteByIp("127.0.0.1");
    flow_->recordEndedConnection();
    EXPECT_FALSE(KelvraGlobal::record_selectByIp("127.0.0.1"));
}

TEST_F(ProbeConnectTest, ListChoiceWithPasswordAsksForIt) {
    FakeReceiver& r = receiver({.name = "Lab", .features = 0x140, .password = "pw"});
    list_.addResult(listed("127.0.0.1", "Lab", 0x140));
    flow().showDevice_connectButtonClickAction("127.0.0.1");
    ASSERT_TRUE(eventually("password:Enter the cast password of \"Lab\""));
    KelvraGlobal::checkPassword("pw");
    ASSERT_TRUE(eventually("connected"));
    // One connection again, and without the password question: on a list choice the password
    // window opens without it, and the password follows the auth on the same channel.
    EXPECT_TRUE(receives(r, {authBytes() + checkBytes("pw")})) << dump(r);
}

TEST_F(ProbeConnectTest, StaleRowChoiceConnectsNothing) {
    receiver({.name = "Lab", .features = 0x0});
    list_.addResult(listed("127.0.0.1", "Lab", 0x0));
    flow().showDevice_connectButtonClickAction("127.0.0.1");  // refused: a TV-only receiver
    ASSERT_TRUE(eventually("warn:cast_forbidTv"));
    ASSERT_TRUE(test::pumpUntil(
        [&] { return receivers_.front()->connectionCount() == 1; }));  // the check's auth
    // Taken after the first choice's connection has arrived; a count read earlier could grow from
    // that choice and be blamed on the second one.
    const int connections = receivers_.front()->connectionCount();
    ui_.events.clear();
    // The earlier choice is still remembered globally at this point. An address without a list
    // entry must not fall back to that receiver, so neither an event nor a connection may follow.
    flow_->showDevice_connectButtonClickAction("127.0.0.7");  // its row has left the list
    test::pumpFor(200);
    EXPECT_TRUE(ui_.events.isEmpty()) << ui_.events.join(",").toStdString();
    EXPECT_EQ(receivers_.front()->connectionCount(), connections);
    EXPECT_FALSE(flow_->isSelectingDev());
}

TEST_F(ProbeConnectTest, ZopiBoxFromTheListIsAskedItsProductType) {
    // B2B: asked once, then connected.
    FakeReceiver& b2b =
        receiver({.name = "Zopi", .features = 0x1000100, .productType = "Zopi-B2B-1"});
    list_.addResult(listed("127.0.0.1", "Zopi", 0x1000100));
    flow().showDevice_connectButtonClickAction("127.0.0.1");
    ASSERT_TRUE(eventually("connected")) << ui_.events.join(",").toStdString();
    // 2 stands for the B2B answer and 1 for B2C, as the next test shows for the refused box.
    EXPECT_EQ(KelvraGlobal::getZopiAtvVersion(), 2);
    // The question on a socket of its own (no auth), then the check's auth. (The first check's
    // socket is replaced at once by the question's, so its auth never goes out.)
    EXPECT_TRUE(test::pumpUntil([&] {
        return nonEmpty(b2b) == std::vector<QByteArray>{kServerInfo, authBytes()};
    })) << dump(b2b);
    // The check is started twice, before and after the product type is known, but the hand-over
    // must happen once.
    EXPECT_EQ(ui_.events.count("connected"), 1);
}

TEST_F(ProbeConnectTest, ZopiB2CFromTheListIsRefused) {
    FakeReceiver& b2c =
        receiver({.name = "Zopi Home", .features = 0x1000100, .productType = "B2C"});
    list_.addResult(listed("127.0.0.1", "Zopi Home", 0x1000100));
    flow().showDevice_connectButtonClickAction("127.0.0.1");
    ASSERT_TRUE(eventually("warn:cast_forbidTvB2C")) << ui_.events.join(",").toStdString();
    EXPECT_EQ(KelvraGlobal::getZopiAtvVersion(), 1);
    EXPECT_TRUE(test::pumpUntil([&] {
        return nonEmpty(b2c) == std::vector<QByteArray>{kServerInfo, authBytes()};
    })) << dump(b2c);
    // Gives a second check time to end, which would otherwise show a late connection or repeat the
    // warning after the test had looked.
    test::pumpFor(200);
    EXPECT_FALSE(ui_.has("connected"));
    EXPECT_EQ(ui_.events.count("warn:cast_forbidTvB2C"), 1);
}

TEST_F(ProbeConnectTest, TypedZopiBoxIsNotAsked) {
    FakeReceiver& r = receiver({.name = "Zopi Home", .features = 0x1000100, .productType = "B2C"});
    flow();
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("connected"));
    test::pumpFor(200);
    EXPECT_FALSE(ui_.has("warn:cast_forbidTvB2C"));
    // No connection holds the information request alone, as it does for a list choice: on the
    // typed road that request is already part of the probe.
    EXPECT_TRUE(receives(r, {authBytes() + kPasswordQuestion + kServerInfo, authBytes()}))
        << dump(r);
}

TEST_F(ProbeConnectTest, TypedB2CBoxIsRefusedWhileNotYetConnected) {
    // Its product type comes in the server information, before any hand-off: refused at once,
    // even though the live list knows the box (whose entry would connect it after the name time).
    receiver({.name = "Zopi Home", .features = 0x1000100, .productType = "B2C", .oneLine = true});
    list_.addResult(listed("127.0.0.1", "Zopi Home", 0x1000100));
    flow();
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("warn:cast_forbidTvB2C")) << ui_.events.join(",").toStdString();
    EXPECT_EQ(KelvraGlobal::getZopiAtvVersion(), 1);
    test::pumpFor(1500);  // past the name time
    EXPECT_FALSE(ui_.has("connected"));
}

TEST_F(ProbeConnectTest, RepliesWithoutLineFeedsStayApart) {
    // "configed password" and the name line without line feeds, in one read or in several: the
    // password step and the name are both read, on each road.
    for (const ProbeConnect::Road road :
         {ProbeConnect::Road::DeviceList, ProbeConnect::Road::AddressOrPin}) {
        SCOPED_TRACE(static_cast<int>(road));
        receivers_.clear();
        KelvraGlobal::resetForTesting();
        ui_.events.clear();
        // Without line feeds the password reply and the name line run together in the stream, so
        // the road has to find the border between them itself.
        receiver({.name = "Lab", .features = 0x100, .password = "pw", .lineFeeds = false});
        flow(road);
        typed("127.0.0.1");
        ASSERT_TRUE(eventually("password:Enter the cast password of \"Lab\""))
            << ui_.events.join(",").toStdString();
        // A lost name line would leave the receiver without name and features, and features 0
        // count as TV-only. The absence of this warning shows that the line was read.
        EXPECT_FALSE(ui_.has("warn:cast_forbidTv"));
    }
}

TEST_F(ProbeConnectTest, AddressOrPinRoadReadsANameBesideAProductType) {
    int confirmations = 0;
    // The handler counts in a local variable by reference, so the observation must not outlast the
    // body of the test.
    auto token = NotificationCenter::defaultCenter().observe(
        "connectActionForConfirm", [&](const Notification&) { ++confirmations; });
    // One JSON line with both keys.
    receiver({.name = "Zopi Office", .features = 0x1000100, .productType = "B2B", .oneLine = true});
    flow(ProbeConnect::Road::AddressOrPin);
    typed("127.0.0.1");
    ASSERT_TRUE(test::pumpUntil([&] { return confirmations == 1; }));
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mDevicename(), "Zopi Office");
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mServer_features(), 0x1000100);
}

TEST_F(ProbeConnectTest, SilentReceiverGetsNoNameAfterTheNameTime) {
    // Not in the list: no name and features 0 make it TV-only.
    receiver({.name = "Mute", .features = 0x100, .answerServerInfo = false});
    flow();
    // Started before the road, so the measured time covers the whole wait and cannot come out
    // short.
    QElapsedTimer clock;
    clock.start();
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("warn:cast_forbidTv"));
    EXPECT_GE(clock.elapsed(), 900) << "refused before the name time";

    // In the list: the listed name and features are used.
    ui_.events.clear();
    KelvraGlobal::resetForTesting();
    ControlPorts ports;
    ports.mainControl = receivers_.front()->tcpPort();
    test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
    list_.addResult(listed("127.0.0.1", "Mute", 0x100));
    // The same road is used again. The receiver is as silent as before, so the name time passes
    // once more and then the list entry supplies name and features 0x100, which are accepted.
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("connected", 3000)) << ui_.events.join(",").toStdString();
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mDevicename(), "Mute");
}

TEST_F(ProbeConnectTest, CancelledProbeConnectsNothing) {
    FakeReceiver& r = receiver({.name = "Lab", .features = 0x140, .password = "pw"});
    flow();
    typed("127.0.0.1");
    // The cancel comes while the probe is under way and before the tip closes; closing the tip
    // then calls disconnect_8121Socket() through the view's callback.
    flow_->cancelButtonClickOperator(true);
    ui_.closeConnectTip();  // the tip closes after its cancel; the probe socket is let go
    ASSERT_TRUE(test::pumpUntil([&] { return r.connectionCount() >= 1; }));
    // Time for replies that were already on their way; they must open neither the password window
    // nor the connected view.
    test::pumpFor(300);
    EXPECT_FALSE(ui_.has("connected"));
    EXPECT_FALSE(ui_.has("password:Enter the cast password of \"Lab\""));
}

TEST_F(ProbeConnectTest, HistoryChoiceStopsTheHistorySearch) {
    receiver({.name = "Lab", .features = 0x100});
    int stops = 0;
    auto token = NotificationCenter::defaultCenter().observe("historyDeviceStopSearch",
                                                             [&](const Notification&) { ++stops; });
    DiscoveryNetwork net;
    // Keeps the search on loopback with a port the system picks, so the test neither reaches a
    // real network nor collides with a port in use. It is configured before the search object is
    // made.
    net.searchBindAddress = "127.0.0.1";
    net.searchBindPort = 0;
    test::changeConfig([&](RuntimeConfig& c) { c.discovery = net; });
    DevicesManager historySearch;
    flow().connectOperator(listed("127.0.0.1", "Lab", 0x100), &historySearch);
    ASSERT_TRUE(eventually("connected"));
    EXPECT_TRUE(ui_.has("stopHistory"));
    // The notification is posted once, beside the "stopHistory" call on the view.
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(flow_->historyMarker());
    // TearDown() does not set the runtime configuration back, so the loopback search binding is
    // undone here.
    setRuntimeConfig({});
}

TEST_F(ProbeConnectTest, ConnectByIpListKeepsFive) {
    for (int i = 0; i < 5; ++i) {
        ConnectByIpDeviceList r;
        r.deviceIp = QStringLiteral("10.0.0.%1").arg(i);
        r.deviceName = "old";
        r.timeInterval = 100 + i;
        KelvraGlobal::record_insertOrUpdate_connectByIp(r);
    }
    Device again = listed("10.0.0.3", "again", 0);
    // This address is already in the list, so the write renames its entry and the size stays at
    // five without pushing another one out.
    KelvraGlobal::setChoseDevice(makeDevice(again));
    ProbeConnect::updateOrInsertRecord_connectByIp();
    ASSERT_TRUE(test::pumpUntil([] {
        return KelvraGlobal::record_selectByIp_connectByIp("10.0.0.3")->deviceName == "again";
    }));
    EXPECT_EQ(KelvraGlobal::record_selectAll_connectByIp().size(), 5u);

    KelvraGlobal::setChoseDevice(makeDevice(listed("10.0.0.9", "new", 0)));
    ProbeConnect::updateOrInsertRecord_connectByIp();
    ASSERT_TRUE(test::pumpUntil(
        [] { return KelvraGlobal::record_selectByIp_connectByIp("10.0.0.9").has_value(); }));
    EXPECT_EQ(KelvraGlobal::record_selectAll_connectByIp().size(), 5u);
    EXPECT_FALSE(KelvraGlobal::record_selectByIp_connectByIp("10.0.0.0"));  // the oldest gave way

    KelvraGlobal::setChoseDevice(nullptr);
    ProbeConnect::
        updateOrInsertRecord_connectByIp();  // no receiver: nothing written, nothing breaks
    ProbeConnect::updateOrInsertRecord();
}

// ---- The address-or-PIN road ----------------------------------------------------------------------

TEST_F(ProbeConnectTest, AddressOrPinRoadPostsTheConfirmation) {
    FakeReceiver& r = receiver({.name = "Lab", .features = 0x100});
    int confirmations = 0;
    auto token = NotificationCenter::defaultCenter().observe(
        "connectActionForConfirm", [&](const Notification&) { ++confirmations; });
    flow(ProbeConnect::Road::AddressOrPin);
    typed("127.0.0.1");
    // This road has its own tip id, searchDev_ where the device-list road uses showDev_.
    EXPECT_TRUE(ui_.has("tip:searchDev_ByIpConnect"));
    ASSERT_TRUE(test::pumpUntil([&] { return confirmations == 1; }));
    EXPECT_FALSE(ui_.has("connected"));  // the device-list road hands off
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mDevicename(), "Lab");
    // Still set after the confirmation is posted, so whoever handles the notification can tell
    // that the connection came from an address.
    EXPECT_TRUE(KelvraGlobal::getIsConnectByIp());
    EXPECT_TRUE(receives(r, {authBytes() + kPasswordQuestion + kServerInfo, authBytes()}))
        << dump(r);
}

TEST_F(ProbeConnectTest, AddressOrPinRoadConnectsASilentReceiver) {
    // After the name time the receiver has the empty name; this road skips the receiver tests.
    int confirmations = 0;
    auto token = NotificationCenter::defaultCenter().observe(
        "connectActionForConfirm", [&](const Notification&) { ++confirmations; });
    // No server information and features 0: on the device-list road this pair ends in the TV-only
    // warning, here it must end in the confirmation.
    receiver({.features = 0x0, .answerServerInfo = false});
    flow(ProbeConnect::Road::AddressOrPin);
    typed("127.0.0.1");
    ASSERT_TRUE(test::pumpUntil([&] { return confirmations == 1; }, 3000));
    EXPECT_FALSE(ui_.has("warn:cast_forbidTv"));
}

TEST_F(ProbeConnectTest, AddressOrPinRoadCancelThenSuccessPostsNothing) {
    FakeReceiver& r = receiver({.name = "Lab", .features = 0x140, .password = "pw"});
    int confirmations = 0;
    auto token = NotificationCenter::defaultCenter().observe(
        "connectActionForConfirm", [&](const Notification&) { ++confirmations; });
    // Without the callback a closing tip leaves the probe socket alone, so the cancel by itself
    // has to keep the later success from being posted.
    ui_.onTipClosed = nullptr;
    flow(ProbeConnect::Road::AddressOrPin);
    typed("127.0.0.1");
    ASSERT_TRUE(eventually("password:Enter the cast password of \"Lab\""));
    flow_->cancelButtonClickOperator(true);
    // Sent after the cancel on purpose: the check connection is still open, the receiver accepts
    // the password, and the success arrives on a road that was cancelled.
    KelvraGlobal::checkPassword("pw");
    ASSERT_TRUE(test::pumpUntil([&] {
        // The size is tested first, so the second connection is not read before it exists.
        return r.connections().size() == 2 && r.connections()[1].endsWith(checkBytes("pw"));
    }));
    test::pumpFor(300);
    EXPECT_EQ(confirmations, 0);
    // The success used up the cancel mark. Left standing, it would swallow the confirmation of the
    // next connection by address.
    EXPECT_FALSE(flow_->isCancelConnectByIp());  // reset
    EXPECT_FALSE(KelvraGlobal::getIsConnectByIp());
}

}  // namespace
}  // namespace kelvra
