#include "Platform/ObjectStore.h"

#include "Platform/SqliteLibrary.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cctype>
#include <limits>
#include <optional>
#include <string>

#include "Platform/Log.h"
#include "Platform/PrivateFiles.h"

// Threads: one connection per store, opened with SQLITE_OPEN_FULLMUTEX, and mutex_ held around
// every call. mutex_ is what matters: it is held for the whole of write(), so a statement from
// another thread never lands inside someone else's transaction.
//
// Durability: WAL journal with synchronous=FULL, so the log is synced at every commit and a
// committed write survives a power loss (with NORMAL, the last commits could be lost).

namespace kelvra {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The SQLite calls. Only used once open() found the library (a store exists only then).
const SqliteLibrary& sq() { return *sqliteLibrary(); }

struct DefaultState {
    std::mutex mutex;
    ObjectStore::Configuration config;
    std::shared_ptr<ObjectStore> store;
};

DefaultState& defaults() {
    static DefaultState* state = new DefaultState;  // never destroyed
    return *state;
}

QString defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kelvra/kelvra.sqlite");
}

// Finalizes the statement however the call ends.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sq().sqlite3_finalize(stmt); }
};

bool onlySpaceLeft(const char* tail) {
    for (; tail && *tail; ++tail)
        if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
    return true;
}

// Binds `value` to parameter `index` (1-based); false with `why` for a kind that has no column type.
bool bindValue(sqlite3_stmt* stmt, int index, const QVariant& value, QString* why) {
    int rc = SQLITE_OK;
    if (!value.isValid() || value.isNull()) {
        rc = sq().sqlite3_bind_null(stmt, index);
    } else {
        switch (value.metaType().id()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
            rc = sq().sqlite3_bind_int64(stmt, index, value.toLongLong());
            break;
        case QMetaType::ULong:
        case QMetaType::ULongLong: {
            const qulonglong u = value.toULongLong();
            if (u > static_cast<qulonglong>(std::numeric_limits<sqlite3_int64>::max())) {
                *why = QStringLiteral("parameter %1 is too large for an integer column").arg(index);
                return false;
            }
            rc = sq().sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(u));
            break;
        }
        case QMetaType::Double:
        case QMetaType::Float:
            rc = sq().sqlite3_bind_double(stmt, index, value.toDouble());
            break;
        case QMetaType::QString: {
            const QByteArray utf8 = value.toString().toUtf8();
            // A null pointer would bind NULL: an empty text stays an empty text.
            rc = sq().sqlite3_bind_text64(stmt, index, utf8.isEmpty() ? "" : utf8.constData(),
                                     static_cast<sqlite3_uint64>(utf8.size()), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            rc = bytes.isEmpty() ? sq().sqlite3_bind_zeroblob(stmt, index, 0)
                                 : sq().sqlite3_bind_blob64(stmt, index, bytes.constData(),
                                                       static_cast<sqlite3_uint64>(bytes.size()),
                                                       SQLITE_TRANSIENT);
            break;
        }
        default:
            *why = QStringLiteral("parameter %1 has the unsupported type %2")
                       .arg(index)
                       .arg(value.metaType().name());
            return false;
        }
    }
    if (rc != SQLITE_OK) {
        *why = QStringLiteral("cannot bind parameter %1: %2").arg(index).arg(sq().sqlite3_errstr(rc));
        return false;
    }
    return true;
}

