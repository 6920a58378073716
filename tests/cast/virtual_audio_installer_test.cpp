// Setting up the virtual audio device against a private PulseAudio (started with the sink, which
// the tests unload first) and a temporary home, so the user's own sound server and configuration
// are never touched.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "Audio/VirtualAudioInstaller.h"
#include "support/PrivatePulseAudio.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

class VirtualAudioInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PrivatePulseAudio::available()) GTEST_SKIP() << "no PulseAudio";
        QString error;
        ASSERT_TRUE(pulse_.start(&error)) << error.toStdString();
        home_ = std::make_unique<test::ScopedHome>();
        unloadSink();
    }
    // Unloads the null sink "VoriReruv" the private server started with.
    void unloadSink() {
        const QString modules = pulse_.pactl({"list", "short", "modules"});
        for (const QString& line : modules.split('\n'))
            if (line.contains("sink_name=VoriReruv"))
                pulse_.pactl({"unload-module", line.section('\t', 0, 0)});
        ASSERT_FALSE(hasSink());
    }
    bool hasSink() const {
        return pulse_.pactl({"list", "short", "sinks"}).contains("VoriReruv\t");
    }
    bool hasMonitor() const {
        return pulse_.pactl({"list", "short", "sources"}).contains("VoriReruv.monitor\t");
    }
    QString defaultPa() const { return home_->path() + "/config/pulse/default.pa"; }

    test::PrivatePulseAudio pulse_;
    std::unique_ptr<test::ScopedHome> home_;
};

TEST_F(VirtualAudioInstallerTest, InstallsOnceAndThenOnlyBringsTheWindowForward) {
    int fronts = 0;
    VirtualAudioInstaller installer([&] { ++fronts; });
    installer.askForInstallHalAudio();
    EXPECT_EQ(fronts, 0);
    EXPECT_TRUE(hasSink());
    EXPECT_TRUE(hasMonitor());  // the capture source of "VoraVarera:0"
    const QByteArray config = readFile(defaultPa());
    EXPECT_TRUE(config.startsWith(".include /etc/pulse/default.pa\n")) << config.toStdString();
    EXPECT_TRUE(config.contains("\nload-module module-null-sink sink_name=VoriReruv\n"));

    // With the device there, nothing is written or loaded again.
    installer.askForInstallHalAudio();
    installer.askForInstallKext();
    EXPECT_EQ(fronts, 2);
    EXPECT_EQ(readFile(defaultPa()), config);
    EXPECT_EQ(pulse_.pactl({"list", "short", "sinks"}).count("VoriReruv\t"), 1);
}

TEST_F(VirtualAudioInstallerTest, UserConfigurationIsKeptAndGetsTheLineOnce) {
    const QByteArray own =
        "# mine\nload-module module-null-sink sink_name=Other\nset-default-sink Other";
    ASSERT_TRUE(writeFile(defaultPa(), own));
    VirtualAudioInstaller installer;
    EXPECT_TRUE(installer.installHALAudio());
    EXPECT_TRUE(hasSink());
    const QByteArray once = readFile(defaultPa());
    EXPECT_TRUE(once.startsWith(own + "\n")) << once.toStdString();
    EXPECT_EQ(once.count("sink_name=VoriReruv"), 1);

    // The sink gone from the running server: installing loads it again and adds no second line.
    unloadSink();
    EXPECT_TRUE(installer.installHALAudio());
    EXPECT_TRUE(hasSink());
    EXPECT_EQ(readFile(defaultPa()), once);
}

TEST_F(VirtualAudioInstallerTest, UnwritableConfigurationLoadsNothing) {
    // The configuration folder is taken by a file.
    ASSERT_TRUE(writeFile(home_->path() + "/config/pulse", "not a folder"));
    int fronts = 0;
    VirtualAudioInstaller installer([&] { ++fronts; });
    EXPECT_FALSE(installer.installHALAudio());
    installer.askForInstallHalAudio();  // both of its tries fail the same way
    EXPECT_FALSE(hasSink());
    EXPECT_EQ(fronts, 0);
    // The kernel-extension variant has nothing to install and changes nothing.
    installer.askForInstallKext();
    EXPECT_FALSE(hasSink());
    EXPECT_EQ(fronts, 0);
}

TEST(VirtualAudioConfiguration, PipeWireGetsAFileOfItsOwn) {
    test::ScopedHome home;
    const QString configHome = home.path() + "/config";
    QString error;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(VirtualAudioInstaller::writeConfiguration(
            VirtualAudioInstaller::Server::PipeWire, configHome, &error))
            << error.toStdString();
    }
    const QString path = VirtualAudioInstaller::configurationFile(
        VirtualAudioInstaller::Server::PipeWire, configHome);
    EXPECT_TRUE(path.startsWith(configHome + "/pipewire/pipewire-pulse.conf.d/"));
    const QByteArray content = readFile(path);
    EXPECT_TRUE(content.contains(
        "{ cmd = \"load-module\" args = \"module-null-sink sink_name=VoriReruv\" flags = [ ] }"));
    EXPECT_EQ(content.count("load-module"), 1);
    EXPECT_FALSE(QFileInfo::exists(configHome + "/pulse/default.pa"));
}

}  // namespace
}  // namespace kelvra
