// The discovery views and windows, offscreen: which view fills the main window as receivers come
// and go, the automatic connect, the entry and its suggestions, network changes, the end of a
// connection, the formatters, and the small windows' buttons and notifications. The search runs
// against a fake receiver on loopback (the broadcast target is injected).
#include <gtest/gtest.h>

#include <QTcpServer>

#include <QDesktopServices>
#include <QLabel>
#include <QListWidget>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>

#include "Discovery/DevicesManager.h"
#include "Global/RuntimeConfig.h"
#include "Global/KelvraGlobal.h"
#include "Global/RecordStore.h"
#include "Global/settings.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Others/FlatButton.h"
#include "Others/PeerTextLabel.h"
#include "Others/QDCustomBtn.h"
#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Others/TextFieldExpand/TextFieldExpand.h"
#include "Platform/HostInfo.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "Others/AddressSuggestions.h"
#include "DiscoveryWindows/ConnectTipWindowController.h"
#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "Others/DeviceInformationCellView.h"
#include "DiscoveryWindows/EnterPinWindowController.h"
#include "Others/MainWindowContent.h"
#include "DiscoveryWindows/PinOrIpFailWindowController.h"
#include "Others/PinOrIpFormatter.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "support/FakeReceiver.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

class Network : public HostInfoProvider {
public:
    QString name = "LabNet";
    QString address = "127.0.0.9";
    WifiNetwork wifiNetwork() override {
        return {name, name.isEmpty() ? QString() : QStringLiteral("wlan0")};
    }
    std::vector<InterfaceAddress> ipv4Addresses() override {
        if (address.isEmpty()) return {{"lo", "127.0.0.1", true}};
        return {{"lo", "127.0.0.1", true}, {"en0", address, false}};
    }
    QString defaultRouteInterface() override {
        return address.isEmpty() ? QString() : QStringLiteral("en0");
    }
    QString hardwareAddressText(const QString&) override { return {}; }
    QString machineModel() override { return {}; }
    QString connection;  // the wired connection's name on en0
    QString connectionName(const QString& interface) override {
        return interface == QLatin1String("en0") ? connection : QString();
    }
};

// A loopback port nobody listens on.
quint16 closedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

class DiscoveryViews : public ::testing::Test {
protected:
    // One receiver for the whole suite: the process's search socket is made once.
    static void SetUpTestSuite() {
        test::FakeReceiverConfig config;
        config.name = "Lab";
        config.features = 0x100;
        receiver_ = new test::FakeReceiver(config);
        ASSERT_TRUE(receiver_->start());
        test::searchOnLoopback(receiver_->udpPort());
    }
    static void TearDownTestSuite() {
        delete receiver_;
        receiver_ = nullptr;
    }

    void SetUp() override {
        Settings::reopenStandard();
        KelvraGlobal::resetForTesting();
        ObjectStore::resetDefaultStore();
        ObjectStore::setDefaultConfiguration(recordStoreConfiguration(1));
        network_ = std::make_shared<Network>();
        setHostInfoProvider(network_);
        ControlPorts ports;
        ports.mainControl = receiver_->tcpPort();
        // The connected session's other channels go to a closed port of the loopback.
        ports.masterControl = ports.directCast = closedPort();
        test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
        window_ = new QMainWindow();
        KelvraGlobal::setOnlyWindow(window_);
    }
    void TearDown() override {
        DevicesManager::defaultManager()->StopSearch();
        delete list_;
        delete window_;
        KelvraGlobal::resetForTesting();
        setHostInfoProvider(nullptr);
        ObjectStore::resetDefaultStore();
        Settings::reopenStandard();
    }

    // Start-up as the application delegate does it: the device list with the address-or-PIN view
    // handed to it, then the device list's view first (its set-up starts the search).
    void startUp(bool firstInstall) {
        Settings::standard().setString(firstInstall ? "isFirstTimeInstall" : "notFirstTimeInstall",
                                       defaults_key::ClientFirstTimeInstall);
        KelvraGlobal::setIsFirstSearchDevice(true);
        list_ = new ShowDeviceViewController(window_);
        search_ = new SearchDeviceViewController(window_);
        list_->setSearchDeviceViewController(search_);
        setMainContentView(list_->view());
        setMainContentView(search_);
        KelvraGlobal::setSearchView(search_);
    }

