#pragma once
// The pure checks and formatters: input checks of typed addresses and PINs, the receivers' feature
// bits and hexadecimal numbers, "time ago" texts, the share-file types and MIME table, and the rule
// that picks the own address. Plain functions of their inputs (usageHistory also reads the clock);
// callable from any thread.
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/HostInfo.h"

namespace kelvra::checks {

// ---- Input checks (lengths and characters count UTF-16 code units) ----------------------------
bool isValidIPAddress(const QString& text);        // dotted IPv4 that inet_pton accepts
bool ifEnterPinCountIsValid(const QString& text);  // length 6 or 8
bool ifContainDot(const QString& text);
bool removeChinese(const QString& text);      // every unit below 257 (tests only, removes nothing)
bool compareCharter(const QString& text);     // every unit a digit 0-9
bool ifSixNumberPin(const QString& text);     // same test as compareCharter
bool ifEightBigCharPin(const QString& text);  // every unit A-Z

// ---- Own address ------------------------------------------------------------------------------
// The selection rule: the first address other than "127.0.0.1" of "en0" or "en1"; else the
// address of the interface that best leads to the local network: one whose link runs before one
// whose link is down, then a physical one (Ethernet, Wi-Fi) before an Ethernet-like one (veth,
// tap), before one of unknown kind, before a virtual one (a VPN tunnel, a container bridge), then
// the default-route interface before others, then the system's order; loopback interfaces never;
// else none. So a VPN that takes the default route, or a container bridge, does not decide the
// network in which receivers are searched and PINs are read.
std::optional<InterfaceAddress> chooseMineIPv4(const std::vector<InterfaceAddress>& addresses,
                                               const QString& defaultRouteInterface);
// "aa:BB:0c:..." -> "aabb0c...", the empty text when the text is not six hexadecimal bytes.
QString hardwareAddressDigits(const QString& text);

// ---- Numbers and features ---------------------------------------------------------------------
// The leading hexadecimal number of the text (white space skipped, "0x" accepted), kept to its low
// 32 bits, taken as signed and widened; 0 for a null text or no digits.
int64_t numberWithHexString(const QString& text);
bool isSupportMasterCon(int64_t features);  // bit 20
bool judgeZopiAtv(int64_t features);        // bit 24; writes the value to the console

// ---- Time ago ---------------------------------------------------------------------------------
struct TimeAgo {
    QString key;    // "Timestamp_..." or the empty text
    int32_t count;  // the number the text shows
};
// The key and count for a time `secondsAgo` seconds in the past.
TimeAgo usageHistoryKey(double secondsAgo);
// The localised text for a time given in seconds since 1970, measured against the clock of the
// runtime configuration; the text's "%1" shows the count.
QString usageHistory(double secondsSince1970);
// The localised text with its first "%1" replaced by the count; nothing else is interpreted.
QString textWithCount(const QString& localized, int32_t count);

// ---- Share-file types and MIME types ----------------------------------------------------------
// The extensions that may be shared, without the dot (114 entries, 110 distinct).
QStringList getSupportedShareFileTypes();
// Dotted extension -> MIME type (111 keys); a new map at each call.
QHash<QString, QString> getAllMimeType();

}  // namespace kelvra::checks