QVariant columnValue(sqlite3_stmt* stmt, int column) {
    switch (sq().sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
        return QVariant(static_cast<qint64>(sq().sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
        return QVariant(sq().sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sq().sqlite3_column_text(stmt, column));
        return QVariant(QString::fromUtf8(text, sq().sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sq().sqlite3_column_blob(stmt, column));
        const int size = sq().sqlite3_column_bytes(stmt, column);
        return QVariant(data ? QByteArray(data, size) : QByteArray(""));
    }
    default:
        return QVariant();  // NULL
    }
}

QVariant firstValue(const std::vector<ObjectStore::Row>& rows) {
    return rows.empty() || rows[0].empty() ? QVariant() : rows[0][0];
}

// Renames `path` (and the journal files beside it) to a free name with the given suffix. Nothing
// is deleted.
bool moveAside(const QString& path, QString* target, QString* why) {
    const QString base = path + QStringLiteral(".moved-aside-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString candidate = base;
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo::exists(candidate + "-wal"); ++n)
        candidate = base + QStringLiteral("-%1").arg(n);
    if (!QFile::rename(path, candidate)) {
        *why = QStringLiteral("cannot rename %1 to %2").arg(path, candidate);
        return false;
    }
    for (const char* side : {"-wal", "-shm", "-journal"})
        if (QFileInfo::exists(path + side)) QFile::rename(path + side, candidate + side);
    *target = candidate;
    return true;
}

}  // namespace

// ---- Default store ----

void ObjectStore::setDefaultConfiguration(Configuration config) {
    auto& d = defaults();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.config = std::move(config);
    d.store.reset();  // the next defaultStore() opens with this configuration
}

std::shared_ptr<ObjectStore> ObjectStore::defaultStore() {
    auto& d = defaults();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.store) {
        Configuration config = d.config;
        if (config.path.isEmpty()) config.path = defaultPath();
        d.store = open(config);  // a failure is logged by open(); the next call tries again
    }
    return d.store;
}

void ObjectStore::resetDefaultStore() {
    auto& d = defaults();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.store.reset();
}

// ---- Opening ----