    static test::FakeReceiver* receiver_;
    test::ScopedHome home_;
    std::shared_ptr<Network> network_;
    QMainWindow* window_ = nullptr;
    ShowDeviceViewController* list_ = nullptr;
    SearchDeviceViewController* search_ = nullptr;
};

test::FakeReceiver* DiscoveryViews::receiver_ = nullptr;

// Takes the URLs the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
    Q_INVOKABLE void open(const QUrl& u) { urls << u; }
};

QString rowText(ShowDeviceViewController* v, int row, const char* name) {
    QListWidget* table = v->showDevice_listTableView();
    QWidget* rowView = table->itemWidget(table->item(row));
    auto* cell = rowView ? rowView->findChild<DeviceInformationCellView*>() : nullptr;
    if (!cell) return {};
    return QString(name) == "name" ? cell->shownName() : cell->shownAddress();
}

TEST_F(DiscoveryViews, TheFirstAnswerReplacesTheAddressOrPinView) {
    startUp(true);
    EXPECT_EQ(mainContentView(), search_);
    EXPECT_EQ(search_->searchDev_netTipTitle()->text(), KLocalized("SearchDevice_NetTipTitle"));
    EXPECT_EQ(search_->searchDev_currentNetTip()->text(),
              KLocalized("SearchDevice_CurrentNetTip") + "LabNet");
    ASSERT_TRUE(test::pumpUntil([&] { return mainContentView() == list_; }));
    EXPECT_FALSE(KelvraGlobal::getSearchView());
    ASSERT_EQ(list_->showDevice_listTableView()->count(), 1);
    EXPECT_EQ(rowText(list_, 0, "name"), "Lab");
    EXPECT_EQ(rowText(list_, 0, "ip"), "127.0.0.1");
    EXPECT_TRUE(list_->isSearching());
    // The first run after installation never connects by itself, even to a.b.c.1.
    test::pumpFor(200);
    EXPECT_EQ(mainContentView(), list_);
    EXPECT_FALSE(KelvraGlobal::getIsFirstSearchDevice());

    // A whole period without any answer empties the list and brings the address-or-PIN view back.
    list_->compareDeviceList();  // the answers of this period are taken
    list_->compareDeviceList();  // and then none came
    EXPECT_EQ(mainContentView(), search_);
    EXPECT_EQ(list_->showDevice_listTableView()->count(), 0);
}

// A receiver at a.b.c.1 that is not the gateway of the interface its reply came in on (the loopback
// has none) stays a row for the user, also when the history holds its address: an address is no
// identity. Its row's button connects it; the end of the connection comes back to discovery and
// writes the history record.
TEST_F(DiscoveryViews, AKnownAddressAtDotOneIsLeftToTheUserAndItsRowConnects) {
    HistoryDeviceList before;
    before.deviceIp = "127.0.0.1";
    before.deviceName = "Lab before";
    before.timeInterval = 1000;
    ASSERT_TRUE(KelvraGlobal::record_insertOrUpdate(before));
    startUp(false);
    ASSERT_TRUE(test::pumpUntil(
        [&] { return mainContentView() == list_ && !KelvraGlobal::getIsFirstSearchDevice(); }));
    EXPECT_FALSE(KelvraGlobal::getTempChoseDevice());
    EXPECT_FALSE(KelvraGlobal::getChoseDevice());
    EXPECT_FALSE(KelvraGlobal::getIsConnecting());
    EXPECT_TRUE(list_->isSearching());
    QListWidget* table = list_->showDevice_listTableView();
    ASSERT_TRUE(test::pumpUntil([&] { return table->count() == 1; }));
    EXPECT_EQ(rowText(list_, 0, "ip"), "127.0.0.1");

    // The user's choice.
    list_->showDevice_connectButtonClickAction(0);
    ASSERT_TRUE(test::pumpUntil(
        [&] { return qobject_cast<ConnectSucceedViewController*>(mainContentView()); }));
    ASSERT_TRUE(KelvraGlobal::getChoseDevice());
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mDevicename(), "Lab");
    EXPECT_TRUE(KelvraGlobal::getIsConnecting());
    EXPECT_FALSE(list_->isSearching());  // the hand-off stops the search
    EXPECT_EQ(
        static_cast<ConnectSucceedViewController*>(mainContentView())->connectSucceedDelegate(),
        static_cast<ConnectSucceedOperator*>(list_));

    // The end of the connection: history record, search again, back to discovery.
    NotificationCenter::defaultCenter().post("disConnectOperator");
    EXPECT_FALSE(KelvraGlobal::getIsConnecting());
    EXPECT_TRUE(list_->isSearching());
    // Back to discovery: the list when it still holds the receiver (a reply that came after the
    // hand-off), else the address-or-PIN view.
    EXPECT_TRUE(mainContentView() == search_ || mainContentView() == list_);
    ASSERT_TRUE(test::pumpUntil([] {
        const auto record = KelvraGlobal::record_selectByIp("127.0.0.1");
        return record && record->deviceName == "Lab";
    }));
    ASSERT_TRUE(test::pumpUntil([&] { return mainContentView() == list_ && table->count() == 1; }));
    // The row now tells when the receiver was last used.
    auto* used = table->itemWidget(table->item(0))->findChild<QLabel*>("tableCellView");
    ASSERT_TRUE(used);
    EXPECT_NE(used->text(), KLocalized("Timestamp_nil"));
}

