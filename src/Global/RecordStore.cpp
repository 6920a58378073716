/*
 * Builds the configuration for the record store: the file path, the wanted schema version and
 * three callbacks that create the tables, compare them with the expected layout and bring older
 * files up to date. The callbacks work on the store passed to them and keep no state between
 * calls. Both tables have the same layout, which the create statements and the layout check each
 * spell out, so a column change has to be made in both and in the migration.
 */
#include "Global/RecordStore.h"

#include <QDir>
#include <QStandardPaths>
#include <QStringList>

#include "Global/DeviceRecords.h"
#include "Platform/Log.h"

namespace kelvra {

QString recordStorePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kelvra/default.sqlite3");
}

namespace {

// IF NOT EXISTS leaves a table that is already there as it is, so a column missing from an older
// file is added by the migration, not here.
bool createTables(ObjectStore& store) {
    return store.exec(
               "CREATE TABLE IF NOT EXISTS HistoryDeviceList ("
               "deviceIp TEXT PRIMARY KEY NOT NULL, deviceName TEXT, timeInterval REAL NOT NULL "
               "DEFAULT 0)") &&
           store.exec(
               "CREATE TABLE IF NOT EXISTS ConnectByIpDeviceList ("
               "deviceIp TEXT PRIMARY KEY NOT NULL, deviceName TEXT, timeInterval REAL NOT NULL "
               "DEFAULT 0)");
}

bool hasColumn(ObjectStore& store, const char* pragma, const QString& column) {
    for (const auto& row : store.query(pragma))
        if (row.size() > 1 && row[1].toString() == column) return true;
    return false;
}

// Empty when both tables hold exactly the columns the records are written with, deviceIp their
// one primary key (add-or-update matches on it); else what differs.
QString tablesMismatch(ObjectStore& store) {
    for (const char* table : {"HistoryDeviceList", "ConnectByIpDeviceList"}) {
        const std::string pragma = std::string("PRAGMA table_info(") + table + ")";
        QStringList columns, keys;
        // table_info rows: cid, name, type, notnull, dflt_value, pk
        for (const auto& row : store.query(pragma.c_str())) {
            if (row.size() < 6) continue;
            columns << row[1].toString();
            if (row[5].toLongLong() > 0) keys << row[1].toString();
        }
        // Sorted to match the alphabetical list below; a column added by ALTER TABLE stands last
        // in the file whatever its name.
        columns.sort();
        if (columns.isEmpty()) return QStringLiteral("%1 is missing").arg(QLatin1String(table));
        if (columns != QStringList{QStringLiteral("deviceIp"), QStringLiteral("deviceName"),
                                   QStringLiteral("timeInterval")} ||
            keys != QStringList{QStringLiteral("deviceIp")})
            return QStringLiteral("%1 has the columns %2, key %3")
                .arg(QLatin1String(table), columns.join(QLatin1Char(',')),
                     keys.join(QLatin1Char(',')));
    }
    return {};
}

}  // namespace

ObjectStore::Configuration recordStoreConfiguration(int64_t schemaVersion) {
    ObjectStore::Configuration config;
    config.path = recordStorePath();
    config.schemaVersion = schemaVersion;
    config.createSchema = createTables;
    config.schemaMismatch = tablesMismatch;
    // The version is captured by value, so the callback does not depend on this call's parameter.
    config.migration = [schemaVersion](ObjectStore& store, int64_t oldVersion) {
        // Going from 2 to 2 or from 2 to 1 changes nothing and counts as success.
        if (schemaVersion <= oldVersion) return true;
        KCONSOLE("数据结构会自动迁移");
        if (oldVersion == 0) {
            // Files of version 0 kept no time of use for the receivers connected to by address.
            if (!hasColumn(store, "PRAGMA table_info(ConnectByIpDeviceList)",
                           QStringLiteral("timeInterval")) &&
                !store.exec("ALTER TABLE ConnectByIpDeviceList ADD COLUMN timeInterval REAL NOT "
                            "NULL DEFAULT 0"))
                return false;
            // Runs whether or not the column was just added, so every row starts from time 0.
            if (!store.exec("UPDATE ConnectByIpDeviceList SET timeInterval = 0")) return false;
        }
        return true;
    };
    return config;
}

}  // namespace kelvra
