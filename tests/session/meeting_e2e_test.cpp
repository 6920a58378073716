// End to end: meeting control and file sharing of the real kelvra executable, in a network
// namespace of its own ("en0", 10.20.30.40/16) joined by a veth pair to the namespace of a whole
// fake receiver (10.20.1.20/16, and 10.20.1.21 as a third address). The receiver asks for
// permission (cast mode 2) and grants every request. Through the test-only KELVRA_TEST_SESSION
// hook the Cast button and then the file-share button are pressed, the file chooser answers a file
// and offered files are saved in a folder. The test checks: the Cast press asks with
// {"requestCast": 7} and casts once granted; an invitation is answered; the shared file is fetched
// by the receiver from TCP 56000 byte for byte while the same fetch from the third address is
// closed without an answer; a file the receiver offers and whose transfer breaks off is reported
// with {"shareFileStatus": 0} and leaves nothing behind; offered again, it is saved whole and
// reported with {"shareFileStatus": 1}; where the save folder is a small disk (a tmpfs, when it can
// be mounted), a file sent without end or length stops short of filling it, is reported with
// {"shareFileStatus": 0} and leaves nothing behind, the saved file as it was.
//
// Needs root (network namespaces), ip, Xvfb and PulseAudio; skips with a message otherwise.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <iostream>

#include "support/AppUnderTest.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

// Reads the process's lines until `done` holds (15 s at the most).
bool pumpLinesUntil(test::LineReader& reader, const std::function<bool()>& done) {
    return done() || reader.waitFor([&](const QByteArray&) { return done(); }, 15000);
}