// A row whose receiver answered the search but nothing on its control port (a forged reply): no
// connected view, and an end of connection afterwards (a lost network) writes no history record.
TEST_F(DiscoveryViews, ARowWithoutAControlChannelShowsNoConnectionAndRecordsNothing) {
    ControlPorts ports = runtimeConfig().control;
    ports.mainControl = closedPort();
    test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
    startUp(false);
    QListWidget* table = list_->showDevice_listTableView();
    ASSERT_TRUE(test::pumpUntil([&] { return mainContentView() == list_ && table->count() == 1; }));
    list_->showDevice_connectButtonClickAction(0);
    ASSERT_TRUE(test::pumpUntil(
        [] { return PinOrIpFailWindowController::sharedInteractionTipWindow()->isVisible(); }));
    EXPECT_EQ(mainContentView(), list_);
    EXPECT_FALSE(KelvraGlobal::getIsConnecting());
    NotificationCenter::defaultCenter().post("disConnectOperator");
    EXPECT_TRUE(KelvraGlobal::record_selectAll().empty());
    PinOrIpFailWindowController::sharedInteractionTipWindow()->hide();
}

TEST_F(DiscoveryViews, EntryEditsSuggestionsAndEmptyReturn) {
    startUp(true);
    ASSERT_TRUE(test::pumpUntil([&] { return mainContentView() == list_; }));
    window_->show();
    TextFieldExpand* edit = list_->showDevice_ipOrPinEdit();

    // The formatter gives capitals and stops at 15 characters of its set.
    edit->setFocus();
    QTest::keyClicks(edit, "abc-d e.1234567890123");
    EXPECT_EQ(edit->text(), "ABCDE.123456789");
    EXPECT_EQ(list_->tmpEditVal(), "ABCDE.123456789");

    // Return on an empty entry shows the empty-input tip.
    edit->clear();
    list_->show_EnterKeyIsUpOperator(36);
    EXPECT_TRUE(list_->showDevice_InputEmptyTip()->isVisible());
    QTest::keyClicks(edit, "1");
    EXPECT_FALSE(list_->showDevice_InputEmptyTip()->isVisible());

    // While the connect tip shows, typing changes nothing.
    ConnectTipWindowController::sharedConnectTipWindow()->show();
    QTest::keyClicks(edit, "2");
    EXPECT_EQ(edit->text(), "1");
    ConnectTipWindowController::sharedConnectTipWindow()->closeWindow();

    // Suggestions: the connect-by-IP records, newest first, only after the click that focuses the entry.
    for (auto [ip, name, t] : {std::tuple{"10.0.0.1", "Old", 100.0},
                               {"10.0.0.2", " ", 300.0},
                               {"192.168.1.5", "Desk", 200.0}}) {
        ConnectByIpDeviceList r;
        r.deviceIp = ip;
        r.deviceName = name;
        r.timeInterval = t;
        KelvraGlobal::record_insertOrUpdate_connectByIp(r);
    }
    AddressSuggestions* suggestions = list_->suggestions();
    EXPECT_TRUE(suggestions->items().empty());
    QMouseEvent click(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    list_->show_TextFieldMouseDownOperator(click);  // not just focused: nothing
    EXPECT_TRUE(suggestions->items().empty());
    list_->show_becomeFirstResponderOperator();
    list_->show_TextFieldMouseDownOperator(click);
    EXPECT_EQ(suggestions->shownTitles(),
              (QStringList{"10.0.0.2", "192.168.1.5  (Desk)", "10.0.0.1  (Old)"}));
    suggestions->refreshForText("10.");
    EXPECT_EQ(suggestions->shownTitles(), (QStringList{"10.0.0.2", "10.0.0.1  (Old)"}));
    list_->show_TextFieldMouseDownOperator(click);  // the flag went with the first click
    EXPECT_EQ(suggestions->shownTitles(), (QStringList{"10.0.0.2", "10.0.0.1  (Old)"}));
}

TEST_F(DiscoveryViews, NetworkChanges) {
    startUp(true);
    ASSERT_TRUE(test::pumpUntil([&] { return mainContentView() == list_; }));

    // While casting a change is ignored.
    KelvraGlobal::setIsCasting(true);
    network_->name.clear();
    network_->address.clear();
    list_->ssidDidChangeForWiFiInterfaceWithName("wlan0");
    test::pumpFor(50);
    EXPECT_EQ(mainContentView(), list_);
    KelvraGlobal::setIsCasting(false);

    // No network: the address-or-PIN view without entry, saying so.
    list_->ssidDidChangeForWiFiInterfaceWithName("wlan0");
    ASSERT_TRUE(test::pumpUntil([&] { return mainContentView() == search_; }));
    EXPECT_EQ(search_->searchDev_netTipTitle()->text(), KLocalized("NoWifi"));
    EXPECT_TRUE(search_->searchDev_ipOrPinEdit()->isHidden());
    EXPECT_TRUE(search_->searchDev_ipOrPinButton()->isHidden());
    EXPECT_TRUE(search_->searchDev_currentNetTip()->isHidden());

    // A wired network: the line names its connection, or its interface when it has no name.
    network_->name.clear();
    network_->address = "127.0.0.9";
    network_->connection = "Wired connection 1";
    list_->ssidDidChangeForWiFiInterfaceWithName("wlan0");
    ASSERT_TRUE(test::pumpUntil([&] { return !search_->searchDev_ipOrPinEdit()->isHidden(); }));
    EXPECT_EQ(search_->searchDev_currentNetTip()->text(),
              KLocalized("SearchDevice_CurrentNetTip") + "Wired connection 1");
    network_->connection.clear();
    list_->locationAuthorizeChanged();
    EXPECT_EQ(search_->searchDev_currentNetTip()->text(),
              KLocalized("SearchDevice_CurrentNetTip") + "en0");

    // A Wi-Fi network again: the entry stays and the search starts over.
    network_->name = "Other";
    list_->ssidDidChangeForWiFiInterfaceWithName("wlan0");
    ASSERT_TRUE(test::pumpUntil([&] {
        return search_->searchDev_currentNetTip()->text() ==
               KLocalized("SearchDevice_CurrentNetTip") + "Other";
    }));
    ASSERT_TRUE(test::pumpUntil([&] { return mainContentView() == list_; }));
}

// Replies from many addresses, each with a name of its own, as a spoofing host floods them.
void floodSearchReplies(int replies, int addresses) {
    DevicesManager* manager = DevicesManager::defaultManager();
    for (int i = 0; i < replies; ++i) {
        const int a = i % addresses;
        const QByteArray reply = QStringLiteral("x:Flood-%1:8121:x:x:100:1e").arg(i).toUtf8();
        manager->didReceiveDatagram(reply,
                                    QStringLiteral("10.9.%1.%2").arg(a / 250).arg(a % 250 + 1));
        if (i % 500 == 499) QCoreApplication::processEvents();
    }
    bool drained = false;  // the handler posts each result: wait for what was posted before this
    MainQueue::runAsync([&drained] { drained = true; });
    ASSERT_TRUE(test::pumpUntil([&] { return drained; }, 60000));
}

// A flood of 20,000 replies from 2,000 addresses: the list keeps the newest 256, the table is
// rebuilt a few times a second at most, and nothing is kept while the search is stopped.
TEST_F(DiscoveryViews, ASearchFloodIsBounded) {
    startUp(true);
    ASSERT_TRUE(test::pumpUntil([&] { return mainContentView() == list_; }));
    const int reloadsBefore = list_->reloadCount();
    QElapsedTimer clock;
    clock.start();
    floodSearchReplies(20000, 2000);
    test::pumpFor(2 * ShowDeviceViewController::kRebuildIntervalMs);  // the held-back rebuild

    EXPECT_EQ(list_->liveList().devices().size(), LiveDeviceList::kMaxDevices);
    EXPECT_EQ(list_->liveList().devices().back().mDevicename(), "Flood-19999");
    EXPECT_LE(list_->liveList().updates().size(), LiveDeviceList::kMaxUpdates);
    // The rows are made a slice of time at a time: all of them come.
    EXPECT_TRUE(test::pumpUntil([&] {
        return list_->showDevice_listTableView()->count() ==
               static_cast<int>(LiveDeviceList::kMaxDevices);
    }));
    // Measured over the whole time, the wait for the rows included: a busy machine stretches it.
    const qint64 elapsed = clock.elapsed();
    EXPECT_LE(list_->reloadCount() - reloadsBefore,
              elapsed / ShowDeviceViewController::kRebuildIntervalMs + 2)
        << "rebuilt per reply rather than per interval";

    // Connected: the search and its compare are stopped, replies are not kept.
    list_->stopDeviceSearch();
    floodSearchReplies(2000, 2000);
    EXPECT_TRUE(list_->liveList().devices().empty());
    EXPECT_TRUE(list_->liveList().updates().empty());
}

TEST_F(DiscoveryViews, TenQuickClicksRevealTheLogFolder) {
    startUp(true);
    // A desktop with a file manager: xdg-open, and xdg-mime naming a program for folders.
    QTemporaryDir tools;
    for (const auto& [name, body] : {std::pair<QString, QByteArray>{"xdg-open", "exit 0\n"},
                                     {"xdg-mime", "echo files.desktop\n"}}) {
        QFile script(tools.filePath(name));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n" + body);
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", tools.path().toUtf8() + ":" + path);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    for (int i = 0; i < 9; ++i) QTest::mouseClick(search_, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(catcher.urls.isEmpty());
    QTest::mouseClick(search_, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].toLocalFile(), KelvraGlobal::appCachePath());
    QDesktopServices::unsetUrlHandler("file");
    qputenv("PATH", path);
}

// ---- Formatters -----------------------------------------------------------------------------------

TEST(DiscoveryFormatters, AddressOrPinAndPassword) {
    PinOrIpFormatter address;
    address.setInputMaxLength(15);
    PinFormatter password;
    password.setInputMaxLength(8);
    struct Case {
        QValidator* formatter;
        QString proposed;
        bool accepted;
        QString result;
        bool errorText;
    } cases[] = {
        {&address, "", true, "", false},
        {&address, "192.168.1.20", true, "192.168.1.20", false},
        {&address, "abthdvjx", true, "ABTHDVJX", false},  // the PIN field gives capitals
        {&address, "123456789012345", true, "123456789012345", false},
        {&address, "1234567890123456", false, "", false},  // the sixteenth is refused, without text
        {&address, "12 3", false, "", true},
        {&address, "12-3", false, "", true},
        {&password, "aBc123", true, "aBc123", false},  // the password is never changed
        {&password, "aBc12345", true, "aBc12345", false},
        {&password, "aBc123456", false, "", false},  // the ninth is refused
        {&password, "ab.c", false, "", true},
        {&password, "p\u00e4ss", false, "", true},
    };
    for (Case& c : cases) {
        QString text = c.proposed;
        int pos = 0;
        const bool accepted = c.formatter->validate(text, pos) != QValidator::Invalid;
        EXPECT_EQ(accepted, c.accepted) << c.proposed.toStdString();
        if (accepted) {
            EXPECT_EQ(text, c.result);
        }
        const QString error = static_cast<PinOrIpFormatter*>(c.formatter)->lastError();
        EXPECT_EQ(!error.isEmpty(), c.errorText) << c.proposed.toStdString();
        if (c.errorText) {
            EXPECT_EQ(error, QString::fromUtf8("不是数字和字母"));
        }
    }
}

// ---- Windows --------------------------------------------------------------------------------------

struct RecordingTipDelegate : ConnectTipOperator {
    QStringList calls;
    void showDev_cancelButtonClickOperator(bool byIp) override {
        calls << QString("show:%1").arg(byIp);
    }
    void searchDev_cancelButtonClickOperator(bool byIp) override {
        calls << QString("search:%1").arg(byIp);
    }
};

TEST(DiscoveryWindows, ConnectTipCancelGoesByIdentifierAndClosingTellsBothViews) {
    ConnectTipWindowController* tip = ConnectTipWindowController::sharedConnectTipWindow();
    RecordingTipDelegate delegate;
    QStringList posted;
    auto t1 = NotificationCenter::defaultCenter().observe(
        "showDev_connectTipWindowIsClose", [&](const Notification& n) { posted << n.name; });
    auto t2 = NotificationCenter::defaultCenter().observe(
        "searchDev_connectTipWindowIsClose", [&](const Notification& n) { posted << n.name; });
    tip->setConnectTipDelegate(&delegate);
    for (const char* id : {"showDev_ByIpConnect", "showDev_ByPinConnect", "searchDev_ByIpConnect",
                           "searchDev_ByPinConnect", "other"}) {
        tip->connectTip_cancelButton()->setIdentifier(id);
        tip->show();
        tip->connectTip_cancelButtonClickAction();
        EXPECT_FALSE(tip->isVisible());
    }
    EXPECT_EQ(delegate.calls, (QStringList{"show:1", "show:0", "search:1", "search:0"}));
    EXPECT_EQ(posted.size(), 10);
    EXPECT_EQ(posted.mid(0, 2), (QStringList{"showDev_connectTipWindowIsClose",
                                             "searchDev_connectTipWindowIsClose"}));
    tip->setConnectTipDelegate(nullptr);
}

TEST(DiscoveryWindows, PasswordWindow) {
    test::ScopedHome home;
    KelvraGlobal::resetForTesting();
    EnterPinWindowController* window = EnterPinWindowController::sharedInteractionTipWindow();
    window->showWindow();
    // Confirming nothing shows the empty-input tip and keeps the window.
    window->enterPin_confirmButtonClickAction();
    EXPECT_TRUE(window->enterPin_inputEmptyTip()->isVisible());
    EXPECT_TRUE(window->isVisible());
    // The typed password is kept as typed.
    QTest::keyClicks(window->enterPin_pinTextField(), "aB3.x");
    EXPECT_EQ(window->tmpEditVal(), "aB3x");
    EXPECT_FALSE(window->enterPin_inputEmptyTip()->isVisible());
    window->enterPin_EnterKeyIsUpOperator(
        36);  // Return confirms: sent (no socket here), closed, emptied
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->enterPin_pinTextField()->text().isEmpty());
    EXPECT_TRUE(window->tmpEditVal().isEmpty());

    // Cancel tells both views and forgets the receiver.
    QStringList posted;
    auto t1 = NotificationCenter::defaultCenter().observe(
        "showDev_enterPinWindowIsClose", [&](const Notification& n) { posted << n.name; });
    auto t2 = NotificationCenter::defaultCenter().observe(
        "searchDev_enterPinWindowIsClose", [&](const Notification& n) { posted << n.name; });
    KelvraGlobal::setTempChoseDevice(makeDevice(Device()));
    window->showWindow();
    QTest::keyClicks(window->enterPin_pinTextField(), "abc");
    window->enterPin_cancelButtonClickAction();
    EXPECT_EQ(posted,
              (QStringList{"showDev_enterPinWindowIsClose", "searchDev_enterPinWindowIsClose"}));
    EXPECT_FALSE(KelvraGlobal::getTempChoseDevice());
    EXPECT_TRUE(window->enterPin_pinTextField()->text().isEmpty());
}

