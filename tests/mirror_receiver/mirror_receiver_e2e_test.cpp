// End to end: the real kelvra executable (a mirror receiver key set in its settings) in a network
// namespace of its own ("en0", 10.20.30.40/16), connected by PIN to a whole fake receiver at
// 10.20.1.20. The fake mirroring peer, from the receiver's address, checks the challenge answer
// with the public key, sets up the mirror stream and audio, streams and sends audio; meanwhile a
// stranger at 10.20.1.21 is refused on both ports and the peer's session goes on; a teardown of
// type 119 reaches the application's exit callback.
//
// Needs root (network namespaces), ip and Xvfb; skips with a message otherwise.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include "support/AppUnderTest.h"
#include "support/TestRsaKey.h"

namespace kelvra {
namespace {

class MirrorReceiverEndToEnd : public test::AppUnderTest {
protected:
    MirrorReceiverEndToEnd() : AppUnderTest({.netnsTag = "m", .secondReceiverAddress = true}) {}

    static void writeFile(const QString& path, const std::string& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qint64(text.size()));
    }

    // Whether some file under `dir` holds `text`.
    static bool anyFileContains(const QString& dir, const QByteArray& text) {
        QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text)) return true;
        }
        return false;
    }
};

TEST_F(MirrorReceiverEndToEnd, PeerSessionPassesAndAStrangerIsRefused) {
    installMirrorReceiverKey();
    const QString publicPath = appHome_.filePath("mirror-key.pub.pem");
    writeFile(publicPath, test::TestRsaKey::shared().publicPem);

    ASSERT_NO_FATAL_FAILURE(
        startFake(FAKE_SESSION_RECEIVER_BINARY,
                  {"--name", "E2E Room", "--features", "100140", "--password", "999723"}));

    startApp(KELVRA_TESTHOOKS_BINARY, {{"KELVRA_TEST_TYPE_ENTRY", "999723"}});
    test::LineReader& appOut = appOut_;
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected E2E Room|10.20.1.20", 20000))
        << appErrors();

    // The chosen receiver mirrors to the application.
    QProcess& peer = startInReceiverNamespace(
        FAKE_MIRROR_PEER_BINARY,
        {"--host", "10.20.30.40", "--bind", "10.20.1.20", "--key", publicPath, "session"});
    test::LineReader peerOut(peer);
    auto failed = [&] { return peer.readAllStandardOutput().toStdString(); };
    ASSERT_TRUE(peerOut.waitForLine("challenge ok", 10000)) << failed();
    ASSERT_TRUE(peerOut.waitForLine("options ok", 5000));
    ASSERT_TRUE(peerOut.waitForLine("setup video 51030", 5000));
    ASSERT_TRUE(
        peerOut.waitFor([](const QByteArray& l) { return l.startsWith("setup audio "); }, 5000));
    ASSERT_TRUE(peerOut.waitForLine("streaming", 5000));
    ASSERT_TRUE(peerOut.waitForLine("audio sent 10", 5000));
    // The deframer handed the codec data on (the library writes this line when it does).
    EXPECT_TRUE(
        appOut.waitFor([](const QByteArray& l) { return l.contains("play sps pps 14"); }, 5000));

    // A stranger is closed at once on both ports; the peer's session goes on.
    QProcess& stranger = startInReceiverNamespace(
        FAKE_MIRROR_PEER_BINARY, {"--host", "10.20.30.40", "--bind", "10.20.1.21", "stranger"});
    test::LineReader strangerOut(stranger);
    EXPECT_TRUE(strangerOut.waitForLine("rtsp refused", 10000));
    EXPECT_TRUE(strangerOut.waitForLine("stream refused", 10000));
    ASSERT_TRUE(stranger.waitForFinished(10000));
    peer.write("options\n");
    ASSERT_TRUE(peerOut.waitForLine("options ok", 5000));
    for (const QByteArray& l : peerOut.lines())
        EXPECT_FALSE(l.startsWith("fail")) << l.toStdString();

    // A teardown of type 119 reaches the application's exit callback.
    peer.write("teardown\n");
    ASSERT_TRUE(peerOut.waitForLine("teardown ok", 5000));
    test::stopProcess(app_);
    EXPECT_TRUE(anyFileContains(appHome_.path() + "/cache", "mirror exit from 10.20.1.20"));
}

}  // namespace
}  // namespace kelvra
