// End to end: the real kelvra executable on a private Xvfb and a private PulseAudio, in a network
// namespace of its own ("en0", 10.20.30.40/16) joined by a veth pair to the namespace of a whole
// fake receiver (10.20.1.20/16: search, control, master control, RTSP, video, sound). The
// application connects the receiver by its PIN, keeps the master-control heartbeat, casts (the
// Cast button is pressed through the test-only KELVRA_TEST_SESSION hook), and, once the receiver
// stops answering the cast's heartbeat, re-establishes the cast exactly five times before it shows
// the connected view again.
//
// Needs root (network namespaces), ip, Xvfb and PulseAudio; skips with a message otherwise.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

#include "support/PrivatePulseAudio.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

bool ip(const QStringList& args, QString* error = nullptr) {
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error) *error = QStringLiteral("ip %1: %2").arg(args.join(' '), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

// A process's standard output, line by line as it comes.
class LineReader {
public:
    explicit LineReader(QProcess& p) : p_(p) {}
    bool waitFor(const std::function<bool(const QByteArray&)>& match, int ms) {
        QDeadlineTimer deadline(ms);
        for (;;) {
            for (; seen_ < lines_.size(); ++seen_)
                if (match(lines_[seen_])) {
                    ++seen_;
                    return true;
                }
            if (deadline.hasExpired()) return false;
            p_.waitForReadyRead(50);
            while (p_.canReadLine()) lines_.push_back(p_.readLine().trimmed());
        }
    }
    bool waitForLine(const QByteArray& line, int ms) {
        return waitFor([&](const QByteArray& l) { return l == line; }, ms);
    }
    const std::vector<QByteArray>& lines() const { return lines_; }

private:
    QProcess& p_;
    std::vector<QByteArray> lines_;
    size_t seen_ = 0;
};

class SessionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces (CI runs as root)";
        if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
            GTEST_SKIP() << "needs the ip command (iproute2) to make network namespaces";
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "needs Xvfb";
        if (!test::PrivatePulseAudio::available()) GTEST_SKIP() << "needs PulseAudio";

        const QString id = QString::number(getpid());
        appNs_ = "kelvra-sapp-" + id;
        rcvNs_ = "kelvra-srcv-" + id;
        const QString vApp = "ksa" + id, vRcv = "ksr" + id;
        QString error;
        const std::vector<QStringList> steps = {
            {"netns", "add", appNs_},
            {"netns", "add", rcvNs_},
            {"link", "add", vApp, "type", "veth", "peer", "name", vRcv},
            {"link", "set", vApp, "netns", appNs_},
            {"link", "set", vRcv, "netns", rcvNs_},
            {"-n", appNs_, "link", "set", vApp, "name", "en0"},
            {"-n", appNs_, "addr", "add", "10.20.30.40/16", "dev", "en0"},
            {"-n", appNs_, "link", "set", "en0", "up"},
            {"-n", appNs_, "link", "set", "lo", "up"},
            {"-n", appNs_, "route", "add", "default", "dev", "en0"},
            {"-n", rcvNs_, "addr", "add", "10.20.1.20/16", "dev", vRcv},
            {"-n", rcvNs_, "link", "set", vRcv, "up"},
            {"-n", rcvNs_, "link", "set", "lo", "up"},
        };
        for (const QStringList& step : steps) {
            if (!ip(step, &error)) {
                TearDown();
                FAIL() << error.toStdString();
            }
        }
        ASSERT_TRUE(xvfb_.start(1280, 800, 24)) << xvfb_.errorString();
        QString why;
        ASSERT_TRUE(pulse_.start(&why)) << why.toStdString();
        ASSERT_FALSE(pulse_.pactl({"set-default-sink", test::PrivatePulseAudio::kOtherSink}).isNull());
    }

    void TearDown() override {
        for (QProcess* p : {&app_, &fake_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->closeWriteChannel();
            p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(2000);
            }
        }
        pulse_.stop();
        xvfb_.stop();
        if (!appNs_.isEmpty()) ip({"netns", "del", appNs_});
        if (!rcvNs_.isEmpty()) ip({"netns", "del", rcvNs_});
    }

    QString sink() const { return pulse_.pactl({"get-default-sink"}); }

    test::ScopedHome testHome_;
    QString appNs_, rcvNs_;
    test::PrivateXvfb xvfb_;
    test::PrivatePulseAudio pulse_;
    QProcess fake_, app_;
    QTemporaryDir appHome_;
};

