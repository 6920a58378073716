// Cutting RTSP replies out of a byte stream, and the body rule the replies are read with.
#include <gtest/gtest.h>

#include "Rtsp/RtspReplyFramer.h"

using namespace kelvra;

namespace {

QByteArray reply(int cseq, const QByteArray& body, std::optional<qint64> announced = std::nullopt) {
    QByteArray r = "RTSP/1.0 200 OK\r\nCSeq: " + QByteArray::number(cseq) + "\r\n";
    const qint64 length = announced.value_or(body.size());
    if (length > 0 || announced) r += "Content-Length: " + QByteArray::number(length) + "\r\n";
    return r + "\r\n" + body;
}

TEST(RtspReplyFramer, RepliesComeOutWholeWhateverThePieces) {
    const QByteArray a = reply(1, "bplist00-ish body");
    const QByteArray b = reply(2, {});
    const QByteArray big = reply(3, QByteArray(5000, 'x'));  // over 4096: head only, body skipped
    const QByteArray c = reply(4, R"({"feature":1})");
    const QByteArray stream = a + b + big + c;
    const std::vector<QByteArray> expected = {a, b, big.left(big.indexOf("\r\n\r\n") + 4), c};

    for (qsizetype piece :
         {qsizetype(1), qsizetype(3), qsizetype(7), qsizetype(64), stream.size()}) {
        SCOPED_TRACE(piece);
        RtspReplyFramer framer;
        std::vector<QByteArray> got;
        for (qsizetype at = 0; at < stream.size(); at += piece)
            for (QByteArray& r : framer.push(stream.mid(at, piece))) got.push_back(std::move(r));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(framer.pendingBytes(), 0);
    }
}

TEST(RtspReplyFramer, GarbageWithoutAHeadEndIsDropped) {
    RtspReplyFramer framer;
    EXPECT_TRUE(framer.push(QByteArray(RtspReplyFramer::kMaxReplyHead + 1, 'z')).empty());
    EXPECT_EQ(framer.pendingBytes(), 0);
    const QByteArray r = reply(1, "ok");
    EXPECT_EQ(framer.push(r), std::vector<QByteArray>{r});
}

// A status line starts a new reply: a head without its empty line, and a body shorter than its
// Content-Length, end where the next reply begins; what is held when no more bytes come is a reply
// of its own.
TEST(RtspReplyFramer, AStatusLineStartsTheNextReply) {
    const QByteArray noEnd = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS\r\n";
    const QByteArray shortBody = reply(2, "bplist00", 28);
    const QByteArray next = reply(3, "ok");
    struct Case {
        const char* name;
        QByteArray stream;
        std::vector<QByteArray> replies;  // from push, piece by piece
        std::optional<QByteArray> flushed;
    };
    const Case cases[] = {
        {"head without empty line, alone", noEnd, {}, noEnd},
        {"head without empty line, then a reply", noEnd + next, {noEnd, next}, std::nullopt},
        {"two heads without empty lines", noEnd + noEnd, {noEnd}, noEnd},
        {"short body, then a reply", shortBody + next, {shortBody, next}, std::nullopt},
        {"short body, alone", shortBody, {}, shortBody},
        {"over-long body skipped up to the next reply",
         reply(4, "tiny", 100000) + next,
         {reply(4, {}, 100000), next},
         std::nullopt},
        // Not a status line: a code of other than three digits, or text inside a head line.
        {"no code",
         reply(5, "RTSP/1.0 OK....", 30) + "RTSP/1.0 20x",
         {},
         reply(5, "RTSP/1.0 OK....", 30) + "RTSP/1.0 20x"},
        {"inside a head line",
         "RTSP/1.0 200 OK\r\nX: RTSP/1.0 200\r\n\r\n",
         {"RTSP/1.0 200 OK\r\nX: RTSP/1.0 200\r\n\r\n"},
         std::nullopt},
        // Bytes that start with no status line are held for the next reply, never one alone.
        {"leftover bytes", "xyz", {}, std::nullopt},
        {"leftover bytes before a reply", "xyz\r\n" + next, {"xyz\r\n" + next}, std::nullopt},
    };
    for (const Case& c : cases) {
        for (qsizetype piece : {qsizetype(1), qsizetype(5), c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            RtspReplyFramer framer;
            std::vector<QByteArray> got;
            for (qsizetype at = 0; at < c.stream.size(); at += piece)
                for (QByteArray& r : framer.push(c.stream.mid(at, piece)))
                    got.push_back(std::move(r));
            EXPECT_EQ(got, c.replies);
            EXPECT_EQ(framer.flush(), c.flushed);
        }
    }
}

TEST(RtspReplyBody, OnlyWithALengthFrom1To4096AndTheBytesThere) {
    struct Case {
        const char* name;
        QByteArray reply;
        std::optional<QByteArray> body;
    };
    const Case cases[] = {
        {"plain", reply(1, "hello"), QByteArray("hello")},
        {"bytes beyond the length", reply(1, "hello", 3), QByteArray("hel")},
        {"4096", reply(1, QByteArray(4096, 'a')), QByteArray(4096, 'a')},
        {"4097", reply(1, QByteArray(4097, 'a')), std::nullopt},
        {"zero", reply(1, {}, 0), std::nullopt},
        {"no header", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nhello", std::nullopt},
        {"short", reply(1, "hel", 5), std::nullopt},
        {"no head end", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\nhello", std::nullopt},
        {"not a number", "RTSP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\nhello", std::nullopt},
        {"lower-case name", "RTSP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nhi", QByteArray("hi")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rtspReplyBody(c.reply), c.body);
    }
}

}  // namespace
