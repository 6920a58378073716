// The record operations of KelvraGlobal over the default object store.
#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore.h"

namespace kelvra {

namespace {

// Saves, reads and deletes device records in two tables of the same shape, keyed by address. The
// templates hold the SQL once, and the public operations by type only pick the record, whose
// kTable names the table; that name goes into the text while the values are bound to placeholders.
// Each operation fetches the default store anew; without one, writes return false and reads come
// back empty. Rows are read by position, so a SELECT has to keep the column order that fromRow
// expects.
template <typename Record>
bool insertOrUpdate(const Record& record) {
    auto store = ObjectStore::defaultStore();
    // The address is the key that ON CONFLICT matches on, so a record without one is refused.
    if (!store || record.deviceIp.isEmpty()) return false;
    // Saving a known address again changes the name and time of its row in place. The row keeps
    // its rowid, and so its place in the order of selectAll.
    const QString sql = QStringLiteral(
                            "INSERT INTO %1 (deviceIp, deviceName, timeInterval) VALUES (?, ?, ?) "
                            "ON CONFLICT(deviceIp) DO UPDATE SET deviceName = excluded.deviceName, "
                            "timeInterval = excluded.timeInterval")
                            .arg(QLatin1String(Record::kTable));
    const QByteArray utf8 = sql.toUtf8();
    return store->write([&](ObjectStore& s) {
        // A null name is passed as an empty QVariant rather than as empty text; fromRow turns a
        // null column back into a null QString.
        return s.exec(
            utf8.constData(),
            {record.deviceIp, record.deviceName.isNull() ? QVariant() : QVariant(record.deviceName),
             record.timeInterval});
    });
}

template <typename Record>
Record fromRow(const ObjectStore::Row& row) {
    Record r;
    r.deviceIp = row[0].toString();
    r.deviceName = row[1].isNull() ? QString() : row[1].toString();
    r.timeInterval = row[2].toDouble();
    return r;
}

template <typename Record>
std::vector<Record> selectAll() {
    std::vector<Record> out;
    auto store = ObjectStore::defaultStore();
    if (!store) return out;
    const QByteArray sql =
        QStringLiteral("SELECT deviceIp, deviceName, timeInterval FROM %1 ORDER BY rowid")
            .arg(QLatin1String(Record::kTable))
            .toUtf8();
    for (const auto& row : store->query(sql.constData())) out.push_back(fromRow<Record>(row));
    return out;
}

template <typename Record>
std::optional<Record> selectByIp(const QString& ip) {
    if (ip.isEmpty()) return std::nullopt;
    auto store = ObjectStore::defaultStore();
    if (!store) return std::nullopt;
    const QByteArray sql =
        QStringLiteral("SELECT deviceIp, deviceName, timeInterval FROM %1 WHERE deviceIp = ?")
            .arg(QLatin1String(Record::kTable))
            .toUtf8();
    const auto rows = store->query(sql.constData(), {ip});
    // The address is unique in the table, so the first row is the only one.
    if (rows.empty()) return std::nullopt;
    return fromRow<Record>(rows.front());
}

template <typename Record>
bool deleteByIp(const QString& ip) {
    auto store = ObjectStore::defaultStore();
    if (!store) return false;
    const QByteArray sql = QStringLiteral("DELETE FROM %1 WHERE deviceIp = ?")
                               .arg(QLatin1String(Record::kTable))
                               .toUtf8();
    return store->write([&](ObjectStore& s) { return s.exec(sql.constData(), {ip}); });
}

}  // namespace

bool KelvraGlobal::record_insertOrUpdate(const HistoryDeviceList& record) {
    return insertOrUpdate(record);
}
std::vector<HistoryDeviceList> KelvraGlobal::record_selectAll() {
    return selectAll<HistoryDeviceList>();
}
std::optional<HistoryDeviceList> KelvraGlobal::record_selectByIp(const QString& ip) {
    return selectByIp<HistoryDeviceList>(ip);
}
bool KelvraGlobal::record_deleteByIp(const QString& ip) {
    return deleteByIp<HistoryDeviceList>(ip);
}

// Clears both tables: the connect-by-address records go along with the history.
bool KelvraGlobal::record_deleteAll() {
    auto store = ObjectStore::defaultStore();
    if (!store) return false;
    return store->write([](ObjectStore& s) {
        // The second delete runs only if the first succeeded, so true means that both did.
        return s.exec("DELETE FROM HistoryDeviceList") &&
               s.exec("DELETE FROM ConnectByIpDeviceList");
    });
}

bool KelvraGlobal::record_insertOrUpdate_connectByIp(const ConnectByIpDeviceList& record) {
    return insertOrUpdate(record);
}
std::vector<ConnectByIpDeviceList> KelvraGlobal::record_selectAll_connectByIp() {
    return selectAll<ConnectByIpDeviceList>();
}
bool KelvraGlobal::record_deleteByIp_connectByIp(const QString& ip) {
    return deleteByIp<ConnectByIpDeviceList>(ip);
}
std::optional<ConnectByIpDeviceList> KelvraGlobal::record_selectByIp_connectByIp(
    const QString& ip) {
    return selectByIp<ConnectByIpDeviceList>(ip);
}

// Deletes the connect-by-address records only; the history stays.
bool KelvraGlobal::record_deleteAll_connectByIp() {
    auto store = ObjectStore::defaultStore();
    if (!store) return false;
    return store->write([](ObjectStore& s) { return s.exec("DELETE FROM ConnectByIpDeviceList"); });
}

}  // namespace kelvra
