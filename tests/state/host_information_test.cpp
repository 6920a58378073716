// Host information, input checks, feature tests, "time ago" keys, share types, MIME table and digests.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

#include <future>

#include <net/if.h>

#include "Global/RuntimeConfig.h"
#include "Global/KelvraGlobal.h"
#include "Global/StringDigest.h"
#include "Global/WifiMonitor.h"
#include "Platform/DefaultGateway.h"
#include "Platform/Resources.h"
#include "Platform/SocketAddress.h"
#include "support/DescriptorFill.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

// Answers host queries from plain fields, so a test can change the machine's network between two
// calls. HostTest installs one instance as the process-wide provider, and the static KelvraGlobal
// functions and WifiMonitor then work from these fields instead of the real system. The tests for
// route tables, digests and input checks pass their data in directly and do not need it.
class FakeHost : public HostInfoProvider {
public:
    WifiNetwork wifi;
    std::vector<InterfaceAddress> addresses;
    QString defaultRoute;
    QHash<QString, QString> hardware;
    QString model;
    bool unreadable = false;  // the network cannot be read (no descriptor left, an error)

    // An empty optional means "no answer", which is different from a reading that holds no
    // addresses. The readable case runs the base class's own code rather than a canned reading.
    std::optional<NetworkReading> readNetwork() override {
        if (unreadable) return std::nullopt;
        return HostInfoProvider::readNetwork();
    }

    WifiNetwork wifiNetwork() override { return wifi; }
    std::vector<InterfaceAddress> ipv4Addresses() override { return addresses; }
    QString defaultRouteInterface() override { return defaultRoute; }
    // A name missing from the hash gives a null string, so a test lists only the interfaces it
    // cares about.
    QString hardwareAddressText(const QString& name) override { return hardware.value(name); }
    QString machineModel() override { return model; }
    // Connection names by interface name. A missing entry gives an empty name, and
    // currentNetworkName() then falls back to the interface name.
    QHash<QString, QString> connections;
    QString connectionName(const QString& name) override { return connections.value(name); }
};

class HostTest : public ::testing::Test {
protected:
    // The fixture keeps its own pointer to the installed fake, so tests can change its fields
    // after installation.
    void SetUp() override {
        host = std::make_shared<FakeHost>();
        setHostInfoProvider(host);
    }
    // The provider is shared by the whole process, so it is cleared here to keep the fake from
    // staying installed for later tests. gtest runs this even when an ASSERT ended the test body
    // early.
    void TearDown() override { setHostInfoProvider(nullptr); }
    std::shared_ptr<FakeHost> host;
};

// With the default kind Unknown, an entry gives the choice nothing but its name, address and
// loopback flag. Rows built only from this helper therefore exercise the rules that work without a
// link type.
InterfaceAddress entry(const char* name, const char* address, bool loopback = false,
                       InterfaceKind kind = InterfaceKind::Unknown, bool running = true) {
    return InterfaceAddress{QString::fromLatin1(name), QString::fromLatin1(address), loopback, kind,
                            running};
}
// The only helper for a typed link that exposes "running", which the row about a link without
// carrier needs.
InterfaceAddress physical(const char* name, const char* address, bool running = true) {
    return entry(name, address, false, InterfaceKind::Physical, running);
}
InterfaceAddress virtualLink(const char* name, const char* address) {
    return entry(name, address, false, InterfaceKind::Virtual);
}
InterfaceAddress ethernetLike(const char* name, const char* address) {
    return entry(name, address, false, InterfaceKind::EthernetLike);
}

}  // namespace

