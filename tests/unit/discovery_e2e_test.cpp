// End to end: the real kelvra executable on a private Xvfb, in a network namespace of its own whose
// interface "en0" (10.20.30.40/16, default route on it) is joined by a veth pair to the fake
// receiver's namespace (10.20.1.20/16). The application broadcasts its search, lists the fake,
// and connects it by the 6-digit PIN "999723" (10.20.1.20 on the own /16), the PIN being the cast
// password. The fake records every byte; the test checks them exactly.
//
// Needs root (network namespaces) and the ip command; skips with a message otherwise. The PIN is
// typed through the test-only environment variable KELVRA_TEST_TYPE_ENTRY.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <map>

#include "Discovery/SearchDatagram.h"
#include "Global/ControlCommand.h"
#include "Global/KelvraGlobal.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

// Runs `ip ARGS`; true when it succeeds.
bool ip(const QStringList& args, QString* error = nullptr) {
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error) *error = QStringLiteral("ip %1: %2").arg(args.join(' '), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

// Reads a process's standard output line by line as it comes.
class LineReader {
public:
    explicit LineReader(QProcess& p) : p_(p) {}
    // Waits until a line satisfies `match`; all lines read so far stay in lines().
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
    const std::vector<QByteArray>& lines() const { return lines_; }

private:
    QProcess& p_;
    std::vector<QByteArray> lines_;
    size_t seen_ = 0;
};

class DiscoveryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces (CI runs as root)";
        if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
            GTEST_SKIP() << "needs the ip command (iproute2) to make network namespaces";
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "needs Xvfb";

        const QString id = QString::number(getpid());
        appNs_ = "kelvra-app-" + id;
        rcvNs_ = "kelvra-rcv-" + id;
        const QString vApp = "kva" + id, vRcv = "kvr" + id;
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
            // Without a route, sending to 255.255.255.255 fails with "Network is unreachable".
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
        xvfb_.stop();
        if (!appNs_.isEmpty()) ip({"netns", "del", appNs_});
        if (!rcvNs_.isEmpty()) ip({"netns", "del", rcvNs_});
    }

    test::ScopedHome testHome_;  // the auth values the test expects are the build's defaults
    QString appNs_, rcvNs_;
    test::PrivateXvfb xvfb_;
    QProcess fake_, app_;
    QTemporaryDir appHome_;
};

QByteArray authBytes() { return ControlCommand::auth(KelvraGlobal::authNumber(), KelvraGlobal::accessWord())->bytes; }

TEST_F(DiscoveryEndToEnd, SearchListAndConnectByPin) {
    // The fake receiver, in its namespace, on the system's ports.
    fake_.setProcessChannelMode(QProcess::SeparateChannels);
    fake_.start(QStringLiteral("ip"), {"netns", "exec", rcvNs_, FAKE_RECEIVER_BINARY, "--name", "E2E Room",
                                       "--features", "140", "--password", "999723"});
    LineReader fakeOut(fake_);
    ASSERT_TRUE(fakeOut.waitFor([](const QByteArray& l) { return l.startsWith("ready"); }, 10000))
        << fake_.readAllStandardError().toStdString();

    // The application, in its namespace, on the private display, with a home of its own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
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
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("KELVRA_TEST_TYPE_ENTRY", "999723");
    app_.setProcessEnvironment(env);
    app_.setProcessChannelMode(QProcess::SeparateChannels);
    app_.start(QStringLiteral("ip"), {"netns", "exec", appNs_, KELVRA_BINARY});
    LineReader appOut(app_);

    // The search datagram, byte for byte, reaches the fake by broadcast.
    ASSERT_TRUE(fakeOut.waitFor([](const QByteArray& l) { return l.startsWith("udp "); }, 15000))
        << app_.readAllStandardError().toStdString();
    const QByteArray firstDatagram = QByteArray::fromHex(fakeOut.lines()[fakeOut.lines().size() - 1].mid(4));
    EXPECT_EQ(firstDatagram, SearchDatagram::search());

    // The application lists the fake.
    ASSERT_TRUE(appOut.waitFor([](const QByteArray& l) { return l == "kelvra-test rows E2E Room|10.20.1.20"; }, 15000))
        << app_.readAllStandardError().toStdString();

    // The typed PIN connects it, the PIN being the password.
    ASSERT_TRUE(appOut.waitFor([](const QByteArray& l) { return l == "kelvra-test connected E2E Room|10.20.1.20"; },
                               15000))
        << app_.readAllStandardError().toStdString();

    const std::vector<QByteArray> expected = {
        authBytes() + "GETPASSWORDCONFIG\r\nkelvra\r\n\r\n" + "getServerInfo\r\n1\r\n\r\n",
        authBytes() + "CHECKPASSWORD\r\n999723\r\n\r\n",
    };
    std::map<int, QByteArray> received;
    auto collect = [&] {
        received.clear();
        for (const QByteArray& line : fakeOut.lines()) {
            if (!line.startsWith("tcp ")) continue;
            const QList<QByteArray> parts = line.split(' ');
            received[parts.value(1).toInt()] += QByteArray::fromHex(parts.value(2));
        }
        std::vector<QByteArray> out;
        for (const auto& [index, bytes] : received) out.push_back(bytes);
        return out;
    };
    // Every byte is in by the time the hand-off shows; read what the fake printed until then.
    fakeOut.waitFor([](const QByteArray&) { return false; }, 500);
    const std::vector<QByteArray> got = collect();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "connection " << i;
    // Every datagram the fake received was the search datagram.
    for (const QByteArray& line : fakeOut.lines()) {
        if (line.startsWith("udp ")) {
            EXPECT_EQ(QByteArray::fromHex(line.mid(4)), SearchDatagram::search());
        }
    }
}

}  // namespace
}  // namespace kelvra