TEST(DiscoveryWindows, ReEnterWindow) {
    KelvraGlobal::resetForTesting();
    PinOrIpFailWindowController* fail = PinOrIpFailWindowController::sharedInteractionTipWindow();
    EnterPinWindowController* password = EnterPinWindowController::sharedInteractionTipWindow();
    password->hide();
    // A refused PIN password: the window closes, nothing else; the PIN flag stays.
    fail->pinOripFail_reEnterButton()->setIdentifier("pinCheckFail");
    KelvraGlobal::setIsConnectByPin(true);
    fail->showWindow();
    fail->reEnterButtonClickAction();
    EXPECT_FALSE(fail->isVisible());
    EXPECT_FALSE(password->isVisible());
    EXPECT_TRUE(KelvraGlobal::getIsConnectByPin());
    // A refused address password: the password window again; both flags cleared.
    KelvraGlobal::setIsConnectByPin(false);
    KelvraGlobal::setIsConnectByIp(true);
    fail->showWindow();
    QTest::keyRelease(fail, Qt::Key_Return);
    EXPECT_FALSE(fail->isVisible());
    EXPECT_TRUE(password->isVisible());
    EXPECT_FALSE(KelvraGlobal::getIsConnectByIp());
    password->hide();
    // A wrong address or PIN: the flags are cleared.
    fail->pinOripFail_reEnterButton()->setIdentifier("ipOrPinConnect");
    KelvraGlobal::setIsConnectByPin(true);
    fail->showWindow();
    fail->reEnterButtonClickAction();
    EXPECT_FALSE(KelvraGlobal::getIsConnectByPin());
    EXPECT_FALSE(password->isVisible());
}