// The rows fix the order of precedence: the names en0 and en1 first, then the kind of link, a
// running link before one without carrier, the default route, and last the order of the list. For
// example, enp3s0 loses to wlp2s0 when it has no carrier although it holds the default route, so
// carrier counts for more than the route.
TEST(OwnAddressRule, ChoosesByNameThenTheLocalNetworkThenTheDefaultRoute) {
    const InterfaceAddress lo = entry("lo", "127.0.0.1", true);
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> addresses;
        const char* defaultRoute;
        const char* wantAddress;  // nullptr: none
        const char* wantInterface;
    } cases[] = {
        {"en1 wins over the default route",
         {lo, entry("eth0", "10.0.0.2"), entry("en1", "192.168.1.5")},
         "eth0",
         "192.168.1.5",
         "en1"},
        {"en0 and en1 in system order",
         {entry("en1", "10.1.1.1"), entry("en0", "10.0.0.1")},
         "",
         "10.1.1.1",
         "en1"},
        {"127.0.0.1 on en0 is skipped",
         {entry("en0", "127.0.0.1"), entry("en0", "10.9.9.9")},
         "",
         "10.9.9.9",
         "en0"},
        {"en0 with only 127.0.0.1 falls through",
         {entry("en0", "127.0.0.1"), entry("eth0", "10.0.0.2")},
         "eth0",
         "10.0.0.2",
         "eth0"},
        {"the default-route interface",
         {lo, entry("docker0", "172.17.0.1"), entry("wlp2s0", "192.168.0.7")},
         "wlp2s0",
         "192.168.0.7",
         "wlp2s0"},
        {"default route on an interface without IPv4",
         {lo, entry("docker0", "172.17.0.1")},
         "ppp0",
         "172.17.0.1",
         "docker0"},
        {"no default route: first non-loopback",
         {lo, entry("eth1", "10.2.0.1"), entry("eth0", "10.3.0.1")},
         "",
         "10.2.0.1",
         "eth1"},
        // The local network before a VPN or a container bridge, whoever holds the default route.
        {"physical before a tunnel with the default route",
         {lo, virtualLink("tun0", "10.8.0.6"), physical("wlp2s0", "192.168.0.7")},
         "tun0",
         "192.168.0.7",
         "wlp2s0"},
        {"physical before a container bridge listed first",
         {lo, virtualLink("docker0", "172.17.0.1"), physical("enp3s0", "10.1.2.3")},
         "",
         "10.1.2.3",
         "enp3s0"},
        {"Ethernet-like before a tunnel",
         {lo, virtualLink("vpn0", "172.31.0.2"), ethernetLike("eth0", "10.20.30.40")},
         "vpn0",
         "10.20.30.40",
         "eth0"},
        {"a running link before one without carrier",
         {lo, physical("enp3s0", "10.1.2.3", false), physical("wlp2s0", "192.168.0.7")},
         "enp3s0",
         "192.168.0.7",
         "wlp2s0"},
        {"among physical ones the default route's",
         {lo, physical("enp3s0", "10.1.2.3"), physical("wlp2s0", "192.168.0.7")},
         "wlp2s0",
         "192.168.0.7",
         "wlp2s0"},
        {"a tunnel alone still gives an address",
         {lo, virtualLink("tun0", "10.8.0.6")},
         "tun0",
         "10.8.0.6",
         "tun0"},
        {"loopback alone gives none", {lo}, "", nullptr, nullptr},
        {"nothing gives none", {}, "eth0", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got =
            KelvraGlobal::chooseMineIPv4(c.addresses, QString::fromLatin1(c.defaultRoute));
        // A row without a wanted address leaves here, before the empty result would be
        // dereferenced.
        if (!c.wantAddress) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        // A failure here ends the whole test, not just this row, because the lines below read
        // through the optional.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->address, c.wantAddress);
        EXPECT_EQ(got->interfaceName, c.wantInterface);
    }
}

// A destination of 00000000 marks a default route. The tun0 row has the lowest metric, 0, but its
// flags 0002 lack the "up" bit 0001, so it drops out. Of the two left, wlan0 with metric 100 beats
// eth0 with 600, although eth0 comes first.
TEST(OwnAddressRule, DefaultRouteIsTheUpDefaultWithTheLowestMetric) {
    const QByteArray table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "tun0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // default, but down
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "garbage line\n";
    EXPECT_EQ(parseDefaultRouteInterface(table), "wlan0");
    // Cutting the table before "tun0" leaves the header and one row for a local subnet, so there
    // is no default route to name.
    EXPECT_EQ(parseDefaultRouteInterface(table.left(table.indexOf("tun0"))), "");
    EXPECT_EQ(parseDefaultRouteInterface(QByteArray()), "");
}

// Each default route that is up, with its gateway in dotted text (the table holds the address's
// bytes as this host reads them: 0101A8C0 is 192.168.1.1 here) or none when it is on-link.
TEST(DefaultGatewayReading, EachUpDefaultRouteWithItsGateway) {
    const QByteArray table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // not a default
        "tun0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // default, down
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "en0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // on-link
        "en1\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // no gateway flag
        "wlan0\t00000000\tZZZZ\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"  // does not parse
        "garbage line\n";
    // The expected gateways below hold only where an address read as a native integer prints as
    // 0101A8C0. This is checked first, so that a host with another byte order fails with a clear
    // message.
    quint32 be = 0;
    ASSERT_TRUE(parseIPv4("192.168.1.1", &be));
    // The width of 8 with '0' as fill keeps the leading zero; without it the text would be
    // 101A8C0. The digits come out in lower case, hence toUpper().
    const QString first = QString("%1").arg(be, 8, 16, QChar('0')).toUpper();
    EXPECT_EQ(first, "0101A8C0") << "this host reads addresses in another byte order";
    const std::vector<DefaultRoute> routes = parseDefaultRoutes(table);
    // Four of the eight rows after the header survive. The size is asserted because the lines
    // below index the vector.
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[0].interfaceName, "eth0");
    EXPECT_EQ(routes[0].gateway, "192.168.2.1");
    // The routes keep the order of the table and are not sorted by metric: 600 comes before
    // wlan0's 100.
    EXPECT_EQ(routes[0].metric, 600u);
    EXPECT_EQ(routes[1].interfaceName, "wlan0");
    EXPECT_EQ(routes[1].gateway, "192.168.1.1");
    EXPECT_EQ(routes[2].interfaceName, "en0");
    EXPECT_EQ(routes[2].gateway, "");
    EXPECT_EQ(routes[3].interfaceName, "en1");
    // The gateway column of this row is filled in, but flags 0001 lack the gateway bit 0002, so
    // the route counts as on-link and the column is ignored.
    EXPECT_EQ(routes[3].gateway, "");
    EXPECT_TRUE(parseDefaultRoutes(QByteArray()).empty());

    // An interface that is not known has no reading; this host's loopback has no default route.
    EXPECT_FALSE(defaultGatewaysOfInterface(0).has_value());
    // The result has three states: no optional for an unknown interface, an empty list for a known
    // one without a default route, and otherwise the gateways. if_nametoindex() gives 0 when there
    // is no such name, which is the unknown case checked just above.
    const std::optional<QStringList> lo = defaultGatewaysOfInterface(if_nametoindex("lo"));
    ASSERT_TRUE(lo.has_value());
    EXPECT_TRUE(lo->isEmpty());
}

