#include "Rtsp/RtspReplyFramer.h"

#include <algorithm>

namespace kelvra {

namespace {
const QByteArray kHeadEnd = QByteArrayLiteral("\r\n\r\n");
}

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
            const qsizetype n = static_cast<qsizetype>(std::min<qint64>(skip_, buffer_.size()));
            buffer_.remove(0, n);
            skip_ -= n;
            if (skip_ > 0) break;
        }
        const qsizetype headEnd = buffer_.indexOf(kHeadEnd);
        if (headEnd < 0) {
            if (buffer_.size() > kMaxReplyHead) buffer_.clear();
            break;
        }
        const qsizetype headLength = headEnd + kHeadEnd.size();
        const qint64 bodyLength = std::max<qint64>(0, rtspContentLength(buffer_.left(headLength)));
        if (bodyLength > kMaxReplyBody) {
            replies.push_back(buffer_.left(headLength));
            buffer_.remove(0, headLength);
            skip_ = bodyLength;
            continue;
        }
        if (buffer_.size() - headLength < bodyLength) break;
        replies.push_back(buffer_.left(headLength + bodyLength));
        buffer_.remove(0, headLength + bodyLength);
    }
    return replies;
}

void RtspReplyFramer::reset() {
    buffer_.clear();
    skip_ = 0;
}

}  // namespace kelvra
