/*
 * Exercises the stored device records and the keep-aspect setting against real files in a
 * temporary home. Records go in and come back through KelvraGlobal, which works on the
 * process-wide default ObjectStore, so that store is state shared between the tests: it is reset,
 * configured with schema version 1 and then opened, in that order. The fixture tests start with an
 * empty store. The migration tests first plant a database file with plain SQLite and then look at
 * what opening the store makes of it. The last test covers a setting and touches no database.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include "Global/KelvraGlobal.h"
#include "Global/RecordStore.h"
#include "Global/settings.h"
#include "Platform/ObjectStore.h"
#include "Platform/Settings.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

// Runs statements on a database file directly, as an older version of the program left it.
void rawExec(const QString& path, const char* sql) {
    // SQLite creates a missing file but not a missing directory, so the path is made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace

// Gives each test an open, empty record store. The home is a member, so it exists before SetUp
// opens the store and outlives the reset in TearDown.
class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { ObjectStore::resetDefaultStore(); }
    // Also serves as a reopen in the middle of a test: the current store is dropped and a new one
    // is built over the same home, so what is read afterwards comes from the file.
    void open() {
        ObjectStore::resetDefaultStore();
        ObjectStore::setDefaultConfiguration(recordStoreConfiguration(1));
        ASSERT_TRUE(ObjectStore::defaultStore());
    }
    // Works for both record kinds because they share these three field names. A literal "" gives
    // an empty name, not a null one; a test that needs null has to assign it afterwards.
    template <typename R>
    static R record(const char* ip, const char* name, double t) {
        R r;
        r.deviceIp = ip;
        r.deviceName = name;
        r.timeInterval = t;
        return r;
    }
    test::ScopedHome home;
};

TEST_F(RecordsTest, AddOrUpdateKeepsOneRecordPerAddressWithTheLatestValues) {
    EXPECT_TRUE(
        KelvraGlobal::record_insertOrUpdate(record<HistoryDeviceList>("10.0.0.5", "Room A", 100)));
    EXPECT_TRUE(
        KelvraGlobal::record_insertOrUpdate(record<HistoryDeviceList>("10.0.0.6", "Room C", 150)));
    EXPECT_TRUE(
        KelvraGlobal::record_insertOrUpdate(record<HistoryDeviceList>("10.0.0.5", "Room B", 200)));
    const auto all = KelvraGlobal::record_selectAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (record<HistoryDeviceList>("10.0.0.5", "Room B", 200)));
    EXPECT_EQ(KelvraGlobal::record_selectByIp("10.0.0.6")->deviceName, "Room C");
    // An empty, a null and an unknown address each give no record, which is why the result has to
    // be tested before it is dereferenced.
    EXPECT_FALSE(KelvraGlobal::record_selectByIp(""));
    EXPECT_FALSE(KelvraGlobal::record_selectByIp(QString()));
    EXPECT_FALSE(KelvraGlobal::record_selectByIp("10.0.0.9"));
    EXPECT_TRUE(KelvraGlobal::record_selectAll_connectByIp().empty());  // the kinds are apart
}

TEST_F(RecordsTest, NamesWithQuotesAndSqlAreStoredAsTheyStand) {
    // The quote and parenthesis would end the value early if the name were pasted into the SQL
    // text; reading back the identical string shows it was handled as data.
    const char* name = "Bob's room'); DROP TABLE HistoryDeviceList;--";
    ASSERT_TRUE(
        KelvraGlobal::record_insertOrUpdate(record<HistoryDeviceList>("10.0.0.7", name, 1)));
    EXPECT_EQ(KelvraGlobal::record_selectByIp("10.0.0.7")->deviceName, name);
    HistoryDeviceList noName = record<HistoryDeviceList>("10.0.0.8", "", 2);
    // Replaces the empty name with a null one, which must come back as null and not as "".
    noName.deviceName = QString();
    ASSERT_TRUE(KelvraGlobal::record_insertOrUpdate(noName));
    EXPECT_TRUE(KelvraGlobal::record_selectByIp("10.0.0.8")->deviceName.isNull());
}

TEST_F(RecordsTest, DeletingConnectByAddressRecordsKeepsTheHistory) {
    KelvraGlobal::record_insertOrUpdate(record<HistoryDeviceList>("10.0.0.5", "A", 1));
    KelvraGlobal::record_insertOrUpdate_connectByIp(
        record<ConnectByIpDeviceList>("10.0.0.5", "A", 1));
    KelvraGlobal::record_insertOrUpdate_connectByIp(
        record<ConnectByIpDeviceList>("10.0.0.6", "B", 2));
    EXPECT_TRUE(KelvraGlobal::record_deleteByIp_connectByIp("10.0.0.6"));
    EXPECT_TRUE(
        KelvraGlobal::record_deleteByIp_connectByIp("10.9.9.9"));  // nothing there: nothing happens
    EXPECT_EQ(KelvraGlobal::record_selectAll_connectByIp().size(), 1u);
    EXPECT_TRUE(KelvraGlobal::record_deleteAll_connectByIp());
    EXPECT_TRUE(KelvraGlobal::record_selectAll_connectByIp().empty());
    EXPECT_EQ(KelvraGlobal::record_selectAll().size(), 1u);
    EXPECT_TRUE(KelvraGlobal::record_deleteAll());
    EXPECT_TRUE(KelvraGlobal::record_selectAll().empty());
}

TEST_F(RecordsTest, AWriteOnTheRecordQueueIsSeenByALaterReadOnMain) {
    KelvraGlobal::createRecordQueue();
    // Set only after the insert has returned, so once the wait sees true the read below must find
    // the record. It is atomic because the queue's work may run on another thread.
    std::atomic<bool> written{false};
    KelvraGlobal::getRecordQueue()->async([&] {
        KelvraGlobal::record_insertOrUpdate(record<HistoryDeviceList>("10.0.0.9", "Q", 3));
        written = true;
    });
    ASSERT_TRUE(test::pumpUntil([&] { return written.load(); }));
    EXPECT_TRUE(KelvraGlobal::record_selectByIp("10.0.0.9"));
}

TEST_F(RecordsTest, RecordsSurviveAReopen) {
    KelvraGlobal::record_insertOrUpdate_connectByIp(
        record<ConnectByIpDeviceList>("10.0.0.5", "A", 7));
    open();
    ASSERT_EQ(KelvraGlobal::record_selectAll_connectByIp().size(), 1u);
    EXPECT_EQ(KelvraGlobal::record_selectAll_connectByIp()[0].timeInterval, 7);
}

// No user_version is set in the planted file, and SQLite reports that as 0. Its
// ConnectByIpDeviceList has no timeInterval column, so migrated rows read 0 there, while a NULL
// name stays null. This is a plain TEST because the RecordsTest fixture would open a store before
// the old file could be planted.
TEST(RecordStoreMigration, VersionZeroConnectByAddressRecordsGetNoTimeAndKeepTheRest) {
    test::ScopedHome home;
    ObjectStore::resetDefaultStore();
    rawExec(recordStorePath(),
            "CREATE TABLE ConnectByIpDeviceList (deviceIp TEXT PRIMARY KEY, deviceName TEXT);"
            "INSERT INTO ConnectByIpDeviceList VALUES ('192.168.1.20', 'Room A');"
            "INSERT INTO ConnectByIpDeviceList VALUES ('192.168.1.21', NULL);"
            "CREATE TABLE HistoryDeviceList (deviceIp TEXT PRIMARY KEY, deviceName TEXT, "
            "timeInterval REAL);"
            "INSERT INTO HistoryDeviceList VALUES ('192.168.1.20', 'Room A', 1234.5);");
    ObjectStore::setDefaultConfiguration(recordStoreConfiguration(1));
    auto store = ObjectStore::defaultStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion(), 1);
    const auto byIp = KelvraGlobal::record_selectAll_connectByIp();
    ASSERT_EQ(byIp.size(), 2u);
    EXPECT_EQ(byIp[0].deviceIp, "192.168.1.20");
    EXPECT_EQ(byIp[0].deviceName, "Room A");
    EXPECT_EQ(byIp[0].timeInterval, 0);
    EXPECT_TRUE(byIp[1].deviceName.isNull());
    EXPECT_EQ(KelvraGlobal::record_selectByIp("192.168.1.20")->timeInterval,
              1234.5);  // history unchanged
    ObjectStore::resetDefaultStore();
}

// Version 5 is above the configured 1, so the file is not opened as it is. The version checked
// below is that of the new, empty store, and the old file must still exist at the path the store
// reports.
TEST(RecordStoreMigration, ANewerFileIsMovedAsideAndTheStoreStartsEmpty) {
    test::ScopedHome home;
    ObjectStore::resetDefaultStore();
    rawExec(recordStorePath(),
            "CREATE TABLE HistoryDeviceList (deviceIp TEXT PRIMARY KEY, deviceName TEXT, "
            "timeInterval REAL);"
            "INSERT INTO HistoryDeviceList VALUES ('10.0.0.1', 'Future', 1);"
            "PRAGMA user_version = 5;");
    ObjectStore::setDefaultConfiguration(recordStoreConfiguration(1));
    auto store = ObjectStore::defaultStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion(), 1);
    EXPECT_TRUE(KelvraGlobal::record_selectAll().empty());
    ASSERT_FALSE(store->movedAsidePath().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(store->movedAsidePath()));
    ObjectStore::resetDefaultStore();
}

// A file at the current version whose tables differ from the records' would take every write and
// fail it: it is moved aside and kept like a damaged one, and the new store takes writes.
TEST(RecordStoreMigration, AFileOfTheCurrentVersionWithOtherTablesIsMovedAside) {
    const char* history =
        "CREATE TABLE HistoryDeviceList (deviceIp TEXT PRIMARY KEY, deviceName TEXT, "
        "timeInterval REAL);";
    const char* byIp =
        "CREATE TABLE ConnectByIpDeviceList (deviceIp TEXT PRIMARY KEY, deviceName TEXT, "
        "timeInterval REAL);";
    // Every case spoils just one table and, except for the last, creates the other one correctly,
    // so a single difference must be enough to have the file moved.
    struct Case {
        const char* what;
        std::string sql;
    };
    const Case cases[] = {
        {"a renamed column",
         std::string(history) +
             "CREATE TABLE ConnectByIpDeviceList (deviceIp TEXT PRIMARY KEY, name TEXT, "
             "timeInterval REAL);"},
        {"an extra required column",
         std::string(byIp) +
             "CREATE TABLE HistoryDeviceList (deviceIp TEXT PRIMARY KEY, deviceName TEXT, "
             "timeInterval REAL, owner TEXT NOT NULL);"},
        {"no primary key",
         std::string(byIp) +
             "CREATE TABLE HistoryDeviceList (deviceIp TEXT, deviceName TEXT, timeInterval REAL);"},
        {"a missing table", history},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each pass keeps one case's files out of the next.
        test::ScopedHome home;
        ObjectStore::resetDefaultStore();
        // The version equals the configured one, so only the shape of the tables can cause the
        // move.
        rawExec(recordStorePath(), (c.sql + "PRAGMA user_version = 1;").c_str());
        ObjectStore::setDefaultConfiguration(recordStoreConfiguration(1));
        auto store = ObjectStore::defaultStore();
        ASSERT_TRUE(store);
        ASSERT_FALSE(store->movedAsidePath().isEmpty());
        EXPECT_TRUE(QFileInfo::exists(store->movedAsidePath()));
        // One record of each kind is written, since the spoilt table differs from case to case and
        // both must accept writes in the new store.
        HistoryDeviceList h;
        h.deviceIp = "10.0.0.7";
        h.deviceName = "Room";
        h.timeInterval = 3;
        ConnectByIpDeviceList b;
        b.deviceIp = "10.0.0.8";
        b.timeInterval = 4;
        EXPECT_TRUE(KelvraGlobal::record_insertOrUpdate(h));
        EXPECT_TRUE(KelvraGlobal::record_insertOrUpdate_connectByIp(b));
        EXPECT_EQ(KelvraGlobal::record_selectAll().size(), 1u);
        EXPECT_EQ(KelvraGlobal::record_selectAll_connectByIp().size(), 1u);
        ObjectStore::resetDefaultStore();
    }
    // The tables as the records are written, whatever their types, stay as they are.
    test::ScopedHome home;
    // The counterpart to the cases above: with both tables correct at version 1 nothing is moved,
    // and the moved-aside path stays empty.
    ObjectStore::resetDefaultStore();
    rawExec(recordStorePath(), (std::string(history) + byIp + "PRAGMA user_version = 1;").c_str());
    ObjectStore::setDefaultConfiguration(recordStoreConfiguration(1));
    auto store = ObjectStore::defaultStore();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->movedAsidePath().isEmpty());
    ObjectStore::resetDefaultStore();
}

// With nothing stored the value reads 0, and the first init turns that into 1. After 2 has been
// chosen, a second init, as on a later launch, leaves it at 2.
TEST(KeepAspectSetting, FirstLaunchStoresOneButKeepsAChosenValue) {
    test::ScopedHome home;
    Settings::reopenStandard();
    EXPECT_EQ(settings::getKeepAspectValue(), 0);
    settings::initKeepAspectValue();
    EXPECT_EQ(settings::getKeepAspectValue(), 1);
    settings::setKeepAspectValue(2);
    settings::initKeepAspectValue();
    EXPECT_EQ(settings::getKeepAspectValue(), 2);
    Settings::reopenStandard();
}
