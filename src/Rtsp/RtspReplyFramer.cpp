#include "Rtsp/RtspReplyFramer.h"

#include <algorithm>
#include <utility>

namespace kelvra {

namespace {

const QByteArray kHeadEnd = QByteArrayLiteral("\r\n\r\n");
const QByteArray kStatusStart = QByteArrayLiteral("RTSP/1.0 ");

// Where the next status line ("RTSP/1.0 " and three digits) begins in [from, to): `at` is -1 when
// none does; `whole` is false when the bytes end inside what may still become one (more bytes
// decide). With `atLineStart` only a status line that follows a line end counts (inside a head).
struct StatusLine {
    qsizetype at = -1;
    bool whole = false;
};

StatusLine statusLineAt(const QByteArray& bytes, qsizetype from, qsizetype to,
                        bool atLineStart = false) {
    static constexpr char kPattern[] = "RTSP/1.0 ###";  // # stands for a digit
    static constexpr qsizetype kLength = sizeof(kPattern) - 1;
    to = std::min(to, bytes.size());
    for (qsizetype at = bytes.indexOf('R', from); at >= 0 && at < to;
         at = bytes.indexOf('R', at + 1)) {
        if (atLineStart && (at == 0 || bytes[at - 1] != '\n')) continue;
        qsizetype i = 0;
        for (; i < kLength && at + i < bytes.size(); ++i) {
            const char c = bytes[at + i];
            if (kPattern[i] == '#' ? (c < '0' || c > '9') : c != kPattern[i]) break;
        }
        if (i == kLength) return {at, true};
        if (at + i == bytes.size()) return {at, false};
    }
    return {};
}

}  // namespace

qint64 rtspContentLength(const QByteArray& head) {
    qsizetype start = 0;
    while (start < head.size()) {
        qsizetype end = head.indexOf("\r\n", start);
        if (end < 0) end = head.size();
        const QByteArray line = head.mid(start, end - start);
        start = end + 2;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 ||
            line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (value.isEmpty() || value.size() > 18) return -1;
        if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return -1;
        return value.toLongLong();
    }
    return -1;
}

std::optional<QByteArray> rtspReplyBody(const QByteArray& reply) {
    const qsizetype headEnd = reply.indexOf(kHeadEnd);
    if (headEnd < 0) return std::nullopt;
    const qsizetype bodyStart = headEnd + kHeadEnd.size();
    const qint64 length = rtspContentLength(reply.left(bodyStart));
    if (length < 1 || length > RtspReplyFramer::kMaxReplyBody) return std::nullopt;
    if (reply.size() - bodyStart < length) return std::nullopt;
    return reply.mid(bodyStart, length);
}

std::vector<QByteArray> RtspReplyFramer::push(const QByteArray& bytes) {
    std::vector<QByteArray> replies;
    buffer_.append(bytes);
    for (;;) {
        if (skip_ > 0) {
            // Skipped body bytes end early where the next reply begins.
            qsizetype n = static_cast<qsizetype>(std::min<qint64>(skip_, buffer_.size()));
            const StatusLine next = statusLineAt(buffer_, 0, n);
            if (next.at >= 0) n = next.at;
            buffer_.remove(0, n);
            if (n > 0) headSearched_ = 0;
            skip_ = next.whole ? 0 : skip_ - n;
            if (skip_ > 0) break;
        }
        // Bytes already searched for a head end or a status line are not searched again, so a head
        // that comes a byte at a time costs no more than one that comes whole.
        const qsizetype from = std::max<qsizetype>(0, std::min(headSearched_, buffer_.size()) - 16);
        const qsizetype headEnd = buffer_.indexOf(kHeadEnd, from);
        // A head that runs into the next status line without its empty line ends there. (Bytes in
        // front of a head that are no reply stay with it.)
        const StatusLine nextHead = buffer_.startsWith(kStatusStart)
                                        ? statusLineAt(buffer_, std::max<qsizetype>(1, from),
                                                       headEnd < 0 ? buffer_.size() : headEnd, true)
                                        : StatusLine{};
        if (nextHead.whole) {
            replies.push_back(buffer_.left(nextHead.at));
            buffer_.remove(0, nextHead.at);
            headSearched_ = 0;
            continue;
        }
        if (headEnd < 0) {
            if (buffer_.size() > kMaxReplyHead) buffer_.clear();
            headSearched_ = buffer_.size();
            break;
        }
        headSearched_ = 0;
        const qsizetype headLength = headEnd + kHeadEnd.size();
        const qint64 bodyLength = std::max<qint64>(0, rtspContentLength(buffer_.left(headLength)));
        if (bodyLength > kMaxReplyBody) {
            replies.push_back(buffer_.left(headLength));
            buffer_.remove(0, headLength);
            skip_ = bodyLength;
            continue;
        }
        // A body that falls short of its length ends where the next reply begins.
        const StatusLine next = statusLineAt(buffer_, headLength, headLength + bodyLength);
        if (next.whole) {
            replies.push_back(buffer_.left(next.at));
            buffer_.remove(0, next.at);
            continue;
        }
        if (next.at >= 0 || buffer_.size() - headLength < bodyLength) {
            headSearched_ = headEnd;  // its head end is found again at once
            break;
        }
        replies.push_back(buffer_.left(headLength + bodyLength));
        buffer_.remove(0, headLength + bodyLength);
    }
    return replies;
}

std::optional<QByteArray> RtspReplyFramer::flush() {
    if (skip_ > 0 || !buffer_.startsWith(kStatusStart)) return std::nullopt;
    headSearched_ = 0;
    return std::exchange(buffer_, QByteArray());
}

void RtspReplyFramer::reset() {
    buffer_.clear();
    headSearched_ = 0;
    skip_ = 0;
}

}  // namespace kelvra