TEST_F(HostTest, HostAnswersComeFromTheProvider) {
    host->addresses = {entry("lo", "127.0.0.1", true), entry("eth0", "192.168.10.20")};
    host->defaultRoute = "eth0";
    // The text has mixed case and a trailing newline, as a raw reading may have; the answer is
    // expected in lower case without separators. lo has an address too, so taking the wrong
    // interface would show as twelve zeros.
    host->hardware = {{"eth0", "0A:1b:2C:3d:4E:5f\n"}, {"lo", "00:00:00:00:00:00"}};
    host->model = "ThinkCentre M720q";
    EXPECT_EQ(KelvraGlobal::getMineIPAddress(), "192.168.10.20");
    EXPECT_EQ(KelvraGlobal::getMineMacAddress(), "0a1b2c3d4e5f");
    EXPECT_EQ(KelvraGlobal::machineModel(), "ThinkCentre M720q");

    // An empty model gives the fixed fallback text, while a missing hardware address stays empty.
    host->model.clear();
    host->hardware.clear();
    EXPECT_EQ(KelvraGlobal::machineModel(), "Just an Apple Computer");
    EXPECT_EQ(KelvraGlobal::getMineMacAddress(), "");

    host->addresses = {entry("lo", "127.0.0.1", true)};
    // isNull() is stricter than a comparison with "": with only loopback left, the result must be
    // a null string and not merely an empty one.
    EXPECT_TRUE(KelvraGlobal::getMineIPAddress().isNull());
}

// The text must have exactly six fields of one or two hex digits, and short fields are padded:
// 0:1:2 becomes 000102. One bad field, such as "fg" or the three digits "1ff", empties the whole
// result instead of giving part of an address.
TEST_F(HostTest, HardwareAddressTextMustBeSixHexBytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"aa:bb:cc:dd:ee:ff", "aabbccddeeff"},
        {"AA:BB:CC:0:1:2", "aabbcc000102"},
        {"aa:bb:cc:dd:ee", ""},
        {"aa:bb:cc:dd:ee:ff:00", ""},
        {"aa:bb:cc:dd:ee:fg", ""},
        {"aa:bb:cc:dd:ee:1ff", ""},
        {"", ""},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(KelvraGlobal::hardwareAddressDigits(text), want) << text;
}

// Either a Wi-Fi name or an own address outside loopback is enough. The three stages try neither,
// the address alone and the name alone.
TEST_F(HostTest, WifiGateAcceptsAWiredHostWithAnOwnAddress) {
    // No Wi-Fi name, no address: no network.
    host->addresses = {entry("lo", "127.0.0.1", true)};
    EXPECT_EQ(KelvraGlobal::getCurrentSSID(), "");
    EXPECT_FALSE(KelvraGlobal::isConnectWIFI());
    // Wired: no name, but a valid own address.
    host->addresses.push_back(entry("eth0", "10.0.0.5"));
    EXPECT_EQ(KelvraGlobal::getCurrentSSID(), "");
    EXPECT_TRUE(KelvraGlobal::isConnectWIFI());
    // Wi-Fi: the name comes from NetworkManager.
    host->wifi = {"Meeting Room 3", "wlan0"};
    // Taking eth0 away again leaves only loopback, so the gate can open only because of the Wi-Fi
    // name.
    host->addresses = {entry("lo", "127.0.0.1", true)};
    EXPECT_EQ(KelvraGlobal::getCurrentSSID(), "Meeting Room 3");
    EXPECT_TRUE(KelvraGlobal::isConnectWIFI());
}

// The sources are added from weakest to strongest and none is removed, so each new name has to win
// over those already there: the interface, then its connection, then the Wi-Fi name.
TEST_F(HostTest, CurrentNetworkIsTheWifiNameElseTheWiredConnectionElseItsInterface) {
    host->addresses = {entry("lo", "127.0.0.1", true)};
    EXPECT_EQ(KelvraGlobal::currentNetworkName(), "");
    host->addresses.push_back(entry("enp2s0", "10.0.0.5"));
    EXPECT_EQ(KelvraGlobal::currentNetworkName(), "enp2s0");
    host->connections["enp2s0"] = "Wired connection 1";
    EXPECT_EQ(KelvraGlobal::currentNetworkName(), "Wired connection 1");
    host->wifi = {"Meeting Room 3", "wlan0"};
    EXPECT_EQ(KelvraGlobal::currentNetworkName(), "Meeting Room 3");
}

