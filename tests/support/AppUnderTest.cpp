/*
 * Builds the surroundings of an end-to-end test and takes them down again. SetUp makes the
 * network, the display and, when asked for, the sound server; the test then starts the fake and
 * the application inside the namespaces and follows both through their output. Processes are
 * started through one helper, which needs the namespaces to exist, so a test that makes its own
 * network must do so before starting anything.
 */
#include "support/AppUnderTest.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include "support/TestRsaKey.h"

namespace kelvra::test {

namespace {
constexpr int kReadyMs = 10000;

void startInNamespace(QProcess& process, const QString& ns, const QString& program,
                      const QStringList& arguments) {
    // Keeps standard error out of the lines the readers match, and apart for the failure messages.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral("ip"), QStringList{"netns", "exec", ns, program} + arguments);
}
}  // namespace

void AppUnderTest::SetUp() {
    // The checks for missing tools come before anything is created. A skip ends only SetUp and the
    // test body; TearDown still runs.
    if (const QString why = netnsUnavailableReason(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        GTEST_SKIP() << "needs Xvfb";
    if (needs_.soundServer && !PrivatePulseAudio::available()) GTEST_SKIP() << "needs PulseAudio";
    if (needs_.networkAtSetUp) {
        ASSERT_NO_FATAL_FAILURE(makeNetwork());
    }
    ASSERT_TRUE(xvfb_.start(needs_.screenWidth, needs_.screenHeight, 24)) << xvfb_.errorString();
    if (needs_.soundServer) {
        QString why;
        ASSERT_TRUE(pulse_.start(&why)) << why.toStdString();
    }
}

void AppUnderTest::TearDown() {
    // Processes go before the display, sound server and namespaces they use. stopProcess returns
    // at once for one that never started.
    for (auto& other : others_) stopProcess(*other);
    stopProcess(app_);
    stopProcess(fake_);
    pulse_.stop();
    xvfb_.stop();
    netns_.remove();
}

void AppUnderTest::makeNetwork(const NetnsPair::Options& options) {
    QString error;
    ASSERT_TRUE(netns_.create(needs_.netnsTag, &error, options)) << error.toStdString();
    if (needs_.secondReceiverAddress) {
        ASSERT_TRUE(runIp({"-n", netns_.receiverNs(), "addr", "add", "10.20.1.21/16", "dev",
                           netns_.receiverLink()},
                          &error))
            << error.toStdString();
    }
}

void AppUnderTest::startFake(const QString& program, const QStringList& arguments) {
    startInNamespace(fake_, netns_.receiverNs(), program, arguments);
    ASSERT_TRUE(
        fakeOut_.waitFor([](const QByteArray& l) { return l.startsWith("ready"); }, kReadyMs))
        << fakeErrors();
}

void AppUnderTest::tellFake(const QByteArray& line) {
    // QProcess buffers the write; without an event loop the wait below is what sends it.
    fake_.write(line + "\n");
    ASSERT_TRUE(fake_.waitForBytesWritten(5000));
}

QProcessEnvironment AppUnderTest::appEnvironment() const {
    return test::appEnvironment(appHome_.path(), xvfb_.display());
}

void AppUnderTest::startApp(const QString& program, const QProcessEnvironment& environment) {
    app_.setProcessEnvironment(environment);
    startInNamespace(app_, netns_.appNs(), program, {});
}

void AppUnderTest::startApp(const QString& program,
                            std::initializer_list<std::pair<const char*, QString>> variables) {
    QProcessEnvironment env = appEnvironment();
    // insert replaces, so a variable given here wins over the same one from appEnvironment().
    for (const auto& [name, value] : variables) env.insert(QString::fromUtf8(name), value);
    startApp(program, env);
}

QString AppUnderTest::appSettingsFile() const {
    return appHome_.path() + "/config/kelvra/kelvra.ini";
}

QString AppUnderTest::installMirrorReceiverKey() {
    const QString path = appHome_.filePath(QStringLiteral("mirror-key.pem"));
    QFile key(path);
    EXPECT_TRUE(key.open(QIODevice::WriteOnly)) << path.toStdString();
    key.write(QByteArray::fromStdString(TestRsaKey::shared().privatePem));
    // QSettings writes its file at the latest when ini is destroyed, so the entry is on disk on
    // return.
    QSettings ini(appSettingsFile(), QSettings::IniFormat);
    ini.setValue("MirrorReceiverPrivateKey", path);
    return path;
}

QProcess& AppUnderTest::startInReceiverNamespace(const QString& program,
                                                 const QStringList& arguments) {
    // Held by pointer so that the returned reference stays valid when others_ grows.
    others_.push_back(std::make_unique<QProcess>());
    startInNamespace(*others_.back(), netns_.receiverNs(), program, arguments);
    return *others_.back();
}

ScreenRect AppUnderTest::waitForPreviewPainted(int timeoutMs) {
    const QByteArray prefix = "kelvra-test preview painted ";
    QByteArray painted;
    if (!appOut_.waitFor(
            [&](const QByteArray& l) {
                if (!l.startsWith(prefix)) return false;
                painted = l.mid(prefix.size());
                return true;
            },
            timeoutMs))
        return {};
    // "10 20 640 360" after the prefix gives ScreenRect{10, 20, 640, 360}; any other number of
    // fields gives the empty area, as a timeout does.
    const QList<QByteArray> f = painted.split(' ');
    if (f.size() != 4) return {};
    return ScreenRect{f[0].toInt(), f[1].toInt(), f[2].toInt(), f[3].toInt()};
}

}  // namespace kelvra::test
