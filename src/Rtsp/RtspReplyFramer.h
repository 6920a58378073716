#pragma once
// Cuts the byte stream of an RTSP connection into whole replies.
//
// A reply is its head, up to and including the first empty line ("\r\n\r\n"), and then as many
// body bytes as its "Content-Length" header gives (none without the header). Bytes may arrive in
// any pieces: a reply split over several reads comes out once it is whole, and several replies in
// one read come out one by one, in order.
//
// A reply that announces more than kMaxReplyBody bytes has no usable body (see rtspReplyBody): its
// head comes out at once and the announced bytes are skipped as they arrive, so nothing large is
// ever kept. Bytes that show no head end within kMaxReplyHead are dropped.
#include <QByteArray>

#include <optional>
#include <vector>

namespace kelvra {

class RtspReplyFramer {
public:
    static constexpr qsizetype kMaxReplyHead = 64 * 1024;
    static constexpr qsizetype kMaxReplyBody = 4096;

    // Takes received bytes; returns the replies they complete, in order.
    std::vector<QByteArray> push(const QByteArray& bytes);
    // Forgets everything received so far.
    void reset();
    // Bytes kept that do not form a whole reply yet.
    qsizetype pendingBytes() const { return buffer_.size(); }

private:
    QByteArray buffer_;
    qint64 skip_ = 0;  // body bytes of an over-long reply still to be dropped
};

// The value of the "Content-Length" header of a head (name matched without regard to case), or -1
// when the header is absent or its value is not a decimal number.
qint64 rtspContentLength(const QByteArray& head);

// The body of one reply: present only when the reply has a head end and a "Content-Length" between
// 1 and 4096 and at least that many bytes follow the head; the body is exactly that many bytes.
std::optional<QByteArray> rtspReplyBody(const QByteArray& reply);

}  // namespace kelvra