TEST_F(HostTest, MonitorReportsNameAndAddressChangesOnly) {
    struct Recorder : WifiEventDelegate {
        QStringList calls;
        void ssidDidChangeForWiFiInterfaceWithName(const QString& name) override { calls << name; }
    };
    auto recorder = std::make_shared<Recorder>();
    host->addresses = {entry("eth0", "10.0.0.5")};
    // A bus path that does not exist rules out signals, and the long interval keeps periodic
    // readings out of the test, so the explicit check() calls decide what is read.
    WifiMonitor monitor(QStringLiteral("unix:path=/nonexistent/bus"), 3600);
    monitor.setDelegate(recorder);
    EXPECT_FALSE(monitor.start());  // no NetworkManager on that bus: reads periodically
    // Nothing has changed since the start, so the first check must stay silent: the state found at
    // the start is the baseline and not an event.
    monitor.check();
    EXPECT_TRUE(recorder->calls.isEmpty());
    host->wifi = {"Office", "wlan0"};
    monitor.check();
    host->addresses = {entry("eth0", "10.0.0.6")};
    monitor.check();
    // A second check on an unchanged network must add nothing; the list below would otherwise hold
    // four entries.
    monitor.check();
    host->wifi = {};
    host->addresses.clear();
    monitor.check();
    EXPECT_EQ(recorder->calls, (QStringList{"wlan0", "wlan0", ""}));
}

// A failed reading must leave the last known state in place. If it were stored as "no network",
// both the failure and the return to the same address would be reported as changes.
TEST_F(HostTest, AReadingThatFailsIsNoChangeOfNetwork) {
    struct Recorder : WifiEventDelegate {
        QStringList calls;
        void ssidDidChangeForWiFiInterfaceWithName(const QString& name) override { calls << name; }
    };
    auto recorder = std::make_shared<Recorder>();
    host->addresses = {entry("eth0", "10.0.0.5")};
    WifiMonitor monitor(QStringLiteral("unix:path=/nonexistent/bus"), 3600);
    monitor.setDelegate(recorder);
    monitor.start();
    host->unreadable = true;
    EXPECT_FALSE(KelvraGlobal::readNetworkState());
    monitor.check();
    monitor.check();
    host->unreadable = false;
    // The network reads exactly as it did before the failure, so this check has nothing to tell.
    monitor.check();
    EXPECT_TRUE(recorder->calls.isEmpty());
    // A real change that happened while the network could not be read is told once it can.
    host->unreadable = true;
    host->addresses = {entry("eth0", "10.0.0.6")};
    // The address is already different here, but the monitor cannot know that yet. The one
    // expected call comes from the next check, which compares with the state from before the
    // failure.
    monitor.check();
    host->unreadable = false;
    monitor.check();
    EXPECT_EQ(recorder->calls, QStringList{"eth0"});
    // Before "::" the compiler looks only for names that can be a scope, so this "host" is not the
    // fixture's member of the same name.
    const std::optional<host::NetworkState> state = KelvraGlobal::readNetworkState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->usable);
}

// The system's own reading with every descriptor taken: not an empty network but no reading.
TEST(SystemNetworkReading, WithoutADescriptorLeftItIsUnknown) {
    // The real provider is used here, but with a bus path that does not exist, so the result does
    // not depend on a NetworkManager running on the machine.
    const auto system = makeSystemHostInfoProvider(QStringLiteral("unix:path=/nonexistent/bus"));
    setHostInfoProvider(system);
    const std::optional<NetworkReading> before = system->readNetwork();
    ASSERT_TRUE(before);
    struct Recorder : WifiEventDelegate {
        QStringList calls;
        void ssidDidChangeForWiFiInterfaceWithName(const QString& name) override { calls << name; }
    };
    auto recorder = std::make_shared<Recorder>();
    WifiMonitor monitor(QStringLiteral("unix:path=/nonexistent/bus"), 3600);
    monitor.setDelegate(recorder);
    monitor.start();
    {
        // The descriptors stay taken until the end of this block. The readings after it show that
        // the provider recovers once they are free again.
        test::DescriptorFill fill;
        // If the table could not be filled, a reading could still succeed and the checks below
        // would prove nothing.
        ASSERT_TRUE(fill.full());
        EXPECT_FALSE(system->readNetwork());
        EXPECT_FALSE(KelvraGlobal::readNetworkState());
        monitor.check();
    }
    const std::optional<NetworkReading> after = system->readNetwork();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->addresses.size(), before->addresses.size());
    monitor.check();
    EXPECT_TRUE(recorder->calls.isEmpty()) << recorder->calls.join(',').toStdString();
    // This test does not use the HostTest fixture, so it takes its provider out itself.
    setHostInfoProvider(nullptr);
}