TEST_F(SessionEndToEnd, ConnectHeartbeatCastAndFiveReestablishments) {
    // The receiver: castable, with a cast password, taking part in master control.
    fake_.setProcessChannelMode(QProcess::SeparateChannels);
    fake_.start(QStringLiteral("ip"), {"netns", "exec", rcvNs_, FAKE_SESSION_RECEIVER_BINARY, "--name", "E2E Room",
                                       "--features", "100140", "--password", "999723"});
    LineReader fakeOut(fake_);
    ASSERT_TRUE(fakeOut.waitForLine("ready", 10000)) << fake_.readAllStandardError().toStdString();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();  // with PULSE_SERVER
    const QString home = appHome_.path();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_RUNTIME_DIR", home + "/runtime");
    QDir(home).mkpath("runtime");
    QFile::setPermissions(home + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("DISPLAY", QString::fromStdString(xvfb_.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // no screen saver: the cast runs without the assertion
    env.insert("KELVRA_TEST_TYPE_ENTRY", "999723");
    env.insert("KELVRA_TEST_SESSION", "cast");
    app_.setProcessEnvironment(env);
    app_.setProcessChannelMode(QProcess::SeparateChannels);
    app_.start(QStringLiteral("ip"), {"netns", "exec", appNs_, KELVRA_BINARY});
    LineReader appOut(app_);
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected E2E Room|10.20.1.20", 20000))
        << app_.readAllStandardError().toStdString();

    // The master-control channel starts with heartbeat 0, then the client report.
    std::vector<QJsonObject> mc;
    auto masterLine = [&](const QByteArray& l) {
        if (!l.startsWith("mc ")) return false;
        mc.push_back(QJsonDocument::fromJson(l.mid(l.indexOf(' ', 3) + 1)).object());
        return true;
    };
    ASSERT_TRUE(fakeOut.waitFor(masterLine, 10000));
    ASSERT_TRUE(fakeOut.waitFor(masterLine, 5000));
    EXPECT_EQ(mc[0], (QJsonObject{{"heartbeat", 0}}));
    EXPECT_EQ(mc[1].value("reportClientInfo"), QJsonValue("N"));
    for (const char* key : {"clientName", "clientType", "isTouchable", "versionName", "versionCode"})
        EXPECT_TRUE(mc[1].contains(key)) << key;

    // The Cast button: an RTSP session, and the sound goes to the virtual device.
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view casting", 15000)) << app_.readAllStandardError().toStdString();
    ASSERT_TRUE(fakeOut.waitForLine("rtsp SetupVideo", 10000));
    ASSERT_TRUE(fakeOut.waitForLine("rtsp SetupAudio", 10000));
    ASSERT_TRUE(fakeOut.waitForLine("rtsp Options", 10000));
    EXPECT_EQ(sink(), "VoriReruv");
    // Heartbeats about once a second meanwhile.
    int beats = 0;
    for (const QByteArray& l : fakeOut.lines())
        if (l.startsWith("mc ") && l.contains("\"heartbeat\"")) ++beats;
    EXPECT_GE(beats, 2);

    // The receiver stops answering the cast's heartbeat: five re-establishments, then the
    // connected view.
    fake_.write("silent-options\n");
    ASSERT_TRUE(fake_.waitForBytesWritten(5000));
    for (int attempt = 1; attempt <= 5; ++attempt)
        ASSERT_TRUE(appOut.waitForLine("kelvra-test reconnecting " + QByteArray::number(attempt), 30000)) << attempt;
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view connected", 30000));
    appOut.waitFor([](const QByteArray&) { return false; }, 2000);
    for (const QByteArray& l : appOut.lines()) EXPECT_NE(l, "kelvra-test reconnecting 6");
    EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);
}

}  // namespace
}  // namespace kelvra
