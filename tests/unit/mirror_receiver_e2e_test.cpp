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
#include <QStandardPaths>
#include <QTemporaryDir>

#include "Platform/Settings.h"
#include "support/AppProcess.h"
#include "support/NetnsPair.h"
#include "support/PrivateXvfb.h"
#include "support/TestRsaKey.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

class MirrorReceiverEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString why = test::netnsUnavailableReason(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            GTEST_SKIP() << "needs Xvfb";
        QString error;
        ASSERT_TRUE(netns_.create(QStringLiteral("m"), &error)) << error.toStdString();
        ASSERT_TRUE(test::runIp({"-n", netns_.receiverNs(), "addr", "add", "10.20.1.21/16", "dev",
                                 netns_.receiverLink()},
                                &error))
            << error.toStdString();
        ASSERT_TRUE(xvfb_.start(1280, 800, 24)) << xvfb_.errorString();
    }

    void TearDown() override {
        test::stopProcess(peer_);
        test::stopProcess(app_);
        test::stopProcess(fake_);
        xvfb_.stop();
        netns_.remove();
    }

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

    test::ScopedHome testHome_;
    test::NetnsPair netns_;
    test::PrivateXvfb xvfb_;
    QProcess fake_, app_, peer_;
    QTemporaryDir appHome_;
};

TEST_F(MirrorReceiverEndToEnd, PeerSessionPassesAndAStrangerIsRefused) {
    const QString keyPath = appHome_.filePath("mirror-key.pem");
    const QString publicPath = appHome_.filePath("mirror-key.pub.pem");
    writeFile(keyPath, test::TestRsaKey::shared().privatePem);
    writeFile(publicPath, test::TestRsaKey::shared().publicPem);
    {
        Settings settings(appHome_.path() + "/config/kelvra/kelvra.ini");
        settings.setString(keyPath, QStringLiteral("MirrorReceiverPrivateKey"));
    }

    fake_.setProcessChannelMode(QProcess::SeparateChannels);
    fake_.start(QStringLiteral("ip"),
                {"netns", "exec", netns_.receiverNs(), FAKE_SESSION_RECEIVER_BINARY, "--name",
                 "E2E Room", "--features", "100140", "--password", "999723"});
    test::LineReader fakeOut(fake_);
    ASSERT_TRUE(fakeOut.waitForLine("ready", 10000)) << fake_.readAllStandardError().toStdString();

    QProcessEnvironment env = test::appEnvironment(appHome_.path(), xvfb_.display());
    env.insert("KELVRA_TEST_TYPE_ENTRY", "999723");
    app_.setProcessEnvironment(env);
    app_.setProcessChannelMode(QProcess::SeparateChannels);
    app_.start(QStringLiteral("ip"), {"netns", "exec", netns_.appNs(), KELVRA_TESTHOOKS_BINARY});
    test::LineReader appOut(app_);
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected E2E Room|10.20.1.20", 20000))
        << app_.readAllStandardError().toStdString();

    // The chosen receiver mirrors to the application.
    peer_.setProcessChannelMode(QProcess::SeparateChannels);
    peer_.start(QStringLiteral("ip"),
                {"netns", "exec", netns_.receiverNs(), FAKE_MIRROR_PEER_BINARY, "--host",
                 "10.20.30.40", "--bind", "10.20.1.20", "--key", publicPath, "session"});
    test::LineReader peerOut(peer_);
    auto failed = [&] { return peer_.readAllStandardOutput().toStdString(); };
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
    QProcess stranger;
    stranger.setProcessChannelMode(QProcess::SeparateChannels);
    stranger.start(QStringLiteral("ip"),
                   {"netns", "exec", netns_.receiverNs(), FAKE_MIRROR_PEER_BINARY, "--host",
                    "10.20.30.40", "--bind", "10.20.1.21", "stranger"});
    test::LineReader strangerOut(stranger);
    EXPECT_TRUE(strangerOut.waitForLine("rtsp refused", 10000));
    EXPECT_TRUE(strangerOut.waitForLine("stream refused", 10000));
    ASSERT_TRUE(stranger.waitForFinished(10000));
    peer_.write("options\n");
    ASSERT_TRUE(peerOut.waitForLine("options ok", 5000));
    for (const QByteArray& l : peerOut.lines())
        EXPECT_FALSE(l.startsWith("fail")) << l.toStdString();

    // A teardown of type 119 reaches the application's exit callback.
    peer_.write("teardown\n");
    ASSERT_TRUE(peerOut.waitForLine("teardown ok", 5000));
    test::stopProcess(app_);
    EXPECT_TRUE(anyFileContains(appHome_.path() + "/cache", "mirror exit from 10.20.1.20"));
}

}  // namespace
}  // namespace kelvra
