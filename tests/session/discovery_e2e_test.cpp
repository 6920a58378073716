// End to end: the real kelvra executable on a private Xvfb, in a network namespace of its own whose
// interface "en0" (10.20.30.40/16, default route on it) is joined by a veth pair to the fake
// receiver's namespace (10.20.1.20/16). The application broadcasts its search, lists the fake,
// and connects it by the 6-digit PIN "999723" (10.20.1.20 on the own /16), the PIN being the cast
// password. The fake records every byte; the test checks them exactly.
//
// Needs root (network namespaces) and the ip command; skips with a message otherwise. The PIN is
// typed through the test-only environment variable KELVRA_TEST_TYPE_ENTRY.
//
// The automatic connect at start (not the first run, one row at a.b.c.1) is tried against a
// receiver that is the application's default gateway, an address known from the history on a
// network whose router is elsewhere, a forged reply from the gateway's address with nothing on its
// control port, and a stranger at another ".1" address that sprays its reply before and during the
// search.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <map>

#include "Discovery/SearchDatagram.h"
#include "Global/ControlCommand.h"
#include "Global/DeviceRecords.h"
#include "Global/KelvraGlobal.h"
#include "Global/RecordStore.h"
#include "Global/settings.h"
#include "Platform/ObjectStore.h"
#include "support/AppUnderTest.h"

namespace kelvra {
namespace {

// The auth values the test expects are the build's defaults (the test process's own home).
class DiscoveryEndToEnd : public test::AppUnderTest {
protected:
    DiscoveryEndToEnd() : AppUnderTest({.netnsTag = "d", .networkAtSetUp = false}) {}

    // The application has run before and has its sender name: the automatic connect may be tried.
    void notTheFirstRun() {
        QSettings ini(appSettingsFile(), QSettings::IniFormat);
        ini.setValue(defaults_key::ClientFirstTimeInstall, "notFirstTimeInstall");
        ini.setValue(defaults_key::MacClientName, "E2E Mac");
    }

    // A history record in the application's record store: the user connected to `name` at
    // `address` before.
    void rememberInHistory(const QString& address, const QString& name) {
        ObjectStore::Configuration config = recordStoreConfiguration(kRecordSchemaVersion);
        config.path = appHome_.path() + "/data/kelvra/default.sqlite3";
        ObjectStore::setDefaultConfiguration(config);
        HistoryDeviceList record;
        record.deviceIp = address;
        record.deviceName = name;
        record.timeInterval = 1.7e9;
        EXPECT_TRUE(KelvraGlobal::record_insertOrUpdate(record));
        ObjectStore::resetDefaultStore();
    }

