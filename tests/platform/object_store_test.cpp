/*
 * Checks ObjectStore against real SQLite files: what opening does with a new, older, newer or
 * damaged file, when a write commits, how values are bound and how concurrent writers are kept
 * apart. The fixture's configuration creates one table, and its migration notes the old version
 * and zeroes timeInterval, so both migrations_ and the rows show whether it ran. Tests reopen the
 * same path at another version after the earlier store has gone out of scope. The last test uses
 * the process-wide default store and resets it before leaving.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/ObjectStore.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

// The primary key matters to the tests: a second insert with the same deviceIp is their way to
// make a statement fail.
const char* kCreate =
    "CREATE TABLE IF NOT EXISTS records (deviceIp TEXT PRIMARY KEY, deviceName TEXT, timeInterval "
    "REAL NOT NULL)";
const char* kInsert = "INSERT INTO records (deviceIp, deviceName, timeInterval) VALUES (?, ?, ?)";

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Googletest builds a new fixture for each test, so each starts with an empty folder and an empty
// migrations_.
class ObjectStoreTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath("store.sqlite"); }

    ObjectStore::Configuration config(int64_t version) {
        ObjectStore::Configuration c;
        c.path = path();
        c.schemaVersion = version;
        c.createSchema = [](ObjectStore& s) { return s.exec(kCreate); };
        // Captures the fixture, so the configuration must not outlive the test.
        c.migration = [this](ObjectStore& s, int64_t old) {
            migrations_.push_back(old);
            return s.exec("UPDATE records SET timeInterval = 0");
        };
        return c;
    }
    // A failed open is recorded as a non-fatal failure, and the null store still goes back to the
    // caller.
    std::shared_ptr<ObjectStore> open(int64_t version) {
        QString error;
        auto store = ObjectStore::open(config(version), &error);
        EXPECT_TRUE(store) << error.toStdString();
        return store;
    }
    // An aggregate without GROUP BY gives one row even for an empty table, so the indexing holds
    // as long as the query succeeds.
    static int64_t count(ObjectStore& s) {
        return s.query("SELECT count(*) FROM records")[0][0].toLongLong();
    }

    QTemporaryDir dir_;
    std::vector<int64_t> migrations_;
};

TEST_F(ObjectStoreTest, ANewFileGetsTheSchemaAndVersionWithoutMigrationAndADurableJournal) {
    auto store = open(3);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schemaVersion(), 3);
    EXPECT_TRUE(migrations_.empty());
    EXPECT_TRUE(store->movedAsidePath().isEmpty());
    EXPECT_TRUE(store->exec(kInsert, {"10.0.0.1", "Room", 1.5}));
    EXPECT_EQ(store->query("PRAGMA journal_mode")[0][0].toString(), "wal");
    // In WAL mode this level syncs the log at each commit; a lower one could lose the latest
    // commits on a power cut.
    EXPECT_EQ(store->query("PRAGMA synchronous")[0][0].toLongLong(), 2) << "FULL";
    store.reset();
    store = open(3);
    EXPECT_EQ(count(*store), 1);
    EXPECT_TRUE(migrations_.empty());
}

TEST_F(ObjectStoreTest, AnOlderFileIsMigratedOnceWithTheVersionItHad) {
    {
        auto v0 = open(0);
        ASSERT_TRUE(v0);
        ASSERT_TRUE(v0->exec(kInsert, {"10.0.0.1", "Room", 1700000000.5}));
        ASSERT_TRUE(v0->exec(kInsert, {"10.0.0.2", "Hall", 1700000001.5}));
    }
    EXPECT_TRUE(migrations_.empty()) << "a new file, even at version 0, is not migrated";
    auto store = open(1);
    ASSERT_TRUE(store);
    // The one entry is 0, the version found in the file, not the target 1.
    EXPECT_EQ(migrations_, std::vector<int64_t>{0});
    EXPECT_EQ(store->schemaVersion(), 1);
    const auto rows =
        store->query("SELECT deviceIp, deviceName, timeInterval FROM records ORDER BY deviceIp");
    ASSERT_EQ(rows.size(), 2u);
    // The name survives while 1700000000.5 has become 0.0, so the migration's UPDATE was committed
    // on the existing rows.
    EXPECT_EQ(rows[0], (ObjectStore::Row{"10.0.0.1", "Room", 0.0}));
    EXPECT_EQ(rows[1], (ObjectStore::Row{"10.0.0.2", "Hall", 0.0}));
    store.reset();
    store = open(1);
    EXPECT_EQ(migrations_.size(), 1u) << "not again once the file is at the version";
}

TEST_F(ObjectStoreTest, AFailedMigrationLeavesTheFileAsItWasAndOpensNothing) {
    // Both migrations first change deviceName successfully, so a missing rollback would show in
    // the file's bytes and in the row read at the end.
    struct Case {
        const char* name;
        std::function<bool(ObjectStore&, int64_t)> migration;
    } cases[] = {
        {"refused", [](ObjectStore& s,
                       int64_t) { return s.exec("UPDATE records SET deviceName = 'x'") && false; }},
        {"statement failed",
         [](ObjectStore& s, int64_t) {
             // Both results are dropped and true is returned, so only the store's own note of the
             // failed insert can make this migration fail.
             s.exec("UPDATE records SET deviceName = 'x'");
             s.exec(kInsert, {"10.0.0.1", "dup", 0});  // primary key taken
             return true;
         }},
    };
    {
        auto v0 = open(0);
        ASSERT_TRUE(v0);
        ASSERT_TRUE(v0->exec(kInsert, {"10.0.0.1", "Room", 2.0}));
    }
    // Read after v0 is closed: SQLite copies the write-ahead log into the database when the last
    // connection closes, so these bytes include the row.
    const QByteArray before = readBytes(path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config(1);
        cfg.migration = c.migration;
        QString error;
        EXPECT_FALSE(ObjectStore::open(cfg, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(readBytes(path()), before);
        // An empty log may remain, but one with content could carry changes that comparing the
        // main file alone would miss.
        EXPECT_FALSE(QFileInfo::exists(path() + "-wal") && QFileInfo(path() + "-wal").size() > 0);
    }
    auto again = open(0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->schemaVersion(), 0);
    EXPECT_EQ(again->query("SELECT deviceName, timeInterval FROM records"),
              (std::vector<ObjectStore::Row>{{"Room", 2.0}}));
    // A failed migration must not be treated like a damaged file, which would be renamed and
    // replaced.
    EXPECT_TRUE(QFileInfo(path()).dir().entryList({"*moved-aside*"}).isEmpty());
}

TEST_F(ObjectStoreTest, ANewerUnreadableOrDamagedFileIsMovedAsideKeptAndReplacedByAnEmptyStore) {
    struct Case {
        const char* name;
        // Returns void because the ASSERT macros need that; a failing one leaves this function
        // only, not the test.
        std::function<void()> make;
    } cases[] = {
        {"newer version",
         [this] {
             auto v5 = open(5);
             ASSERT_TRUE(v5);
             ASSERT_TRUE(v5->exec(kInsert, {"10.0.0.9", "Future", 1.0}));
         }},
        {"garbage",
         [this] {
             QFile f(path());
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // 30 bytes repeated 200 times make 6000, longer than SQLite's 100-byte header, so the
             // content and not the length gives it away.
             f.write(QByteArray("this is not a database at all\n").repeated(200));
         }},
        {"damaged header",
         [this] {
             QFile f(path());
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // The explicit length 16 keeps the zero byte that ends SQLite's signature; with 4080
             // more bytes the file is 4096 long.
             f.write(QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\xff'));
         }},
        {"damaged pages behind a valid header",
         [this] {
             {
                 auto v1 = open(1);
                 ASSERT_TRUE(v1);
                 ASSERT_TRUE(v1->write([](ObjectStore& s) {
                     // 400 names of 60 characters are 24000 bytes, well over the three pages
                     // required below, and a single write stores them in one transaction.
                     for (int i = 0; i < 400; ++i)
                         if (!s.exec(kInsert, {QStringLiteral("10.0.%1.1").arg(i),
                                               QString(60, QChar('n')), 1.0}))
                             return false;
                     return true;
                 }));
             }
             QFile f(path());
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_GT(f.size(), 3 * 4096);
             f.seek(4096);  // every page after the first, which holds the header and the schema
             // The file keeps its size, so the header still agrees with it and the damage shows
             // only when later pages are read.
             f.write(QByteArray(f.size() - 4096, '\x5a'));
         }},
    };
    const QRegularExpression suffix("\\.moved-aside-\\d{8}-\\d{6}(-\\d+)?$");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the replacement store left by the previous case; in the first case there is
        // nothing to remove.
        QFile::remove(path());
        c.make();
        const QByteArray before = readBytes(path());
        auto store = open(1);
        ASSERT_TRUE(store);
        const QString aside = store->movedAsidePath();
        EXPECT_TRUE(suffix.match(aside).hasMatch()) << aside.toStdString();
        EXPECT_EQ(readBytes(aside), before) << "kept as it was";
        EXPECT_EQ(store->schemaVersion(), 1);
        EXPECT_EQ(count(*store), 0);
        EXPECT_TRUE(migrations_.empty());
    }
    // The glob also matches names with something after the stamp, such as a journal's; the
    // anchored expression drops those. Four left, one per case, means no move overwrote an earlier
    // one.
    EXPECT_EQ(QFileInfo(path())
                  .dir()
                  .entryList({"store.sqlite.moved-aside-*"}, QDir::Files)
                  .filter(suffix)
                  .size(),
              4);
}

TEST_F(ObjectStoreTest, AWriteCommitsOnlyWhenItsBodyAndEveryStatementSucceed) {
    // The flag is both the result expected of write and the choice of row count: two rows if
    // committed, otherwise none.
    struct Case {
        const char* name;
        std::function<bool(ObjectStore&)> body;
        bool committed;
    } cases[] = {
        {"all well",
         [](ObjectStore& s) {
             return s.exec(kInsert, {"a", "A", 1}) && s.exec(kInsert, {"b", "B", 2});
         },
         true},
        {"body says no",
         [](ObjectStore& s) {
             return s.exec(kInsert, {"a", "A", 1}) && false;
         },
         false},
        {"failed statement ignored by the body",
         [](ObjectStore& s) {
             // The second insert repeats key "a" and fails; the first one, though it succeeded,
             // must be undone as well.
             s.exec(kInsert, {"a", "A", 1});
             s.exec(kInsert, {"a", "again", 1});
             return true;
         },
         false},
        {"nested calls join and commit together",
         [](ObjectStore& s) {
             // SQLite has no nested BEGIN, so the inner call has to work within the transaction
             // already open.
             return s.exec(kInsert, {"a", "A", 1}) && s.write([](ObjectStore& inner) {
                 return inner.exec(kInsert, {"b", "B", 2});
             });
         },
         true},
        {"a failed nested call fails the outer one",
         [](ObjectStore& s) {
             s.exec(kInsert, {"a", "A", 1});
             // The inner result is ignored and the outer body returns true, yet "a" must vanish
             // along with "b".
             s.write([](ObjectStore& inner) {
                 return inner.exec(kInsert, {"b", "B", 2}) && false;
             });
             return true;
         },
         false},
    };
    auto store = open(1);
    ASSERT_TRUE(store);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store->exec("DELETE FROM records"));
        EXPECT_EQ(store->write(c.body), c.committed);
        EXPECT_EQ(count(*store), c.committed ? 2 : 0);
        // A failure noted in the case above must not carry over; "z" is a key no body uses, so it
        // cannot clash.
        EXPECT_TRUE(store->write([](ObjectStore& s) {
            return s.exec(kInsert, {"z", "after", 0});
        })) << "the next write works";
    }
}

TEST_F(ObjectStoreTest, ParametersAreStoredLiterallyAndStatementsAreChecked) {
    auto store = open(1);
    ASSERT_TRUE(store);
    // Texts that would break or change a statement if pasted into it. The length 10 keeps the zero
    // byte inside; without it the string would end after "nul".
    const QString hostile[] = {"x'); DROP TABLE records; --",
                               "a;b",
                               "\"quoted\" and 'single'",
                               "",
                               QString::fromUtf8("数据结构"),
                               QString::fromLatin1("nul\0inside", 10),
                               "?1 :name @x $y"};
    int n = 0;
    for (const QString& text : hostile) {
        const QString key = QStringLiteral("k%1").arg(n++);
        ASSERT_TRUE(store->exec(kInsert, {key, text, 0}));
        const auto rows = store->query(
            "SELECT deviceName, deviceName IS NULL FROM records WHERE deviceIp = ?", {key});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].toString(), text);
        EXPECT_EQ(rows[0][1].toLongLong(), 0) << "empty text is not NULL";
        EXPECT_EQ(store->query("SELECT deviceIp FROM records WHERE deviceName = ?", {text}).size(),
                  1u);
    }
    EXPECT_EQ(count(*store), n);

    // Every kind a column can hold comes back as it went in.
    QByteArray bytes;
    for (int i = 0; i < 256; ++i) bytes.append(char(i));
    ASSERT_TRUE(store->exec("CREATE TABLE kinds (i INTEGER, d REAL, t TEXT, b BLOB, n)"));
    // INT64_MAX has no exact double, so a detour through floating point would show. The invalid
    // QVariant stands for NULL, and its column has no declared type, so SQLite converts nothing
    // there.
    const ObjectStore::Row kinds{qint64(INT64_MAX), 0.1, "text", bytes, QVariant()};
    ASSERT_TRUE(store->exec("INSERT INTO kinds VALUES (?, ?, ?, ?, ?)", kinds));
    const auto back = store->query("SELECT i, d, t, b, n FROM kinds");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], kinds);

    QString error;
    EXPECT_FALSE(store->exec(kInsert, {"only one"}, &error));
    // The wording shows that the parameter count was refused, not that a missing value hit the NOT
    // NULL column.
    EXPECT_TRUE(error.contains("parameters")) << error.toStdString();
    EXPECT_FALSE(store->exec("DELETE FROM records; DROP TABLE kinds", {}, &error));
    EXPECT_EQ(count(*store), n) << "nothing of a rejected text ran";
    EXPECT_FALSE(
        store->exec("INSERT INTO kinds (t) VALUES (?)", {QVariant(QStringList{"a"})}, &error));
    // An empty result can also mean that no row matched; the error text tells a failure apart.
    EXPECT_TRUE(store->query("SELECT * FROM no_such_table", {}, &error).empty());
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(ObjectStoreTest, WritesFromTwoThreadsAllLand) {
    ASSERT_TRUE(open(1));
    struct Case {
        const char* name;
        bool sharedStore;
    } cases[] = {{"one store shared", true}, {"a store per thread", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened in both cases, since the main thread clears and counts through it; in the second
        // case the workers open two more stores on the same file.
        auto shared = open(1);
        ASSERT_TRUE(shared->exec("DELETE FROM records"));
        constexpr int kEach = 60;
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                auto store = c.sharedStore ? shared : ObjectStore::open(config(1));
                if (!store) {
                    // A thread without a store counts all its writes as failed, so the check after
                    // the join reports it.
                    failures += kEach;
                    return;
                }
                for (int i = 0; i < kEach; ++i) {
                    const bool ok = store->write([&](ObjectStore& s) {
                        // Reading and then inserting in one transaction is the point: if both
                        // threads could read 5 before either inserted, 5 would be stored twice and
                        // the sorted values would no longer match their positions.
                        const int64_t before = count(s);
                        return s.exec(kInsert,
                                      {QStringLiteral("%1-%2").arg(t).arg(i), "x", double(before)});
                    });
                    if (!ok) ++failures;
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(count(*shared), 2 * kEach);
        // Each write counted the rows before its own insert: with whole transactions the counts are 0..n-1.
        const auto rows = shared->query("SELECT timeInterval FROM records ORDER BY timeInterval");
        for (int i = 0; i < int(rows.size()); ++i) EXPECT_EQ(rows[i][0].toDouble(), i);
    }
}

TEST(DefaultObjectStore, OpensOnceUnderTheXdgDataFolderWithTheGivenConfiguration) {
    // Comes before any use of the default store, whose path is expected under this temporary home.
    test::ScopedHome home;
    ObjectStore::Configuration config;
    config.schemaVersion = 1;
    config.createSchema = [](ObjectStore& s) { return s.exec(kCreate); };
    ObjectStore::setDefaultConfiguration(config);
    auto first = ObjectStore::defaultStore();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), home.path() + "/data/kelvra/kelvra.sqlite");
    EXPECT_EQ(ObjectStore::defaultStore(), first);
    EXPECT_TRUE(first->exec(kInsert, {"a", "b", 1}));
    // first still holds the old store, so its address cannot be reused and the inequality below
    // proves that a new one was made.
    ObjectStore::resetDefaultStore();
    auto second = ObjectStore::defaultStore();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->query("SELECT count(*) FROM records")[0][0].toLongLong(), 1);
    // Leaves no default store open on a file in the temporary home.
    ObjectStore::resetDefaultStore();
}

}  // namespace
