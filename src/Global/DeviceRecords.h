#pragma once
// The stored receiver records: the connection history and the receivers connected to by a typed
// address. Both kinds have the same fields; deviceIp is the primary key.
#include <QString>

#include <cstdint>

namespace kelvra {

struct StoredDeviceRecord {
    double timeInterval = 0;  // last use, seconds since 1970
    QString deviceName;       // may be null (none)
    QString deviceIp;         // primary key

    static QString primaryKey() { return QStringLiteral("deviceIp"); }
    bool operator==(const StoredDeviceRecord&) const = default;
};

struct HistoryDeviceList : StoredDeviceRecord {
    static constexpr const char* kTable = "HistoryDeviceList";
};

struct ConnectByIpDeviceList : StoredDeviceRecord {
    static constexpr const char* kTable = "ConnectByIpDeviceList";
};

// The schema version of the record store.
inline constexpr int64_t kRecordSchemaVersion = 1;

}  // namespace kelvra
