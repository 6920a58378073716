#pragma once
// The embedded object database over SQLite: a schema version kept in PRAGMA user_version, a
// migration callback run when an older file is opened, one transaction per write, and bound
// parameters for every value (statements are fixed texts of the code).
//
// A file whose version is newer than the code's, that is not a readable database, whose pages
// fail SQLite's quick check at opening, or whose tables are not those of its version (the
// configuration's schema check), is moved aside (kept, with a suffix) and a new empty store is
// started; the reason is logged in one line.
//
// The records are the user's alone: the file and its journals have the mode 0600 in a folder of
// mode 0700, whatever the umask; those an earlier version left wider are narrowed at opening.
//
// A store may be used from several threads: every call holds the store's own (recursive) mutex, and
// write() holds it for its whole body, so other threads wait until the transaction has ended.
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct sqlite3;

namespace kelvra {

class ObjectStore {
public:
    using Row = std::vector<QVariant>;

    struct Configuration {
        QString path;  // the database file
        int64_t schemaVersion = 1;
        // Creates the tables of the current schema; must be idempotent (CREATE ... IF NOT EXISTS).
        std::function<bool(ObjectStore&)> createSchema;
        // Runs inside the opening transaction, after createSchema, when the file's version is older.
        // `oldVersion` is the version found in the file. Not called for a new file.
        std::function<bool(ObjectStore&, int64_t oldVersion)> migration;
        // Run once the file is at schemaVersion (found so, made or migrated): empty when its
        // tables are those the code writes to, else what differs. None: no check.
        std::function<QString(ObjectStore&)> schemaMismatch;
    };

    // The configuration that defaultStore() opens with; set once at start-up.
    static void setDefaultConfiguration(Configuration config);
    // The default store, opened on first use and kept; null when it cannot be opened at all.
    static std::shared_ptr<ObjectStore> defaultStore();
    // Closes the default store so the next defaultStore() opens it again (tests).
    static void resetDefaultStore();

    // Opens (creating, migrating or moving aside as described above). Null only when even a new
    // file cannot be made; `error` then says why.
    static std::shared_ptr<ObjectStore> open(const Configuration& config, QString* error = nullptr);
    ~ObjectStore();

    int64_t schemaVersion();
    QString path() const { return path_; }
    // The file moved aside at opening, or empty.
    QString movedAsidePath() const { return movedAside_; }

    // One statement with bound parameters (QVariant: null, integers, doubles, strings, bytes).
    bool exec(const char* sql, const Row& params = {}, QString* error = nullptr);
    // Rows of a query; empty on failure.
    std::vector<Row> query(const char* sql, const Row& params = {}, QString* error = nullptr);
    // Runs `body` in one transaction; commits when it returns true and every statement succeeded,
    // else rolls back. Nested calls join the outer transaction.
    bool write(const std::function<bool(ObjectStore&)>& body);

private:
    ObjectStore() = default;
    // One statement; an SQLite result code (SQLITE_OK on success) and, on failure, `why`.
    int run(const char* sql, const Row& params, std::vector<Row>* rows, QString* why);
    // run() that also records a failure in the current transaction and logs it.
    bool statement(const char* sql, const Row& params = {}, std::vector<Row>* rows = nullptr,
                   QString* error = nullptr);
    void rollbackLocked();
    std::recursive_mutex mutex_;
    sqlite3* db_ = nullptr;
    QString path_;
    QString movedAside_;
    int depth_ = 0;
    bool failedInTransaction_ = false;
    QString lastError_;  // of the last failed statement
};

}  // namespace kelvra