std::shared_ptr<ObjectStore> ObjectStore::open(const Configuration& config, QString* error) {
    auto fail = [&](const QString& why) -> std::shared_ptr<ObjectStore> {
        KLOG_ERROR("Cannot open the database {}: {}", config.path.toStdString(), why.toStdString());
        if (error) *error = why;
        return nullptr;
    };
    if (config.path.isEmpty()) return fail(QStringLiteral("no file given"));
    // PRAGMA user_version holds a signed 32-bit number.
    if (config.schemaVersion < 0 || config.schemaVersion > std::numeric_limits<int32_t>::max())
        return fail(QStringLiteral("schema version %1 is out of range").arg(config.schemaVersion));
    std::string libraryWhy;
    if (!sqliteLibrary(&libraryWhy))
        return fail(QStringLiteral("SQLite cannot be used: %1").arg(QString::fromStdString(libraryWhy)));
    // The records are the user's alone: the folder 0700, the file and its journals 0600.
    const QString folder = QFileInfo(config.path).absolutePath();
    if (!private_files::makeFolder(QFile::encodeName(folder).toStdString())) QDir().mkpath(folder);

    QString movedAside;
    QString why;
    // Moves the file aside for `reason` (one log line); false when the file was already a new one
    // or cannot be moved (`why` then ends the reason).
    auto setAside = [&](int attempt, const QString& reason) {
        why.clear();
        if (attempt > 0) return false;
        QString target, moveWhy;
        if (!moveAside(config.path, &target, &moveWhy)) {
            why = QStringLiteral("; ") + moveWhy;
            return false;
        }
        KLOG_ERROR("The database {} was moved aside to {} and a new one started: {}",
                   config.path.toStdString(), target.toStdString(), reason.toStdString());
        movedAside = target;
        return true;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<ObjectStore> store(new ObjectStore);
        store->path_ = config.path;
        const QByteArray path = QFile::encodeName(config.path);
        // SQLite gives a new file the mode 0644 less the umask, and its journals the mode of the
        // file: a new file is therefore made here with 0600 (an empty file is an empty database),
        // and the files of an earlier version are narrowed.
        private_files::makeFile(path.toStdString());
        for (const char* side : {"-wal", "-shm", "-journal"})
            private_files::narrowFile((path + side).toStdString());
        int rc = sq().sqlite3_open_v2(path.constData(), &store->db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK)
            return fail(store->db_ ? QString::fromUtf8(sq().sqlite3_errmsg(store->db_))
                                   : QString::fromUtf8(sq().sqlite3_errstr(rc)));
        sq().sqlite3_extended_result_codes(store->db_, 1);
        sq().sqlite3_busy_timeout(store->db_, kBusyTimeoutMs);

        // Reading the schema reads the header: a file that is not a database fails here.
        why.clear();
        std::vector<Row> objects, version;
        rc = store->run("SELECT count(*) FROM sqlite_master", {}, &objects, &why);
        if (rc == SQLITE_OK) rc = store->run("PRAGMA user_version", {}, &version, &why);
        // A valid header over corrupt pages opens, but every later read or write would fail:
        // the quick check reads every page once.
        std::vector<Row> check;
        if (rc == SQLITE_OK) rc = store->run("PRAGMA quick_check", {}, &check, &why);
        const int primary = rc & 0xff;
        std::optional<QString> reason;
        int64_t found = 0;
        const QString checkResult = firstValue(check).toString();
        if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
            reason = QStringLiteral("it is not a readable database (%1)").arg(why);
        } else if (rc == SQLITE_OK && checkResult != QLatin1String("ok")) {
            reason = QStringLiteral("its pages are damaged (%1)").arg(checkResult.left(200));
        } else if (rc != SQLITE_OK) {
            return fail(why);  // locked, no permission, I/O: the file may be fine, leave it alone
        } else {
            found = firstValue(version).toLongLong();
            if (found > config.schemaVersion)
                reason = QStringLiteral("its schema version %1 is newer than %2")
                             .arg(found)
                             .arg(config.schemaVersion);
        }
        if (reason) {
            store.reset();  // closed before the rename
            if (!setAside(attempt, *reason)) return fail(*reason + why);
            continue;
        }
        store->movedAside_ = movedAside;

        const bool fresh = found == 0 && !objects.empty() && firstValue(objects).toLongLong() == 0;
        if (fresh || found < config.schemaVersion) {
            // Schema, migration and version in one transaction: on failure the file stays as it was.
            const std::string setVersion =
                "PRAGMA user_version = " + std::to_string(config.schemaVersion);
            const bool ok = store->write([&](ObjectStore& s) {
                if (config.createSchema && !config.createSchema(s)) return false;
                if (!fresh && config.migration && !config.migration(s, found)) return false;
                return s.exec(setVersion.c_str());
            });
            if (!ok)
                return fail(QStringLiteral("%1 to version %2 failed: %3")
                                .arg(fresh ? QStringLiteral("creating the schema")
                                           : QStringLiteral("migrating from version %1").arg(found))
                                .arg(config.schemaVersion)
                                .arg(store->lastError_.isEmpty()
                                         ? QStringLiteral("refused by the callback")
                                         : store->lastError_));
        }

        if (config.schemaMismatch) {
            // A file at the expected version with other tables would take every write and fail it.
            const QString mismatch = config.schemaMismatch(*store);
            if (!mismatch.isEmpty()) {
                const QString reason =
                    QStringLiteral("its tables are not those of version %1 (%2)")
                        .arg(config.schemaVersion)
                        .arg(mismatch);
                store.reset();  // closed before the rename
                if (!setAside(attempt, reason)) return fail(reason + why);
                continue;
            }
        }

        std::vector<Row> mode;
        if (store->run("PRAGMA journal_mode = WAL", {}, &mode, &why) != SQLITE_OK ||
            firstValue(mode).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
            KLOG_WARN("The database {} keeps its rollback journal (no WAL): {}",
                      config.path.toStdString(), why.toStdString());
        if (store->run("PRAGMA synchronous = FULL", {}, nullptr, &why) != SQLITE_OK)
            KLOG_WARN("Cannot set synchronous=FULL on {}: {}", config.path.toStdString(),
                      why.toStdString());
        return store;
    }
    return fail(QStringLiteral("cannot start a new database"));
}

ObjectStore::~ObjectStore() {
    if (db_) sq().sqlite3_close_v2(db_);
}