QByteArray md5(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

class MeetingEndToEnd : public test::AppUnderTest {
protected:
    MeetingEndToEnd()
        : AppUnderTest({.netnsTag = "m", .secondReceiverAddress = true, .soundServer = true}) {}

    QTemporaryDir files_;
};

TEST_F(MeetingEndToEnd, RequestInvitationAndFilesBothWays) {
    ASSERT_NO_FATAL_FAILURE(
        startFake(FAKE_SESSION_RECEIVER_BINARY,
                  {"--name", "Meeting Room", "--features", "100140", "--password", "999723",
                   "--cast-mode", "2", "--cast-answer", "1"}));
    test::LineReader& fakeOut = fakeOut_;

    // The file the user shares, and the folder offered files are saved in.
    const QString shared = files_.filePath(QStringLiteral("Quarterly plan.pdf"));
    QByteArray sharedBytes(1024 * 1024 + 77, '\0');
    for (qsizetype i = 0; i < sharedBytes.size(); ++i) sharedBytes[i] = char(i * 13 + (i >> 10));
    {
        QFile f(shared);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(sharedBytes);
    }
    // A small disk where it can be mounted.
    test::ScopedTmpfs small(16 * 1024 * 1024);
    const QString saveDir =
        small.mounted() ? small.path() : files_.filePath(QStringLiteral("saved"));
    ASSERT_TRUE(QDir().mkpath(saveDir));

    startApp(KELVRA_TESTHOOKS_BINARY, {{"KELVRA_TEST_TYPE_ENTRY", "999723"},
                                       {"KELVRA_TEST_SESSION", "cast"},
                                       {"KELVRA_TEST_SHARE_FILE", shared},
                                       {"KELVRA_TEST_SAVE_DIR", saveDir}});
    test::LineReader& appOut = appOut_;
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected Meeting Room|10.20.1.20", 20000))
        << appErrors();

    auto masterLine = [](const char* key, int64_t value) {
        return [key, value](const QByteArray& l) {
            if (!l.startsWith("mc ")) return false;
            const QJsonObject o = QJsonDocument::fromJson(l.mid(l.indexOf(' ', 3) + 1)).object();
            return o.contains(QLatin1String(key)) &&
                   o.value(QLatin1String(key)).toInteger() == value;
        };
    };

    // The fake reports what arrives on the control port and over HTTP at once, the master-control
    // lines a little later: a line may have come before one that was waited for.
    auto count = [&](const std::function<bool(const QByteArray&)>& match) {
        return std::count_if(fakeOut.lines().begin(), fakeOut.lines().end(), match);
    };
    auto isLine = [](const char* text) {
        return [text](const QByteArray& l) { return l == text; };
    };
    auto arrived = [&](const std::function<bool(const QByteArray&)>& match, int times = 1) {
        return pumpLinesUntil(fakeOut, [&] { return count(match) >= times; });
    };

    // Cast mode 2: the Cast press asks, and the granted request casts.
    ASSERT_TRUE(fakeOut.waitFor(masterLine("requestCast", 7), 15000));
    ASSERT_TRUE(fakeOut.waitForLine("rtsp SetupVideo", 15000));
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view casting", 10000));

    // The file-share press asks too; once granted, the offer arrives on the control port (the
    // fake reports what arrives there at once, and the master-control lines a little later).
    QByteArray path;
    ASSERT_TRUE(fakeOut.waitFor(
        [&](const QByteArray& l) {
            if (!l.startsWith("tcp ")) return false;
            const QByteArray bytes = QByteArray::fromHex(l.mid(l.indexOf(' ', 4) + 1));
            const qsizetype at = bytes.indexOf("Openfile\r\nOpen ");
            if (at < 0) return false;
            const QList<QByteArray> fields = bytes.mid(at + 15).split(' ');
            path = fields.value(0);
            EXPECT_TRUE(fields.value(1).startsWith("application/pdf"));
            return true;
        },
        15000))
        << [&] {
               std::string all;
               for (const QByteArray& l : fakeOut.lines())
                   if (!l.startsWith("mc ") || !l.contains("heartbeat"))
                       all += l.left(300).toStdString() + "\n";
               return all + app_.readAllStandardError().right(3000).toStdString();
           }();
    EXPECT_TRUE(arrived(masterLine("requestCast", 7), 2));
    EXPECT_TRUE(path.startsWith("/File%20System/")) << path.toStdString();
    EXPECT_TRUE(path.endsWith("/Quarterly%20plan.pdf")) << path.toStdString();
    // The receiver fetches it byte for byte; the same fetch from another address is closed
    // without an answer.
    // (The line itself: others, such as master-control lines, may come in the same read after it.)
    QByteArray fetched;
    auto isFetched = [&](const QByteArray& l) {
        if (!l.startsWith("fetched ")) return false;
        fetched = l;
        return true;
    };
    tellFake("fetch 10.20.1.20 10.20.30.40 56000 " + path);
    ASSERT_TRUE(fakeOut.waitFor(isFetched, 15000));
    EXPECT_EQ(fetched,
              "fetched 200 " + QByteArray::number(sharedBytes.size()) + " " + md5(sharedBytes));
    tellFake("fetch 10.20.1.21 10.20.30.40 56000 " + path);
    ASSERT_TRUE(fakeOut.waitFor(isFetched, 15000));
    EXPECT_TRUE(fetched.startsWith("fetched 0 0 ")) << fetched.toStdString();

    // An invitation is answered (accepted: the stored setting accepts at once).
    tellFake(R"(push {"inviteCast": "Meeting Room"})");
    ASSERT_TRUE(fakeOut.waitFor(masterLine("replyCastInvite", 1), 15000));

    // A file the receiver offers: the first transfer breaks off and leaves nothing behind; the
    // offer made again is a download of its own, from the first byte.
    tellFake("serve-http 1000000");
    QByteArray body;
    ASSERT_TRUE(fakeOut.waitFor(
        [&](const QByteArray& l) {
            if (!l.startsWith("http-body ")) return false;
            body = l.mid(10);
            return true;
        },
        15000));
    const QByteArray offer =
        R"(push {"requestShareFile": "http://10.20.1.20:8080/File%20System/report.bin", )"
        R"("mime": "*/*", "name": "../../report.bin"})";
    tellFake(offer);
    ASSERT_TRUE(fakeOut.waitFor(masterLine("shareFileStatus", 0), 30000));
    EXPECT_TRUE(arrived(masterLine("replyShareFile", 1)));
    EXPECT_TRUE(arrived(isLine("http-range 0")));
    EXPECT_FALSE(QFile::exists(saveDir + "/report.bin"));  // only ever a whole file there
    ASSERT_TRUE(pumpLinesUntil(appOut, [&] {
        return QDir(saveDir).entryList(QDir::Files | QDir::Hidden).isEmpty();
    })) << QDir(saveDir).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();

    tellFake("serve-http -1");
    tellFake(offer);
    ASSERT_TRUE(fakeOut.waitFor(masterLine("shareFileStatus", 1), 30000));
    EXPECT_TRUE(arrived(isLine("http-range 0"), 2));
    EXPECT_TRUE(arrived(masterLine("replyShareFile", 1), 2));
    QFile saved(saveDir + "/report.bin");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    EXPECT_EQ(QByteArray::number(bytes.size()) + " " + md5(bytes), body);
    saved.close();

    if (!small.mounted()) {
        std::cerr << "no tmpfs could be mounted: the full disk is not tried\n";
        return;
    }
    // A file without end or length, to the small disk: it stops before the disk is full.
    tellFake("serve-http-endless 1073741824");
    ASSERT_TRUE(fakeOut.waitForLine("http-endless 1073741824", 15000));
    tellFake(R"(push {"requestShareFile": "http://10.20.1.20:8080/File%20System/big.bin", )"
             R"("mime": "*/*", "name": "big.bin"})");
    ASSERT_TRUE(fakeOut.waitFor(masterLine("shareFileStatus", 0), 30000));
    EXPECT_TRUE(arrived(masterLine("replyShareFile", 1), 3));
    EXPECT_EQ(test::readFileBytes(saveDir + "/report.bin"), bytes);
    ASSERT_TRUE(pumpLinesUntil(appOut, [&] {
        return QDir(saveDir).entryList(QDir::Files | QDir::Hidden) == QStringList{"report.bin"};
    })) << QDir(saveDir).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
}