TEST(DiscoveryWindows, NoticeWindow) {
    MasterControlWarnWindowController* warn =
        MasterControlWarnWindowController::sharedInteractionTipWindow();
    QStringList posted;
    std::vector<NotificationCenter::Token> tokens;
    for (const char* n : {"iniativeCancelRequestCast", "iniativeCancelRequestIfp",
                          "iniativeCancelFullScreen", "iniativeCancelRequestFileShare"})
        tokens.push_back(NotificationCenter::defaultCenter().observe(
            n, [&](const Notification& x) { posted << x.name; }));
    for (const char* id :
         {"cast_initiativeRequest", "ifp_initiativeRequest", "cast_initiativeFullScreen",
          "fileShare_initiativeRequest", "cast_forbidTv"}) {
        warn->setNotice("text", "OK", id);
        warn->show();
        warn->masterConWarn_buttonClickAction();
        EXPECT_FALSE(warn->isVisible());
    }
    EXPECT_EQ(posted, (QStringList{"iniativeCancelRequestCast", "iniativeCancelRequestIfp",
                                   "iniativeCancelFullScreen", "iniativeCancelRequestFileShare"}));

    // A modal run ends with Return (like the button), and when any other window closes.
    warn->setNotice(KLocalized("Master_ForbidTv").arg("Wall"), KLocalized("ConfirmButton"),
                    "cast_forbidTv");
    QTimer::singleShot(50, [warn] { QTest::keyRelease(warn, Qt::Key_Return); });
    warn->runModal();
    EXPECT_FALSE(warn->isVisible());
    EXPECT_EQ(peerText(warn->masterConWarn_multiText()),
              "\"Wall\" is a TV-only receiver and cannot be cast to.");
    QWidget other;
    other.show();
    QTimer::singleShot(50, [&other] { other.close(); });
    warn->runModal();
    EXPECT_FALSE(warn->isModalPanel());
    warn->close();
}

}  // namespace
}  // namespace kelvra

#include "discovery_views_test.moc"