    // Waits until the application's log holds a line that contains `text`.
    bool waitForLog(const QByteArray& text, int ms = 15000) {
        const QDir folder(appHome_.path() + "/cache/com.kelvra.Kelvra");
        return test::pumpUntil(
            [&] {
                for (const QString& name : folder.entryList(QDir::Files))
                    if (test::readFileBytes(folder.filePath(name)).contains(text)) return true;
                return false;
            },
            ms);
    }
};

QByteArray authBytes() {
    return ControlCommand::auth(KelvraGlobal::authNumber(), KelvraGlobal::accessWord())->bytes;
}

TEST_F(DiscoveryEndToEnd, SearchListAndConnectByPin) {
    ASSERT_NO_FATAL_FAILURE(makeNetwork());
    // The fake receiver, in its namespace, on the system's ports.
    ASSERT_NO_FATAL_FAILURE(startFake(
        FAKE_RECEIVER_BINARY, {"--name", "E2E Room", "--features", "140", "--password", "999723"}));
    test::LineReader& fakeOut = fakeOut_;

    // The application, in its namespace, on the private display, with a home of its own.
    startApp(KELVRA_TESTHOOKS_BINARY, {{"KELVRA_TEST_TYPE_ENTRY", "999723"}});
    test::LineReader& appOut = appOut_;

    // The search datagram, byte for byte, reaches the fake by broadcast.
    // The matched line itself: the fake's connection lines may arrive in the same read after it.
    QByteArray udpLine;
    ASSERT_TRUE(fakeOut.waitFor(
        [&](const QByteArray& l) {
            if (!l.startsWith("udp ")) return false;
            udpLine = l;
            return true;
        },
        15000))
        << appErrors();
    const QByteArray firstDatagram = QByteArray::fromHex(udpLine.mid(4));
    EXPECT_EQ(firstDatagram, SearchDatagram::search());

    // The application lists the fake.
    ASSERT_TRUE(appOut.waitFor(
        [](const QByteArray& l) { return l == "kelvra-test rows E2E Room|10.20.1.20"; }, 15000))
        << appErrors();

    // The typed PIN connects it, the PIN being the password.
    ASSERT_TRUE(appOut.waitFor(
        [](const QByteArray& l) { return l == "kelvra-test connected E2E Room|10.20.1.20"; },
        15000))
        << appErrors();

    const std::vector<QByteArray> expected = {
        authBytes() + "GETPASSWORDCONFIG\r\nkelvra\r\n\r\n" + "getServerInfo\r\n1\r\n\r\n",
        authBytes() + "CHECKPASSWORD\r\n999723\r\n\r\n",
    };
    std::map<int, QByteArray> received;
    auto collect = [&] {
        received.clear();
        for (const QByteArray& line : fakeOut.lines()) {
            if (!line.startsWith("tcp ")) continue;
            const QList<QByteArray> parts = line.split(' ');
            received[parts.value(1).toInt()] += QByteArray::fromHex(parts.value(2));
        }
        std::vector<QByteArray> out;
        for (const auto& [index, bytes] : received) out.push_back(bytes);
        return out;
    };
    // Every byte is in by the time the hand-off shows; the fake's lines about them may still be on
    // their way.
    if (collect() != expected)
        fakeOut.waitFor([&](const QByteArray&) { return collect() == expected; }, 5000);
    const std::vector<QByteArray> got = collect();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << "connection " << i;
    // Every datagram the fake received was the search datagram.
    for (const QByteArray& line : fakeOut.lines()) {
        if (line.startsWith("udp ")) {
            EXPECT_EQ(QByteArray::fromHex(line.mid(4)), SearchDatagram::search());
        }
    }
}

// A VPN tunnel holds the default route; the receiver is on the local network behind an
// Ethernet-like interface. The search still reaches it and the 6-digit PIN is read in the local
// network's /16, not in the tunnel's.
TEST_F(DiscoveryEndToEnd, TheLocalNetworkWinsOverATunnelWithTheDefaultRoute) {
    ASSERT_NO_FATAL_FAILURE(makeNetwork({.tunnelDefaultRoute = true}));
    ASSERT_NO_FATAL_FAILURE(
        startFake(FAKE_RECEIVER_BINARY, {"--name", "Local Room", "--features", "100"}));

    startApp(KELVRA_TESTHOOKS_BINARY,
             {{"KELVRA_TEST_TYPE_ENTRY", "999723"}});  // 10.20.1.20 on the own /16
    test::LineReader& appOut = appOut_;

    ASSERT_TRUE(appOut.waitFor(
        [](const QByteArray& l) { return l == "kelvra-test rows Local Room|10.20.1.20"; }, 15000))
        << appErrors();
    ASSERT_TRUE(appOut.waitFor(
        [](const QByteArray& l) { return l == "kelvra-test connected Local Room|10.20.1.20"; },
        15000))
        << appErrors();
}

// A receiver whose name is markup for an image of 60000 x 60000 pixels (any host on the network
// can answer the search with such a name): the real program lists it and connects it, showing the
// name as text, with its memory flat. Drawn as an image, the name took gigabytes.
TEST_F(DiscoveryEndToEnd, AReceiverNamedWithMarkupIsListedAndConnectedAsText) {
    const QByteArray name = "<img src=/usr/share/pixmaps/debian-logo.png width=60000 height=60000>";
    ASSERT_NO_FATAL_FAILURE(makeNetwork());
    ASSERT_NO_FATAL_FAILURE(startFake(FAKE_RECEIVER_BINARY, {"--name", QString::fromUtf8(name),
                                                             "--features", "140", "--password",
                                                             "999723"}));
    startApp(KELVRA_TESTHOOKS_BINARY, {{"KELVRA_TEST_TYPE_ENTRY", "999723"}});
    ASSERT_TRUE(appOut_.waitFor(
        [&](const QByteArray& l) { return l == "kelvra-test rows " + name + "|10.20.1.20"; },
        15000))
        << appErrors();
    ASSERT_TRUE(appOut_.waitFor(
        [&](const QByteArray& l) { return l == "kelvra-test connected " + name + "|10.20.1.20"; },
        15000))
        << appErrors();
    // The connected view shows the name; the process stays small.
    QFile status(QStringLiteral("/proc/%1/status").arg(app_.processId()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    long residentKiB = 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) residentKiB = line.mid(6).trimmed().split(' ').first().toLong();
    std::printf("resident memory of the connected application: %ld KiB\n", residentKiB);
    EXPECT_GT(residentKiB, 0);
    EXPECT_LT(residentKiB, 512 * 1024) << "resident memory " << residentKiB << " KiB";
}

// A stranger takes another free .1 address (10.20.5.1 on the /16) and sends its search reply to
// the application unasked, before the search and all through it: it is the first and only row,
// and it stays a row. The real receiver that answers later is listed beside it and connected when
// the user chooses its row; the stranger never gets a connection.
TEST_F(DiscoveryEndToEnd, AStrangerAtAnotherDotOneIsNeverConnected) {
    ASSERT_NO_FATAL_FAILURE(makeNetwork({.defaultRouteVia = "10.20.0.1"}));
    QString error;
    ASSERT_TRUE(test::runIp(
        {"-n", netns_.receiverNs(), "addr", "add", "10.20.5.1/16", "dev", netns_.receiverLink()},
        &error))
        << error.toStdString();
    QProcess& stranger = startInReceiverNamespace(
        FAKE_RECEIVER_BINARY, {"--bind", "10.20.5.1", "--name", "Stranger", "--features", "100",
                               "--spray-to", "10.20.30.40"});
    test::LineReader strangerOut(stranger);
    ASSERT_TRUE(
        strangerOut.waitFor([](const QByteArray& l) { return l.startsWith("ready"); }, 10000))
        << stranger.readAllStandardError().toStdString();

    notTheFirstRun();
    startApp(KELVRA_TESTHOOKS_BINARY,
             {{"KELVRA_TEST_TYPE_ENTRY", ""}, {"KELVRA_TEST_CHOOSE_ROW", "10.20.1.20"}});
    ASSERT_TRUE(appOut_.waitForLine("kelvra-test rows Stranger|10.20.5.1", 15000)) << appErrors();
    ASSERT_TRUE(
        waitForLog("automatic connect of \"Stranger\" at 10.20.5.1 (reply on en0): left "
                   "to the user, not the gateway"));

    // The real receiver answers the search beside the stranger; the user chooses it.
    ASSERT_NO_FATAL_FAILURE(startFake(FAKE_RECEIVER_BINARY, {"--tcp-bind", "10.20.1.20", "--name",
                                                             "E2E Room", "--features", "100"}));
    ASSERT_TRUE(
        appOut_.waitForLine("kelvra-test rows E2E Room|10.20.1.20;Stranger|10.20.5.1", 15000))
        << appErrors();
    ASSERT_TRUE(appOut_.waitForLine("kelvra-test connected E2E Room|10.20.1.20", 15000))
        << appErrors();
    ASSERT_TRUE(fakeOut_.waitFor([](const QByteArray& l) { return l.startsWith("accept"); }, 5000));

    // Nothing ever connected to the stranger, which sprayed all along (what it printed so far is
    // read; a connect to it would have come before the user's choice).
    EXPECT_FALSE(strangerOut.waitFor(
        [](const QByteArray& l) { return l.startsWith("accept") || l.startsWith("tcp "); }, 1000))
        << test::joinedLines(strangerOut.lines());
    EXPECT_EQ(stranger.state(), QProcess::Running);
}

// The automatic connect at start, not the first run, one row at a.b.c.1, each case with a network
// of its own. Only the router of the network the computer joined is connected by itself, and only
// once its control channel answered:
//   - the receiver that is the default gateway of en0 is connected, and its history record is
//     written when the connection ends (the application quits);
//   - a receiver used before at 10.20.30.1, on a network whose router is 10.20.30.254: a stranger
//     holding that address here answers the search, and stays a row; the old record is untouched;
//   - a search reply sent unasked with the gateway's address, where nothing answers on the control
//     port (a forged datagram): the rule says "gateway", but no connected view shows and no history
//     record is written.
struct AutoConnectCase {
    const char* what;
    QString receiverAddress;  // of the fake's end, with its prefix
    QString gateway;          // the application's default route via
    QStringList fake;         // the fake receiver's arguments
    QString remembered;       // a history record at this address, named "Home Room"
    QByteArray decision;      // the log line of the decision
    // What comes after it: the application's output line when it connects, else a log line;
    // empty: nothing more (the decision is all).
    QByteArray outcome;
    bool connects;
    const char* recordName;  // the history record at the row's address after the end; none: null
};

void PrintTo(const AutoConnectCase& c, std::ostream* os) { *os << c.what; }

class AutoConnectEndToEnd : public DiscoveryEndToEnd,
                            public ::testing::WithParamInterface<AutoConnectCase> {
protected:
    // The application's history record at `address`, once it has ended.
    std::optional<HistoryDeviceList> historyRecord(const QString& address) {
        ObjectStore::Configuration config = recordStoreConfiguration(kRecordSchemaVersion);
        config.path = appHome_.path() + "/data/kelvra/default.sqlite3";
        ObjectStore::setDefaultConfiguration(config);
        std::optional<HistoryDeviceList> record = KelvraGlobal::record_selectByIp(address);
        ObjectStore::resetDefaultStore();
        return record;
    }
};

TEST_P(AutoConnectEndToEnd, OnlyTheGatewayThatAnswersItsControlChannelIsConnectedByItself) {
    const AutoConnectCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        makeNetwork({.receiverAddress = c.receiverAddress, .defaultRouteVia = c.gateway}));
    // The forger's control port listens on another address than the one its reply gives.
    QString error;
    ASSERT_TRUE(test::runIp(
        {"-n", netns_.receiverNs(), "addr", "add", "10.20.1.20/16", "dev", netns_.receiverLink()},
        &error))
        << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(startFake(FAKE_RECEIVER_BINARY, c.fake));
    notTheFirstRun();
    if (!c.remembered.isEmpty()) rememberInHistory(c.remembered, "Home Room");
    startApp(KELVRA_TESTHOOKS_BINARY, {{"KELVRA_TEST_TYPE_ENTRY", ""}});  // nothing typed
    const QString address = c.receiverAddress.section('/', 0, 0);
    ASSERT_TRUE(waitForLog(c.decision, 20000)) << appErrors();
    if (c.connects) {
        ASSERT_TRUE(appOut_.waitForLine(c.outcome, 20000)) << appErrors();
    } else if (!c.outcome.isEmpty()) {
        ASSERT_TRUE(waitForLog(c.outcome, 20000)) << appErrors();
    }
    // The end: the application quits, which ends a connection as the user would.
    test::stopProcess(app_);
    appOut_.waitFor([](const QByteArray&) { return false; }, 200);  // what it wrote last
    const bool connected =
        std::any_of(appOut_.lines().begin(), appOut_.lines().end(),
                    [](const QByteArray& l) { return l.startsWith("kelvra-test connected"); });
    EXPECT_EQ(connected, c.connects) << test::joinedLines(appOut_.lines());
    const std::optional<HistoryDeviceList> record = historyRecord(address);
    if (!c.recordName) {
        EXPECT_FALSE(record) << record->deviceName.toStdString();
    } else {
        ASSERT_TRUE(record);
        EXPECT_EQ(record->deviceName, c.recordName);
        if (!c.remembered.isEmpty()) {
            EXPECT_EQ(record->timeInterval, 1.7e9);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoConnectEndToEnd,
    ::testing::Values(
        AutoConnectCase{
            "the gateway",
            "10.20.0.1/16",
            "10.20.0.1",
            {"--name", "Gateway Room", "--features", "100"},
            "",
            "automatic connect of \"Gateway Room\" at 10.20.0.1 (reply on en0): connects, gateway",
            "kelvra-test connected Gateway Room|10.20.0.1",
            true,
            "Gateway Room"},
        AutoConnectCase{
            "an address used before, on a network whose router is elsewhere",
            "10.20.30.1/16",
            "10.20.30.254",
            {"--name", "Stranger", "--features", "100"},
            "10.20.30.1",
            "automatic connect of \"Stranger\" at 10.20.30.1 (reply on en0): left to the user, "
            "not the gateway",
            "",
            false,
            "Home Room"},
        AutoConnectCase{
            "a forged reply from the gateway's address",
            "10.20.0.1/16",
            "10.20.0.1",
            {"--bind", "10.20.0.1", "--tcp-bind", "10.20.1.20", "--spray-to", "10.20.30.40",
             "--name", "Forged", "--features", "100"},
            "",
            "automatic connect of \"Forged\" at 10.20.0.1 (reply on en0): connects, gateway",
            "\"Forged\" at 10.20.0.1: its control channel did not connect",
            false,
            nullptr}),
    [](const ::testing::TestParamInfo<AutoConnectCase>& info) {
        return std::string(info.index == 0   ? "Gateway"
                           : info.index == 1 ? "RememberedElsewhere"
                                             : "ForgedReply");
    });

}  // namespace
}  // namespace kelvra