// ---- Statements ----

int ObjectStore::run(const char* sql, const Row& params, std::vector<Row>* rows, QString* why) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (depth_ > 0 && sq().sqlite3_get_autocommit(db_)) {
        // SQLite ended the transaction itself after an error; what follows must not commit alone.
        *why = QStringLiteral("the transaction was already rolled back");
        return SQLITE_ABORT;
    }
    Statement s;
    const char* tail = nullptr;
    int rc = sq().sqlite3_prepare_v2(db_, sql, -1, &s.stmt, &tail);
    if (rc != SQLITE_OK) {
        *why = QString::fromUtf8(sq().sqlite3_errmsg(db_));
        return rc;
    }
    if (!onlySpaceLeft(tail)) {
        *why = QStringLiteral("more than one statement given");
        return SQLITE_MISUSE;
    }
    if (!s.stmt) return SQLITE_OK;  // only a comment or spaces
    const int expected = sq().sqlite3_bind_parameter_count(s.stmt);
    if (expected != static_cast<int>(params.size())) {
        *why = QStringLiteral("the statement takes %1 parameters, %2 given")
                   .arg(expected)
                   .arg(params.size());
        return SQLITE_RANGE;
    }
    for (int i = 0; i < expected; ++i)
        if (!bindValue(s.stmt, i + 1, params[i], why)) return SQLITE_MISMATCH;
    const int columns = sq().sqlite3_column_count(s.stmt);
    while ((rc = sq().sqlite3_step(s.stmt)) == SQLITE_ROW) {
        if (!rows) continue;
        Row row;
        row.reserve(columns);
        for (int c = 0; c < columns; ++c) row.push_back(columnValue(s.stmt, c));
        rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        *why = QString::fromUtf8(sq().sqlite3_errmsg(db_));
        if (rows) rows->clear();
        return rc;
    }
    return SQLITE_OK;
}

bool ObjectStore::statement(const char* sql, const Row& params, std::vector<Row>* rows,
                            QString* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    QString why;
    if (run(sql, params, rows, &why) == SQLITE_OK) return true;
    if (depth_ > 0) failedInTransaction_ = true;
    lastError_ = why;
    KLOG_ERROR("Database statement failed ({}): {}", sql, why.toStdString());
    if (error) *error = why;
    return false;
}

bool ObjectStore::exec(const char* sql, const Row& params, QString* error) {
    return statement(sql, params, nullptr, error);
}

std::vector<ObjectStore::Row> ObjectStore::query(const char* sql, const Row& params,
                                                 QString* error) {
    std::vector<Row> rows;
    statement(sql, params, &rows, error);
    return rows;
}

int64_t ObjectStore::schemaVersion() {
    const auto rows = query("PRAGMA user_version");
    return firstValue(rows).toLongLong();
}

// ---- Transactions ----

void ObjectStore::rollbackLocked() {
    QString why;
    if (!sq().sqlite3_get_autocommit(db_) && run("ROLLBACK", {}, nullptr, &why) != SQLITE_OK)
        KLOG_ERROR("Database rollback failed: {}", why.toStdString());
}

bool ObjectStore::write(const std::function<bool(ObjectStore&)>& body) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const bool outer = depth_ == 0;
    if (outer) {
        lastError_.clear();
        if (!statement("BEGIN IMMEDIATE")) return false;
        failedInTransaction_ = false;
    }
    ++depth_;
    bool ok = false;
    try {
        ok = body(*this);
    } catch (...) {
        --depth_;
        failedInTransaction_ = true;
        if (outer) rollbackLocked();
        throw;
    }
    --depth_;
    // A nested body that fails dooms the whole transaction it joined.
    if (!ok) failedInTransaction_ = true;
    if (!outer) return !failedInTransaction_;
    if (failedInTransaction_) {
        rollbackLocked();
        return false;
    }
    if (!statement("COMMIT")) {
        rollbackLocked();
        return false;
    }
    return true;
}

}  // namespace kelvra
