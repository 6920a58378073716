/*
 * Judges the head of an HTTP answer and the size of each chunk after it. decide() reads the
 * headers through parseContentRange() and parseLength(), and turns whatever does not fit the
 * request into a refusal with its reason. Nothing is kept between calls: the caller passes in the
 * offset it asked for and the whole length learned earlier.
 */
#include "FileTransfer/DownloadResponse.h"

#include <charconv>

namespace kelvra::downloadresponse {

namespace {

struct ContentRange {
    uint64_t first = 0, last = 0;
    std::optional<uint64_t> total;  // none for "*"
};

// "bytes FIRST-LAST/TOTAL", TOTAL a number or "*"; the unit's case is free, spaces around the
// parts are allowed.
std::optional<ContentRange> parseContentRange(const QByteArray& text) {
    const QByteArray t = text.trimmed();
    // The size test comes first, so that t[5] exists.
    if (t.size() < 6 || t.left(5).toLower() != "bytes" || (t[5] != ' ' && t[5] != '\t'))
        return std::nullopt;
    const QByteArray rest = t.mid(6);
    const qsizetype dash = rest.indexOf('-');
    const qsizetype slash = rest.indexOf('/');
    if (dash < 0 || slash < dash) return std::nullopt;
    // For "bytes 100-199/1000" rest is "100-199/1000", dash 3 and slash 7: first is "100", last
    // the 3 characters from 4, "199", and the total "1000". A second dash would fall into the last
    // part and fail as a number.
    const std::optional<uint64_t> first = parseLength(rest.left(dash));
    const std::optional<uint64_t> last = parseLength(rest.mid(dash + 1, slash - dash - 1));
    if (!first || !last) return std::nullopt;
    ContentRange r{*first, *last, std::nullopt};
    const QByteArray total = rest.mid(slash + 1).trimmed();
    if (total != "*") {
        r.total = parseLength(total);
        if (!r.total) return std::nullopt;
    }
    return r;
}

Decision refuse(QString reason) { return {Action::Refuse, std::nullopt, std::move(reason)}; }

}  // namespace

std::optional<uint64_t> parseLength(const QByteArray& text) {
    const QByteArray t = text.trimmed();
    // The largest 64-bit value has 20 digits. Longer text is refused even when leading zeros make
    // its value small.
    if (t.isEmpty() || t.size() > 20) return std::nullopt;
    for (const char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(t.constData(), t.constData() + t.size(), value);
    // Twenty digits can still be too large, such as twenty nines; from_chars then reports an
    // error.
    if (ec != std::errc() || end != t.constData() + t.size()) return std::nullopt;
    return value;
}

Decision decide(const Head& head, uint64_t requestedFrom, std::optional<uint64_t> earlierWhole) {
    if (head.status == 200) {
        Decision d{Action::Restart, std::nullopt, {}};
        // An unreadable length counts as unknown and does not refuse the answer.
        if (head.contentLength) d.wholeLength = parseLength(*head.contentLength);
        return d;
    }
    if (head.status != 206) return refuse(QStringLiteral("HTTP %1").arg(head.status));
    if (!head.contentRange) return refuse(QStringLiteral("a partial answer without its range"));
    const std::optional<ContentRange> range = parseContentRange(*head.contentRange);
    if (!range) return refuse(QStringLiteral("a range that cannot be read"));
    if (range->first != requestedFrom)
        return refuse(QStringLiteral("a range that does not join the bytes so far"));
    // Must come before the length check, whose last - first would wrap if the range ran backwards.
    if (range->last < range->first || (range->total && range->last >= *range->total))
        return refuse(QStringLiteral("a range outside its file"));
    if (head.contentLength) {
        const std::optional<uint64_t> length = parseLength(*head.contentLength);
        // Both ends are included: 100-199 is 199 - 100 + 1 = 100 bytes.
        if (!length || *length != range->last - range->first + 1)
            return refuse(QStringLiteral("a range whose length does not match"));
    }
    // Compared only when both lengths are known; a "*" total cannot show a change.
    if (range->total && earlierWhole && *range->total != *earlierWhole)
        return refuse(QStringLiteral("the file changed since the download began"));
    return {Action::Append, range->total, {}};
}

bool chunkFits(uint64_t downloaded, uint64_t chunk, std::optional<uint64_t> whole) {
    if (!whole) return true;
    // Subtracts instead of adding, as downloaded + chunk could overflow; the first test keeps the
    // difference from wrapping. With 900 of 1000 bytes there, 100 more fit and 101 do not.
    return downloaded <= *whole && chunk <= *whole - downloaded;
}

}  // namespace kelvra::downloadresponse