// The receiver's start command (768 on the direct-cast heartbeat) under "ask me first": the
// request window asks, nothing is cast before the answer, a yes casts, and after a no nothing is
// cast and the heartbeat goes on.
class ReceiverStartEndToEnd : public test::AppUnderTest {
protected:
    ReceiverStartEndToEnd() : AppUnderTest({.netnsTag = "rs", .soundServer = true}) {}

    void askedAndAnswered(const char* answer) {
        ASSERT_NO_FATAL_FAILURE(startFake(FAKE_SESSION_RECEIVER_BINARY,
                                          {"--name", "Start Room", "--features", "100140",
                                           "--password", "999723"}));
        {
            QSettings ini(appSettingsFile(), QSettings::IniFormat);
            ini.setValue("MacClientAutoAccept", "false");
        }
        startApp(KELVRA_TESTHOOKS_BINARY, {{"KELVRA_TEST_TYPE_ENTRY", "999723"},
                                           {"KELVRA_TEST_SESSION", "watch"},
                                           {"KELVRA_TEST_ANSWER_REQUEST", answer}});
        ASSERT_TRUE(appOut_.waitForLine("kelvra-test connected Start Room|10.20.1.20", 20000))
            << appErrors();
        ASSERT_TRUE(fakeOut_.waitForLine("direct 0", 15000));  // the heartbeat runs
        tellFake("direct 768");
        ASSERT_TRUE(appOut_.waitFor(
            [](const QByteArray& l) {
                return l.startsWith("kelvra-test request cast_receiverStartCast|") &&
                       l.contains("Start Room");
            },
            15000));
        // Asked: nothing was cast.
        pumpLinesUntil(fakeOut_, [] { return false; });
        for (const QByteArray& l : fakeOut_.lines()) {
            EXPECT_NE(l, "rtsp SetupVideo");
            EXPECT_NE(l, "direct 1");
        }
    }
    bool pumpLinesUntil(test::LineReader& reader, const std::function<bool()>& done, int ms = 300) {
        return done() || reader.waitFor([&](const QByteArray&) { return done(); }, ms);
    }
};

TEST_F(ReceiverStartEndToEnd, AYesCasts) {
    ASSERT_NO_FATAL_FAILURE(askedAndAnswered("yes"));
    ASSERT_TRUE(fakeOut_.waitForLine("rtsp SetupVideo", 15000));
    ASSERT_TRUE(appOut_.waitForLine("kelvra-test view casting", 10000));
    ASSERT_TRUE(fakeOut_.waitForLine("direct 1", 15000));
}

TEST_F(ReceiverStartEndToEnd, ANoCastsNothingAndTheHeartbeatGoesOn) {
    ASSERT_NO_FATAL_FAILURE(askedAndAnswered("no"));
    // Three more heartbeats after the answer, none of them casting, and no cast set up.
    for (int i = 0; i < 3 + 1; ++i) ASSERT_TRUE(fakeOut_.waitForLine("direct 0", 15000));
    for (const QByteArray& l : fakeOut_.lines()) {
        EXPECT_NE(l, "rtsp SetupVideo");
        EXPECT_NE(l, "direct 1");
    }
}

}  // namespace
}  // namespace kelvra
