// The history view: which stored receivers its upper table lists and in what order, the panel's
// height by their number, the live table fed by the view's own search (a fake receiver on
// loopback), the hand-off of a connect click to the device list, and the back button.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "Discovery/DevicesManager.h"
#include "Global/RuntimeConfig.h"
#include "Global/KelvraGlobal.h"
#include "Global/RecordStore.h"
#include "HistoryDeviceView/HistoryDeviceViewController.h"
#include "HistoryDeviceView/HistoryRows.h"
#include "Kelvra/MainWindow.h"
#include "Others/FlatButton.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "Others/DeviceInformationCellView.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "support/FakeReceiver.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

using test::pumpUntil;

HistoryDeviceList record(const char* ip, double t) {
    HistoryDeviceList r;
    r.deviceIp = ip;
    r.deviceName = QString("Room %1").arg(ip);
    r.timeInterval = t;
    return r;
}

QStringList addresses(const std::vector<HistoryDeviceList>& rows) {
    QStringList out;
    for (const auto& r : rows) out << r.deviceIp;
    return out;
}

TEST(HistoryRows, OfflineRecordsOldestFirstAtMostFiveAndThePanelHeight) {
    std::vector<HistoryDeviceList> stored;
    for (int i = 1; i <= 7; ++i)
        stored.push_back(record(qPrintable(QString("10.0.0.%1").arg(i)), i));
    const auto newestFirst = history_rows::sortedRecords(stored);
    ASSERT_EQ(newestFirst.front().deviceIp, "10.0.0.7");

    struct Case {
        std::vector<QString> online;
        QStringList rows;
        size_t offline;
    };
    const Case cases[] = {
        // Seven offline: the five newest, the fifth newest first and the newest last.
        {{}, {"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}, 7},
        // Online receivers leave the table.
        {{"10.0.0.7", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}, {"10.0.0.1", "10.0.0.6"}, 2},
        {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"},
         {},
         0},
    };
    for (const Case& c : cases) {
        const auto offline = history_rows::offlineRecords(newestFirst, c.online);
        EXPECT_EQ(offline.size(), c.offline);
        EXPECT_EQ(addresses(history_rows::tableRows(offline)), c.rows);
    }
    EXPECT_EQ(history_rows::panelHeight(0), 312);
    EXPECT_EQ(history_rows::panelHeight(2), 124.5);
    EXPECT_EQ(history_rows::panelHeight(4), 245.5);
    EXPECT_EQ(history_rows::panelHeight(6), 312);
}

class RecordingOperator : public HistoryDeviceOperator {
public:
    std::vector<std::pair<QString, DevicesManager*>> calls;
    void connectOperator(const Device& device, DevicesManager* manager) override {
        calls.emplace_back(device.mHostIp(), manager);
    }
};

class HistoryView : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::FakeReceiverConfig config;
        config.name = "Lab";
        receiver_ = new test::FakeReceiver(config);
        ASSERT_TRUE(receiver_->start());
        test::searchOnLoopback(receiver_->udpPort());
    }
    static void TearDownTestSuite() {
        delete receiver_;
        receiver_ = nullptr;
        setRuntimeConfig({});
    }
    void SetUp() override {
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        setLocalizationLanguage("en");
        KelvraGlobal::resetForTesting();
        ObjectStore::resetDefaultStore();
        ObjectStore::setDefaultConfiguration(recordStoreConfiguration(1));
        window_ = std::make_unique<MainWindow>();
        KelvraGlobal::setOnlyWindow(window_.get());
    }
    void TearDown() override {
        window_.reset();
        KelvraGlobal::resetForTesting();
        ObjectStore::resetDefaultStore();
        Settings::reopenStandard();
    }
    static test::FakeReceiver* receiver_;
    test::ScopedHome home_;
    std::unique_ptr<MainWindow> window_;
};
test::FakeReceiver* HistoryView::receiver_ = nullptr;

TEST_F(HistoryView, OnlineReceiverMovesToTheLiveTableAndConnectsThroughTheDeviceList) {
    const double now = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(KelvraGlobal::record_insertOrUpdate(record("10.0.0.8", now - 7200)));
    ASSERT_TRUE(KelvraGlobal::record_insertOrUpdate(record("127.0.0.1", now - 60)));
    ASSERT_TRUE(KelvraGlobal::record_insertOrUpdate(record("10.0.0.9", now - 3600)));
    RecordingOperator delegate;
    auto* view = new HistoryDeviceViewController();
    view->setHistoryDeviceDelegate(&delegate);
    window_->setContentView(view);
    window_->show();

    // Before any reply: three offline records, oldest first.
    EXPECT_EQ(addresses(view->showHistoryDeviceArray()),
              QStringList({"10.0.0.8", "10.0.0.9", "127.0.0.1"}));
    EXPECT_EQ(view->historyDevice_historyDeviceBox()->height(), 185);

    // The fake receiver answers the view's own search: it is online now.
    ASSERT_TRUE(pumpUntil([&] { return view->historyDevice_showDeviceTableView()->count() == 1; }));
    EXPECT_EQ(addresses(view->showHistoryDeviceArray()), QStringList({"10.0.0.8", "10.0.0.9"}));
    EXPECT_EQ(view->historyDevice_historyDeviceTableView()->count(), 2);
    EXPECT_EQ(view->historyDevice_historyDeviceBox()->height(), 125);
    QWidget* liveRow = view->historyDevice_showDeviceTableView()->itemWidget(
        view->historyDevice_showDeviceTableView()->item(0));
    const QStringList texts = [&] {
        QStringList t;
        for (QLabel* l : liveRow->findChildren<QLabel*>()) t << l->text();
        return t;
    }();
    EXPECT_TRUE(texts.contains("Lab"));
    EXPECT_TRUE(texts.contains(KelvraGlobal::usageHistory(now - 60)));
    QWidget* historyRow = view->historyDevice_historyDeviceTableView()->itemWidget(
        view->historyDevice_historyDeviceTableView()->item(1));
    ASSERT_NE(historyRow->findChild<QLabel*>("OffLineTableCellView"), nullptr);
    EXPECT_EQ(historyRow->findChild<QLabel*>("OffLineTableCellView")->text(),
              KLocalized("Timestamp_offLine"));

    // Connect: the device list gets the receiver and this view's search.
    liveRow->findChild<FlatButton*>()->click();
    ASSERT_EQ(delegate.calls.size(), 1u);
    EXPECT_EQ(delegate.calls[0].first, "127.0.0.1");
    EXPECT_EQ(delegate.calls[0].second, view->deviceManager());
    EXPECT_EQ(KelvraGlobal::getTempChoseDevice()->mHostIp(), "127.0.0.1");

    // The hand-off stops this view's search.
    NotificationCenter::defaultCenter().post("historyDeviceStopSearch");
    EXPECT_EQ(view->historyDevice_showDeviceTableView()->count(), 0);
}

