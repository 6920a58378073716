/*
 * Turns raw texts and numbers into decisions: whether a typed address or PIN has the right form,
 * which local address counts as the own one, what a feature mask or hexadecimal text means, and
 * how old a record is. usageHistory takes the present time from nowSeconds, hands the difference
 * to usageHistoryKey and fills the localised text through textWithCount. The character checks
 * share everyUnit and test no lengths, so a PIN check needs ifEnterPinCountIsValid beside them.
 * Unreadable text gives an empty text, false or zero.
 */
#include "Global/InputChecks.h"

#include <QDateTime>

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <tuple>

#include "Global/RuntimeConfig.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"

namespace kelvra::checks {

namespace {

double nowSeconds() {
    const std::function<double()> clock = runtimeConfig().clock;
    if (clock) return clock();
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Truncates toward zero to a 32-bit integer; values beyond the range stay at its ends.
int32_t truncate32(double v) {
    // Converting an out-of-range double to an integer is undefined, so both ends are tested before
    // the cast. NaN fails both comparisons and would reach the cast, which is why usageHistoryKey
    // sorts it out beforehand.
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Stops at the first unit that fails. An empty text has none, so it passes every check built on
// this.
template <typename Pred>
bool everyUnit(const QString& text, Pred pred) {
    for (const QChar c : text)
        if (!pred(c.unicode())) return false;
    return true;
}

}  // namespace

// ---- Own address ------------------------------------------------------------------------------------

std::optional<InterfaceAddress> chooseMineIPv4(const std::vector<InterfaceAddress>& addresses,
                                               const QString& defaultRouteInterface) {
    static const QString kLoopbackText = QStringLiteral("127.0.0.1");
    // The interfaces the system has always used by name come first.
    for (const InterfaceAddress& a : addresses)
        if ((a.interfaceName == QLatin1String("en0") || a.interfaceName == QLatin1String("en1")) &&
            a.address != kLoopbackText)
            return a;
    // Reached only when no en0 or en1 address qualified; that pass takes the first match in list
    // order and looks at neither link state nor kind. Higher ranks win below.
    auto kindRank = [](InterfaceKind kind) {
        switch (kind) {
        case InterfaceKind::Physical:
            return 3;
        case InterfaceKind::EthernetLike:
            return 2;
        case InterfaceKind::Unknown:
            return 1;
        case InterfaceKind::Virtual:
            return 0;
        }
        return 0;
    };
    auto rank = [&](const InterfaceAddress& a) {
        // Tuples compare from left to right, so a later field counts only when the earlier ones
        // are equal. A running VPN tunnel with the default route gives (true, 0, true) and a
        // running Ethernet card gives (true, 3, false): the card wins at 3 over 0, and the route
        // is not looked at. An empty default-route name matches no interface.
        return std::tuple(
            a.running, kindRank(a.kind),
            !defaultRouteInterface.isEmpty() && a.interfaceName == defaultRouteInterface);
    };
    std::optional<InterfaceAddress> best;
    for (const InterfaceAddress& a : addresses) {
        if (a.loopback || a.address == kLoopbackText) continue;
        // Strictly greater, so of two equal candidates the earlier in the list stays.
        if (!best || rank(a) > rank(*best)) best = a;
    }
    return best;
}

// Pads each byte to two digits, so "0:1a:2B:3:4:5" becomes "001a2b030405". One bad group discards
// the whole text, so a caller gets twelve digits or nothing.
QString hardwareAddressDigits(const QString& text) {
    const QStringList parts = text.trimmed().split(QLatin1Char(':'));
    if (parts.size() != 6) return QString();
    QString out;
    for (const QString& p : parts) {
        bool ok = false;
        const uint byte = p.toUInt(&ok, 16);
        if (!ok || p.isEmpty() || p.size() > 2 || byte > 0xff) return QString();
        out += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return out;
}

// ---- Input checks ----------------------------------------------------------------------------------

bool isValidIPAddress(const QString& text) {
    if (text.isEmpty()) return false;
    struct in_addr addr {};
    // inet_pton wants all four decimal fields, so "192.168.1" fails. It returns 1 only for a
    // converted address and 0 for a malformed one.
    return inet_pton(AF_INET, text.toUtf8().constData(), &addr) == 1;
}

bool ifEnterPinCountIsValid(const QString& text) { return text.size() == 6 || text.size() == 8; }

bool ifContainDot(const QString& text) { return text.contains(QLatin1Char('.')); }

// Units up to U+0100 pass, so "é" (U+00E9) is accepted, while Chinese characters and surrogates
// lie far above the limit.
bool removeChinese(const QString& text) {
    return everyUnit(text, [](char16_t u) { return u < 257; });
}

bool compareCharter(const QString& text) {
    return everyUnit(text, [](char16_t u) { return u >= u'0' && u <= u'9'; });
}

bool ifSixNumberPin(const QString& text) { return compareCharter(text); }

bool ifEightBigCharPin(const QString& text) {
    return everyUnit(text, [](char16_t u) { return u >= u'A' && u <= u'Z'; });
}

// ---- Numbers and features ----------------------------------------------------------------------------

int64_t numberWithHexString(const QString& text) {
    if (text.isNull()) return 0;
    const QByteArray utf8 = text.toUtf8();
    const char* p = utf8.constData();
    const char* end = p + utf8.size();
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // The prefix is skipped only when a hexadecimal digit follows. For "0x" alone the loop reads
    // the "0", stops at the "x" and gives 0.
    if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    uint32_t value = 0;  // the low 32 bits of the number
    // Stops at the first character that is no hexadecimal digit, so "1F rest" reads as 31. The
    // cast to unsigned char is needed because isxdigit is undefined for negative values, which
    // bytes of non-ASCII UTF-8 can be.
    for (; p < end && std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
        const char c = *p;
        const uint32_t digit =
            (c >= '0' && c <= '9') ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
        // Each shift drops the top four bits once eight digits are in, and unsigned arithmetic
        // makes that well defined: "123456789" ends as 0x23456789.
        value = (value << 4) | digit;
    }
    // Bit 31 becomes the sign: "FFFFFFFF" gives -1 and "80000000" gives -2147483648, while
    // "7FFFFFFF" stays 2147483647.
    return static_cast<int64_t>(static_cast<int32_t>(value));
}

bool isSupportMasterCon(int64_t features) { return (features & 0x100000) != 0; }

bool judgeZopiAtv(int64_t features) {
    KCONSOLE(" judgeZopiAtvVersion feature:{}", features);
    return (features & 0x1000000) != 0;
}

// ---- Time ago ----------------------------------------------------------------------------------------

TimeAgo usageHistoryKey(double d) {
    // NaN compares false with everything, so it gets the empty key at once, which usageHistory
    // turns into an empty text.
    if (std::isnan(d)) return {QString(), 0};
    // Tries the units from large to small and takes the first that fits at least once. A year is
    // 365 days and a month 30, so 364 days give 0 years and 12 months. For 200000 seconds years
    // and months are 0, and 200000 / 86400 = 2.31 gives "Timestamp_days" with 2.
    const int32_t years = truncate32(d / 86400 / 365);
    if (years >= 1)
        return {years == 1 ? QStringLiteral("Timestamp_year") : QStringLiteral("Timestamp_years"),
                years};
    const int32_t months = truncate32(d / 86400 / 30);
    if (months >= 1)
        return {
            months == 1 ? QStringLiteral("Timestamp_month") : QStringLiteral("Timestamp_months"),
            months};
    const int32_t days = truncate32(d / 86400);
    if (days >= 1)
        return {days == 1 ? QStringLiteral("Timestamp_day") : QStringLiteral("Timestamp_days"),
                days};
    const int32_t hours = truncate32(d / 3600);
    if (hours >= 1) return {QStringLiteral("Timestamp_hours"), hours};
    const int32_t minutes = truncate32(d / 60);
    if (minutes >= 1) return {QStringLiteral("Timestamp_minutes"), minutes};
    // What gets here is under 60 seconds and is shown as one minute. That includes a negative d,
    // from a record stamped ahead of the clock. From 60 to 119 seconds the line above has already
    // answered "Timestamp_minutes" with 1.
    if (d <= 120) return {QStringLiteral("Timestamp_minute"), 1};
    return {QString(), 0};
}

QString usageHistory(double secondsSince1970) {
    const TimeAgo ago = usageHistoryKey(nowSeconds() - secondsSince1970);
    if (ago.key.isEmpty()) return QString();
    return textWithCount(localizedString(ago.key), ago.count);
}

QString textWithCount(const QString& localized, int32_t count) {
    // The localised text is never a format: its first "%1" is replaced as plain text and every
    // other character stays as it stands.
    QString text = localized;
    // QString::arg would fill every "%1" and warn when there is none. Here "%1 days, %1" with 3
    // becomes "3 days, %1", and a text without the marker comes back unchanged.
    const qsizetype at = text.indexOf(QLatin1String("%1"));
    if (at >= 0) text.replace(at, 2, QString::number(count));
    return text;
}

// ---- Share-file types and MIME table ---------------------------------------------------------------

QStringList getSupportedShareFileTypes() {
    return QStringList{
        "mp1",  "mp2",  "ra",   "m4r",  "omg",  "dts",  "ac3",  "flac", "mp4",   "fl",   "flv",
        "f4v",  "vob",  "pmp",  "3dm",  "3dv",  "3gp",  "3gpp", "3g2",  "3gpp2", "ape",  "apk",
        "asf",  "aac",  "amr",  "awb",  "avi",  "bmp",  "c",    "csv",  "conf",  "cpp",  "epub",
        "fb2",  "gif",  "gtar", "gz",   "h",    "htm",  "html", "java", "js",    "log",  "m3u",
        "m4a",  "m4b",  "m4p",  "m4u",  "m4v",  "mov",  "mp3",  "mpc",  "mpe",   "mpeg", "mpg",
        "mpg4", "mpga", "msg",  "mka",  "mid",  "midi", "m3u",  "pls",  "m3u8",  "xmf",  "rtttl",
        "smf",  "imy",  "rtx",  "ota",  "mxmf", "ogg",  "oga",  "ogv",  "pdf",   "pps",  "ppt",
        "pptx", "prop", "ram",  "rar",  "rc",   "rmvb", "rm",   "rtf",  "sh",    "tar",  "tgz",
        "txt",  "ts",   "tp",   "m2ts", "wav",  "wma",  "webm", "wmv",  "wbmp",  "webp", "wps",
        "wpl",  "xml",  "z",    "zip",  "mkv",  "jpg",  "png",  "jpeg", "doc",   "docx", "xls",
        "xlsx", "ppt",  "pptx", "mp3",
    };
}

// Extension keys carry their dot while getSupportedShareFileTypes gives none, so a look-up with
// such an entry must put "." in front.
QHash<QString, QString> getAllMimeType() {
    // Insertions in a fixed order; a later insertion for the same key replaces the earlier one.
    static const std::pair<const char*, const char*> kInsertions[] = {
        {".mp1", "audio/cedara"},
        {".mp2", "audio/cedara"},
        {".ra", "audio/cedara"},
        {".m4r", "audio/cedara"},
        {".omg", "audio/cedara"},
        {".dts", "audio/cedara"},
        {".ac3", "audio/cedara"},
        {".flac", "audio/cedara"},
        {".ape", "audio/cedara"},
        {".mp2", "audio/x-mpeg"},
        {".mp3", "audio/x-mpeg"},
        {".ogg", "audio/x-mpeg"},
        {".oga", "audio/x-mpeg"},
        {".fl", "application/x-android-drm-fl"},
        {".flv", "video/cedarx"},
        {".f4v", "video/cedarx"},
        {".vob", "video/cedarx"},
        {".pmp", "video/cedarx"},
        {".3dm", "video/cedarx"},
        {".3dv", "video/cedarx"},
        {".3gp", "video/3gpp"},
        {".3gpp", "video/3gpp"},
        {".3g2", "video/3gpp2"},
        {".3gpp2", "video/3gpp2"},
        {".apk", "application/vnd.android.package-archive"},
        {".asf", "video/x-ms-asf"},
        {".aac", "audio/aac"},
        {".aac", "audio/aac-adts"},
        {".amr", "audio/amr"},
        {".awb", "audio/amr-wb"},
        {".avi", "video/x-msvideo"},
        {".bmp", "image/bmp"},
        {".c", "text/plain"},
        {".csv", "text/csv"},
        {".conf", "text/plain"},
        {".cpp", "text/plain"},
        {".doc", "application/msword"},
        {".docx", "application/msword"},
        {".xls", "application/msexcel"},
        {".xlsx", "application/msexcel"},
        {".epub", "application/epub"},
        {".fb2", "application/fb2"},
        {".gif", "image/gif"},
        {".gtar", "application/x-gtar"},
        {".gz", "application/x-gzip"},
        {".h", "text/plain"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".java", "text/plain"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".png", "image/png"},
        {".js", "application/x-javascript"},
        {".log", "text/plain"},
        {".m3u", "audio/x-mpegurl"},
        {".m3u", "application/x-mpegurl"},
        {".m4a", "audio/mp4a-latm"},
        {".m4b", "audio/mp4a-latm"},
        {".m4p", "audio/mp4a-latm"},
        {".m4u", "video/vnd.mpegurl"},
        {".m4v", "video/x-m4v"},
        {".mov", "video/quicktime"},
        {".mp4", "video/mp4"},
        {".mpg4", "video/mp4"},
        {".mpc", "application/vnd.mpohun.certificate"},
        {".mpe", "video/mpeg"},
        {".mpeg", "video/mpeg"},
        {".mpg", "video/mpeg"},
        {".mpga", "audio/mpeg"},
        {".msg", "application/vnd.ms-outlook"},
        {".mka", "audio/x-matroska"},
        {".mid", "audio/midi"},
        {".midi", "audio/midi"},
        {".xmf", "audio/midi"},
        {".rtttl", "audio/midi"},
        {".rtx", "audio/midi"},
        {".ota", "audio/midi"},
        {".mxmf", "audio/midi"},
        {".pls", "audio/x-scpls"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".m3u8", "audio/mpegur"},
        {".m3u8", "audio/x-mpegurl"},
        {".smf", "audio/sp-midi"},
        {".imy", "audio/imelody"},
        {".ogv", "video/ogg"},
        {".pdf", "application/pdf"},
        {".pps", "application/vnd.ms-powerpoint"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptx", "application/vnd.ms-powerpoint"},
        {".prop", "text/plain"},
        {".ram", "audio/x-pn-realaudio"},
        {".rm", "audio/x-pn-realaudio"},
        {".rar", "application/x-rar-compressed"},
        {".rc", "text/plain"},
        {".rmvb", "video/vnd.rn-realvideo"},
        {".rtf", "application/rtf"},
        {".sh", "text/plain"},
        {".tar", "application/x-tar"},
        {".tgz", "application/x-compressed"},
        {".txt", "text/plain"},
        {".ts", "video/mp2ts"},
        {".tp", "video/mp2ts"},
        {".m2ts", "video/mp2ts"},
        {".wav", "audio/x-wav"},
        {".wma", "audio/x-ms-wma"},
        {".webm", "video/webm"},
        {".wmv", "video/x-ms-wmv"},
        {".wbmp", "image/vnd.wap.wbmp"},
        {".webp", "image/webp"},
        {".wps", "application/vnd.ms-works"},
        {".wpl", "application/vnd.ms-wpl"},
        {".xml", "text/plain"},
        {".z", "application/x-compress"},
        {".zip", "application/zip"},
        {".mkv", "video/*"},
        {"*/*", ""},
    };
    QHash<QString, QString> map;
    // QHash::insert overwrites, so the table's order decides for repeated keys: ".mp2" ends as
    // "audio/x-mpeg", ".aac" as "audio/aac-adts" and ".m3u8" as "audio/x-mpegurl". Sorting the
    // table could change these results.
    for (const auto& [key, type] : kInsertions)
        map.insert(QString::fromLatin1(key), QString::fromLatin1(type));
    return map;
}

}  // namespace kelvra::checks
