#pragma once
// Cuts the byte stream of an RTSP connection into whole replies.
//
// A reply is its head, up to and including the first empty line ("\r\n\r\n"), and then as many
// body bytes as its "Content-Length" header gives (none without the header). Bytes may arrive in
// any pieces: a reply split over several reads comes out once it is whole, and several replies in
// one read come out one by one, in order.
//
// Receivers do not always keep to that, and one reply taken for two (or two for one) would pair
// every later reply with the wrong request. So a status line ("RTSP/1.0 " and a three-digit code)
// always starts a new reply:
// - a head that reaches the next status line without its empty line ends there;
// - a body that is not complete when the next status line comes ends there.
// A reply whose head never gets its empty line, or whose body stays short, is held; when no
// further bytes come, the owner hands it over with flush() (the RTSP session does so after
// kHoldMs without bytes), since the receiver may wait for the reply before it sends anything
// else. Bytes that do not start with a status line are never a reply of their own: they stay
// and come out in front of the next reply.
//
// A reply that announces more than kMaxReplyBody bytes has no usable body (see rtspReplyBody): its
// head comes out at once and the announced bytes are skipped as they arrive (up to the next status
// line), so nothing large is ever kept. Bytes that show no head end within kMaxReplyHead are
// dropped.
//
// A pure codec: no sockets, no timers; one framer per connection, used on one thread.
#include <QByteArray>

#include <optional>
#include <vector>

namespace kelvra {

class RtspReplyFramer {
public:
    static constexpr qsizetype kMaxReplyHead = 64 * 1024;
    static constexpr qsizetype kMaxReplyBody = 4096;
    static constexpr int kHoldMs = 200;

    // Takes received bytes; returns the replies they complete, in order.
    std::vector<QByteArray> push(const QByteArray& bytes);
    // Hands over the reply held now (a head without its empty line, or a reply whose body fell
    // short), if any: called when no more bytes came.
    std::optional<QByteArray> flush();
    // Forgets everything received so far.
    void reset();
    // Bytes kept that do not form a whole reply yet.
    qsizetype pendingBytes() const { return buffer_.size(); }

private:
    QByteArray buffer_;
    qint64 skip_ = 0;             // body bytes of an over-long reply still to be dropped
    qsizetype headSearched_ = 0;  // bytes at the front searched without finding a head's end
};

// The value of the "Content-Length" header of a head (name matched without regard to case), or -1
// when the header is absent or its value is not a decimal number.
qint64 rtspContentLength(const QByteArray& head);

// The body of one reply: present only when the reply has a head end and a "Content-Length" between
// 1 and 4096 and at least that many bytes follow the head; the body is exactly that many bytes.
std::optional<QByteArray> rtspReplyBody(const QByteArray& reply);

}  // namespace kelvra