// The names the live table shows, row by row.
QStringList liveRowNames(HistoryDeviceViewController* view) {
    QStringList names;
    QListWidget* table = view->historyDevice_showDeviceTableView();
    for (int row = 0; row < table->count(); ++row) {
        auto* cell = table->itemWidget(table->item(row))->findChild<DeviceInformationCellView*>();
        names << (cell ? cell->deviceName()->text() : QString());
    }
    return names;
}

// Two receivers answer the view's search; one of them (Hall) then goes silent, and the next 9 s
// check drops it. The rows follow at once: the silent receiver's row goes, and the connect button
// of the row left connects the receiver that row shows.
TEST_F(HistoryView, AfterTheCheckDropsAReceiverEachRowConnectsTheReceiverItShows) {
    test::changeConfig([](RuntimeConfig& c) { c.discovery.searchIntervalSeconds = 0.2; });
    RecordingOperator delegate;
    auto* view = new HistoryDeviceViewController();
    view->setHistoryDeviceDelegate(&delegate);
    window_->setContentView(view);
    window_->show();
    // Hall answers once, before the fake receiver (Lab, 127.0.0.1) does.
    Device hall;
    hall.setMDevicename("Hall");
    hall.setMHostIp("10.0.0.5");
    hall.setMServer_features(0x100);
    view->didFindDevice(hall);
    ASSERT_TRUE(pumpUntil([&] { return liveRowNames(view) == QStringList({"Hall", "Lab"}); }));

    view->compareDeviceList();  // both answered since the last check
    ASSERT_EQ(liveRowNames(view), QStringList({"Hall", "Lab"}));
    // Lab answers again before the next check, Hall does not.
    ASSERT_TRUE(pumpUntil([&] { return !view->liveList().updates().empty(); }));
    view->compareDeviceList();
    EXPECT_EQ(liveRowNames(view), QStringList({"Lab"}));

    QListWidget* table = view->historyDevice_showDeviceTableView();
    ASSERT_EQ(table->count(), 1);
    table->itemWidget(table->item(0))->findChild<FlatButton*>()->click();
    ASSERT_EQ(delegate.calls.size(), 1u);
    EXPECT_EQ(delegate.calls[0].first, "127.0.0.1");
    test::changeConfig([](RuntimeConfig& c) { c.discovery.searchIntervalSeconds = 4.0; });
}

TEST_F(HistoryView, NoRecordShowsTheEmptyHintAndBackPostsOnceAndEmptiesTheLiveList) {
    int backs = 0;
    auto token = NotificationCenter::defaultCenter().observe("backToShowDeviceView",
                                                             [&](const Notification&) { ++backs; });
    auto* view = new HistoryDeviceViewController();
    window_->setContentView(view);
    window_->show();
    EXPECT_TRUE(view->historyDevice_historyDeviceEmptyLabel()->isVisible());
    EXPECT_FALSE(view->historyDevice_historyDeviceTableView()->isVisible());
    EXPECT_EQ(view->historyDevice_historyDeviceEmptyLabel()->text(),
              KLocalized("HistoryDevice_HistoryDeviceEmptyLabel"));
    ASSERT_TRUE(pumpUntil([&] { return view->historyDevice_showDeviceTableView()->count() == 1; }));

    view->historyDevice_historyListAboveButton()->click();
    EXPECT_EQ(backs, 1);
    EXPECT_TRUE(view->liveList().devices().empty());
    EXPECT_EQ(view->historyDevice_showDeviceTableView()->count(), 0);
}

TEST_F(HistoryView, TheDeviceListOpensItAndComesBackWithTheBackButton) {
    auto* show = new ShowDeviceViewController(window_.get());
    auto* search = new SearchDeviceViewController(window_.get());
    show->setSearchDeviceViewController(search);
    window_->setContentView(show->view());
    window_->show();
    show->showDevice_historyListAboveButton()->click();
    auto* history = qobject_cast<HistoryDeviceViewController*>(window_->contentView());
    ASSERT_NE(history, nullptr);
    EXPECT_FALSE(show->isSearching());
    // The window fits the history view, which is taller than the list.
    EXPECT_GE(window_->centralWidget()->height(), history->minimumHeight());
    history->historyDevice_historyListAboveButton()->click();
    EXPECT_EQ(window_->contentView(), show);
    EXPECT_TRUE(show->isSearching());
    show->stopDeviceSearch();
}

}  // namespace
}  // namespace kelvra