TEST(InputChecks, AddressPinAndCharacterTests) {
    struct Case {
        QString text;
        bool ip, pinCount, dot, below257, digits, upper;
    };
    // Code units 256 and 257 are the two sides of the limit in removeChinese(), which despite its
    // name removes nothing: it returns whether the text stays within that limit.
    const QString u256 = QString(QChar(char16_t(256)));
    const QString u257 = QString(QChar(char16_t(257)));
    const Case cases[] = {
        {"192.168.1.10", true, false, true, true, false, false},
        {"255.255.255.255", true, false, true, true, false, false},
        {"256.1.1.1", false, false, true, true, false, false},
        {"1.2.3", false, false, true, true, false, false},
        {" 1.2.3.4", false, true, true, true, false, false},
        {"01.2.3.4", false, true, true, true, false, false},
        {"12345", false, false, false, true, true, false},
        {"123456", false, true, false, true, true, false},
        {"1234567", false, false, false, true, true, false},
        {"ABCDEFGH", false, true, false, true, false, true},
        {"ABCDEFGHI", false, false, false, true, false, true},
        {"ABCdEFGH", false, true, false, true, false, false},
        {"", false, false, false, true, true, true},
        {"ab" + u256, false, false, false, true, false, false},
        {"ab" + u257, false, false, false, false, false, false},
        {QString::fromUtf8("会议室"), false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(KelvraGlobal::isValidIPAddress(c.text), c.ip);
        EXPECT_EQ(KelvraGlobal::ifEnterPinCountIsValid(c.text), c.pinCount);
        EXPECT_EQ(KelvraGlobal::ifContainDot(c.text), c.dot);
        EXPECT_EQ(KelvraGlobal::removeChinese(c.text), c.below257);
        EXPECT_EQ(KelvraGlobal::compareCharter(c.text), c.digits);
        // The number in the name is not checked: "12345" and "1234567" both pass, just as the nine
        // letters "ABCDEFGHI" pass ifEightBigCharPin(). Callers that need the length must also ask
        // ifEnterPinCountIsValid().
        EXPECT_EQ(KelvraGlobal::ifSixNumberPin(c.text), c.digits);
        EXPECT_EQ(KelvraGlobal::ifEightBigCharPin(c.text), c.upper);
    }
}

// Parsing skips leading white space and an optional 0x, then stops at the first character that is
// not a hex digit, so "12g4" gives 0x12. Without a single digit the result is 0, which cannot be
// told apart from a real zero.
TEST(Features, HexParseAndBits) {
    // The wanted values are 64 bits wide so that the sign shows: ffffffff must come out as -1 and
    // not as 4294967295. The nine digits of 1ffffffff also end at -1.
    const std::pair<QString, int64_t> cases[] = {
        {"1000040", 0x1000040},
        {"0x200", 512},
        {"0X200", 512},
        {"ffffffff", -1},
        {"zz", 0},
        {"12g4", 0x12},
        {"  \t7f", 0x7f},
        {"0x", 0},
        {"0xg", 0},
        {"", 0},
        {"1ffffffff", -1},
        {"80000000", -2147483648LL},
        {"7fffffff", 0x7fffffff},
        {"DeadBeef", static_cast<int32_t>(0xDEADBEEF)},
        {QString(), 0},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(KelvraGlobal::numberWithHexString(text), want) << text.toStdString();

    EXPECT_TRUE(KelvraGlobal::isSupportMasterCon(0x100000));
    // 0xEFFFFF has every bit of the low 24 set except 0x100000. It is the larger number, so only a
    // test of that single bit gives false.
    EXPECT_FALSE(KelvraGlobal::isSupportMasterCon(0xEFFFFF));
    EXPECT_TRUE(KelvraGlobal::judgeZopiAtv(0x1000000));
    // All 24 bits below 0x1000000 are set, and none of them may count.
    EXPECT_FALSE(KelvraGlobal::judgeZopiAtv(0x0FFFFFF));
}

// Ages are in seconds and counts are cut off, not rounded: 119 minutes is 1 hour, and 70 days is 2
// months. A time in the future (-5000) counts as the first minute. The keys have a singular form
// for minute, day, month and year, but one hour still uses "Timestamp_hours".
TEST(TimeAgo, KeysAndCountsForAFixedClock) {
    const double now = 1700000000.0;
    // The clock keeps its own copy of the time, so it stays valid after the configuring lambda has
    // returned.
    test::changeConfig([now](RuntimeConfig& c) { c.clock = [now] { return now; }; });
    struct Case {
        double ago;
        const char* key;
        int count;
    } cases[] = {
        {30, "Timestamp_minute", 1},
        {-5000, "Timestamp_minute", 1},
        {59.9, "Timestamp_minute", 1},
        {60, "Timestamp_minutes", 1},
        {119 * 60, "Timestamp_hours", 1},
        {90 * 60, "Timestamp_hours", 1},
        {23 * 3600 + 3599, "Timestamp_hours", 23},
        {86400, "Timestamp_day", 1},
        {29 * 86400, "Timestamp_days", 29},
        {45 * 86400, "Timestamp_month", 1},
        {70 * 86400, "Timestamp_months", 2},
        {400 * 86400, "Timestamp_year", 1},
        {800 * 86400, "Timestamp_years", 2},
    };
    for (const Case& c : cases) {
        const KelvraGlobal::TimeAgo got = KelvraGlobal::usageHistoryKey(c.ago);
        EXPECT_EQ(got.key, c.key) << c.ago;
        EXPECT_EQ(got.count, c.count) << c.ago;
        // usageHistory() takes a point in time, whereas usageHistoryKey() takes an age. The
        // expected text is built from the same string table, so the loop checks the choice of key
        // and count and not the wording.
        EXPECT_EQ(KelvraGlobal::usageHistory(now - c.ago),
                  localizedString(c.key).replace("%1", QString::number(c.count)));
    }
    // Every comparison with NaN is false, so it would fall through a chain of limits; it must give
    // an empty key instead.
    EXPECT_EQ(KelvraGlobal::usageHistoryKey(std::nan("")).key, "");
    EXPECT_EQ(KelvraGlobal::usageHistoryKey(1e300).key, "Timestamp_years");  // no overflow
    // Unlike the loop, this compares with literal text and so fixes the wording itself.
    EXPECT_EQ(KelvraGlobal::usageHistory(now - 3 * 3600), "3 h ago");
    EXPECT_EQ(KelvraGlobal::usageHistory(std::nan("")), "");
    // Puts a default configuration back, so that the fixed clock does not reach later tests.
    setRuntimeConfig({});
}

// The count goes into the first "%1" only, and a second one stays in the text. QString::arg()
// would replace both.
TEST(TimeAgo, TheLocalisedTextIsNeverAFormat) {
    // A translation carrying printf conversions comes out as it stands, with only "%1" replaced.
    EXPECT_EQ(KelvraGlobal::textWithCount("%s %n %d vor %1 Tagen %1", 3),
              "%s %n %d vor 3 Tagen %1");
    // A text without a placeholder is returned unchanged and the count is dropped.
    EXPECT_EQ(KelvraGlobal::textWithCount("gerade eben", 1), "gerade eben");
}

// The list holds repeated entries: 114 in all but 110 different ones, with "m3u" there twice.
// Removing duplicates or sorting would therefore change the size, the first or the last entry that
// this test fixes.
TEST(ShareTypes, ListAndMimeTableCounts) {
    const QStringList types = KelvraGlobal::getSupportedShareFileTypes();
    EXPECT_EQ(types.size(), 114);
    EXPECT_EQ(QSet<QString>(types.begin(), types.end()).size(), 110);
    EXPECT_EQ(types.first(), "mp1");
    EXPECT_EQ(types.last(), "mp3");
    EXPECT_EQ(types.count("m3u"), 2);

    const QHash<QString, QString> mime = KelvraGlobal::getAllMimeType();
    EXPECT_EQ(mime.size(), 111);
    const std::pair<const char*, const char*> values[] = {
        {".aac", "audio/aac-adts"},
        {".mp2", "audio/x-mpeg"},
        {".m3u", "application/x-mpegurl"},
        {".m3u8", "audio/x-mpegurl"},
        {".mp4", "video/mp4"},
        {".mkv", "video/*"},
        {".docx", "application/msword"},
        {".xmf", "audio/midi"},
        {"*/*", ""},
        {".pptx", "application/vnd.ms-powerpoint"},
    };
    for (const auto& [key, type] : values) EXPECT_EQ(mime.value(key, "missing"), type) << key;
    EXPECT_FALSE(mime.contains(".MP4"));
    // Every shareable type has a MIME type.
    for (const QString& t : types) EXPECT_TRUE(mime.contains("." + t)) << t.toStdString();
}

TEST(Digests, KnownVectors) {
    EXPECT_EQ(md5String(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha1String("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha256String("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha512String("abc"),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    // The digests without a key stop at the first zero byte.
    EXPECT_EQ(md5String(QString::fromUtf8("abc\0def", 7)), md5String("abc"));
    // UTF-8 bytes of the text.
    EXPECT_EQ(md5String(QString::fromUtf8("\xc3\xa9")), "66ddcd97cfdeabb2f6fb8a999b4bc76f");

    // RFC 2202 / RFC 4231 test case 2.
    const QString key = "Jefe", data = "what do ya want for nothing?";
    EXPECT_EQ(hmacSHA1StringWithKey(data, key), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(hmacSHA256StringWithKey(data, key),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hmacSHA512StringWithKey(data, key),
              "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
              "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
    // The keyed digests take every byte (zero bytes too); a key longer than the block is first
    // hashed; empty texts and keys; UTF-8 bytes of both.
    EXPECT_EQ(hmacSHA256StringWithKey(QString::fromUtf8("a\0b", 3), QString(150, QLatin1Char('k'))),
              "5221b0b970d2bb549c4d499b3be65b9852e4ea75c40abc5d79feb14e7fa0fbc9");
    EXPECT_EQ(hmacSHA512StringWithKey("", ""),
              "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac673"
              "0c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47");
    EXPECT_EQ(
        hmacSHA1StringWithKey(QString::fromUtf8("\xe4\xb8\xad"), QString::fromUtf8("\xc3\xa9")),
        "2bc58052339aef2d7e51f5cbf380f74a726ecf59");
    // A null string is hashed like an empty one: this is the SHA-1 of no bytes.
    EXPECT_EQ(sha1String(QString()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // 0x00 and 0x0f show that each byte gives two digits with a leading zero.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(stringFromBytes(bytes, 4), "000fa0ff");
    EXPECT_EQ(stringFromBytes(bytes, 0), "");
    // A negative count must give empty text and not turn into a huge unsigned length.
    EXPECT_EQ(stringFromBytes(bytes, -3), "");
}

// ---- NetworkManager on a private bus ----------------------------------------------------------------

namespace {

// A private message bus for one test.
class PrivateBus {
public:
    // Each way of failing leaves the address empty, and the tests skip themselves when they see
    // that.
    PrivateBus() {
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty()) return;
        // --nofork keeps the daemon as this very child, so that terminate() reaches it.
        // --print-address=1 writes the address to standard output, where QProcess can read it.
        process_.start(daemon, {"--session", "--nofork", "--print-address=1"});
        if (!process_.waitForStarted(5000)) return;
        // Waits for a whole line, because a partly written address would be useless. After a
        // timeout the line is empty, and so is the address.
        test::pumpUntil([&] { return process_.canReadLine(); }, 5000);
        address_ = QString::fromUtf8(process_.readLine()).trimmed();
    }
    // Stops the daemon with the test; the wait is bounded, so a daemon that hangs cannot block for
    // longer than 3 seconds here.
    ~PrivateBus() {
        process_.terminate();
        process_.waitForFinished(3000);
    }
    QString address() const { return address_; }

private:
    QProcess process_;
    QString address_;
};

// Serves as the service name, as the main interface and as the prefix of the more specific
// interfaces.
const QString kNm = "org.freedesktop.NetworkManager";
const QString kWired = "/org/freedesktop/NetworkManager/Devices/1";
const QString kWifi = "/org/freedesktop/NetworkManager/Devices/2";
const QString kAccessPoint = "/org/freedesktop/NetworkManager/AccessPoint/7";
const QString kWiredActive = "/org/freedesktop/NetworkManager/ActiveConnection/3";

// NetworkManager as far as the host information reads it: one wired and one Wi-Fi device, the
// Wi-Fi device's access point and the wired device's active connection.
class FakeNetworkManager : public QDBusVirtualObject {
public:
    QByteArray ssid = "Office 5G";  // empty: no active access point
    QString wiredConnection = "Wired connection 1";  // empty: none active

    QString introspect(const QString&) const override { return QString(); }
    // Returning true means that a reply has been sent. False leaves the message to QtDBus, which
    // answers with an error, so a caller is not left waiting.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
        if (m.interface() == kNm && m.member() == "GetDevices") {
            c.send(m.createReply(QVariant::fromValue(
                QList<QDBusObjectPath>{QDBusObjectPath(kWired), QDBusObjectPath(kWifi)})));
            return true;
        }
        if (m.interface() == kNm && m.member() == "GetDeviceByIpIface") {
            const QString name = m.arguments().value(0).toString();
            // Any other name, such as "veth9" in the test below, gets an error reply, just like a
            // device that NetworkManager does not know.
            if (name == "eth0" || name == "wlp3s0")
                c.send(m.createReply(
                    QVariant::fromValue(QDBusObjectPath(name == "eth0" ? kWired : kWifi))));
            else
                c.send(m.createErrorReply("org.freedesktop.NetworkManager.UnknownDevice", name));
            return true;
        }
        // The check for two arguments also protects the indexing that follows.
        if (m.interface() != "org.freedesktop.DBus.Properties" || m.member() != "Get" ||
            m.arguments().size() != 2)
            return false;
        const QString iface = m.arguments()[0].toString(), name = m.arguments()[1].toString();
        // Stays invalid unless one of the lines below matches, and that is what marks an unknown
        // property further down. An empty string is still a valid value.
        QVariant value;
        // The unsigned literal matters because the property travels as an unsigned 32-bit number.
        // 1 is a wired device and 2, below, a Wi-Fi one.
        if (m.path() == kWired && name == "DeviceType") value = 1u;
        if (m.path() == kWired && name == "Interface") value = QString("eth0");
        if (m.path() == kWifi && name == "DeviceType") value = 2u;
        if (m.path() == kWifi && name == "Interface") value = QString("wlp3s0");
        // An object path cannot be empty on D-Bus, so "/" stands for "no access point"; the active
        // connection uses the same convention.
        if (m.path() == kWifi && iface == kNm + ".Device.Wireless" && name == "ActiveAccessPoint")
            value = QVariant::fromValue(QDBusObjectPath(ssid.isEmpty() ? "/" : kAccessPoint));
        // The name goes out as a byte array and not as a string, because an SSID is a sequence of
        // bytes.
        if (m.path() == kAccessPoint && name == "Ssid") value = ssid;
        if (m.path() == kWired && name == "ActiveConnection")
            value = QVariant::fromValue(QDBusObjectPath(wiredConnection.isEmpty() ? "/" : kWiredActive));
        if (m.path() == kWiredActive && iface == kNm + ".Connection.Active" && name == "Id")
            value = wiredConnection;
        if (!value.isValid()) {
            c.send(m.createErrorReply(QDBusError::UnknownProperty, name));
            return true;
        }
        // The Get call returns a variant, so the value needs the QDBusVariant wrapper; a bare
        // value would give the reply another signature.
        c.send(m.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }
};

// The fake, served from the main thread on its own connection.
struct ServedNetworkManager {
    explicit ServedNetworkManager(const QString& address)
        : connection(QDBusConnection::connectToBus(address, "fake-network-manager")) {
        // The steps stop at the first failure and "registered" then stays false, which the tests
        // assert. SubPath lets the one object answer for every device, access point and connection
        // path below the root.
        registered = connection.isConnected() && connection.registerService(kNm) &&
                     connection.registerVirtualObject("/org/freedesktop/NetworkManager", &fake,
                                                      QDBusConnection::SubPath);
    }
    // Takes the object off the bus while it still exists, then gives up the service name and the
    // named connection, so that a later test can use both again.
    ~ServedNetworkManager() {
        connection.unregisterObject("/org/freedesktop/NetworkManager",
                                    QDBusConnection::UnregisterTree);
        connection.unregisterService(kNm);
        QDBusConnection::disconnectFromBus("fake-network-manager");
    }
    FakeNetworkManager fake;
    QDBusConnection connection;
    bool registered = false;
};

// Reads the provider on another thread while the main thread serves the fake.
WifiNetwork readWifi(const std::shared_ptr<HostInfoProvider>& provider) {
    // The call waits for replies that the main thread has to send, so it cannot run on the main
    // thread itself. std::launch::async forces a real thread; a deferred call would never become
    // ready in the loop below.
    auto result = std::async(std::launch::async, [provider] { return provider->wifiNetwork(); });
    test::pumpUntil(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        10000);
    return result.get();
}

}  // namespace

TEST(NetworkManager, WifiNameComesFromTheActiveAccessPoint) {
    PrivateBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    ServedNetworkManager nm(bus.address());
    ASSERT_TRUE(nm.registered);
    // The provider opens the bus by its address, so it talks to the fake over a real bus.
    const auto provider = makeSystemHostInfoProvider(bus.address());

    WifiNetwork wifi = readWifi(provider);
    EXPECT_EQ(wifi.name, "Office 5G");
    EXPECT_EQ(wifi.interfaceName, "wlp3s0");
    // The device is still listed, but its access point path is now "/". The interface name must
    // then be empty as well as the network name.
    nm.fake.ssid.clear();  // Wi-Fi device without an access point
    wifi = readWifi(provider);
    EXPECT_EQ(wifi.name, "");
    EXPECT_EQ(wifi.interfaceName, "");

    // A wired interface names its active connection; an unknown one, or none active, nothing.
    auto connectionOf = [&](const QString& name) {
        auto result = std::async(std::launch::async,
                                 [provider, name] { return provider->connectionName(name); });
        test::pumpUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            10000);
        return result.get();
    };
    EXPECT_EQ(connectionOf("eth0"), "Wired connection 1");
    EXPECT_EQ(connectionOf("veth9"), "");
    nm.fake.wiredConnection.clear();
    EXPECT_EQ(connectionOf("eth0"), "");

    // No NetworkManager on the bus, or no bus at all: the empty name.
    PrivateBus emptyBus;
    EXPECT_EQ(readWifi(makeSystemHostInfoProvider(emptyBus.address())).name, "");
    EXPECT_EQ(readWifi(makeSystemHostInfoProvider("unix:path=/nonexistent/bus")).name, "");
}

// The bus only supplies the trigger. What the monitor reads comes from the fixture's FakeHost, so
// the test changes host->wifi and lets the signal say that something has happened.
TEST_F(HostTest, MonitorReadsAgainWhenNetworkManagerSignals) {
    PrivateBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    ServedNetworkManager nm(bus.address());
    ASSERT_TRUE(nm.registered);
    struct Recorder : WifiEventDelegate {
        QStringList calls;
        void ssidDidChangeForWiFiInterfaceWithName(const QString& name) override { calls << name; }
    };
    auto recorder = std::make_shared<Recorder>();
    host->addresses = {entry("eth0", "10.0.0.5")};
    WifiMonitor monitor(bus.address(), 3600);
    monitor.setDelegate(recorder);
    // Here start() returns true because NetworkManager is on the bus, in contrast to the tests
    // with a path that does not exist.
    ASSERT_TRUE(monitor.start());

    // The new state is set before the signal goes out, so that the reading it causes already finds
    // it.
    host->wifi = {"Guest", "wlp3s0"};
    auto signal =
        QDBusMessage::createSignal(kWifi, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // The three arguments of PropertiesChanged in their fixed order: the interface, the changed
    // values, and the names of invalidated properties, here none.
    signal << kNm + ".Device.Wireless"
           << QVariantMap{{"ActiveAccessPoint", QVariant::fromValue(QDBusObjectPath(kAccessPoint))}}
           << QStringList();
    for (int i = 0; i < 3; ++i) nm.connection.send(signal);  // a burst: one reading
    EXPECT_TRUE(test::pumpUntil([&] { return !recorder->calls.isEmpty(); }, 5000));
    // Keeps pumping after the first call, so that a second one caused by the burst would still
    // arrive before the exact comparison.
    test::pumpFor(500);
    EXPECT_EQ(recorder->calls, QStringList{"wlp3s0"});
}
