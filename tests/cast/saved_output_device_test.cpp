#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Audio/AudioOutputDevice.h"
#include "Audio/SavedOutputDevice.h"
#include "Audio/VirtualAudioDevice.h"
#include "support/PrivatePulseAudio.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::PrivatePulseAudio;

namespace {

class SavedOutputDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivatePulseAudio::available()) GTEST_SKIP() << "PulseAudio is not installed";
        QString error;
        ASSERT_TRUE(pulse.start(&error)) << error.toStdString();
        ASSERT_FALSE(pulse.pactl({"set-default-sink", PrivatePulseAudio::kOtherSink}).isNull());
    }
    QString defaultSink() const { return pulse.pactl({"get-default-sink"}); }

    // What a cast does when it starts: save the default output (on disk too), switch to the
    // virtual device.
    void startCast() {
        const QString saved = get_current_output_device_id();
        ASSERT_TRUE(keepSavedOutputDevice(saved));
        set_output_device_by_name(kVirtualAudioDeviceName);
        ASSERT_EQ(defaultSink(), kVirtualAudioDeviceName);
    }

    test::ScopedHome home;
    PrivatePulseAudio pulse;
};

}  // namespace

TEST_F(SavedOutputDeviceTest, TheNextStartGivesTheOutputBackAfterAnUncleanEnd) {
    startCast();
    EXPECT_TRUE(savedOutputDeviceFilePath().startsWith(home.path()));
    EXPECT_EQ(keptSavedOutputDevice(), PrivatePulseAudio::kOtherSink);
    // The run ends here without stopping the cast (a crash or a kill); the next start:
    EXPECT_TRUE(restoreSavedOutputDeviceAfterUncleanEnd());
    EXPECT_EQ(defaultSink(), PrivatePulseAudio::kOtherSink);
    EXPECT_FALSE(QFile::exists(savedOutputDeviceFilePath()));
    // And once given back, a further start leaves the output alone.
    ASSERT_FALSE(pulse.pactl({"set-default-sink", kVirtualAudioDeviceName}).isNull());
    EXPECT_FALSE(restoreSavedOutputDeviceAfterUncleanEnd());
    EXPECT_EQ(defaultSink(), kVirtualAudioDeviceName);
}

TEST_F(SavedOutputDeviceTest, AfterACleanEndTheNextStartChangesNothing) {
    startCast();
    set_output_device_id(keptSavedOutputDevice());
    clearSavedOutputDevice();
    EXPECT_FALSE(QFile::exists(savedOutputDeviceFilePath()));
    // The user then picks the virtual device themselves; a start must not undo that.
    ASSERT_FALSE(pulse.pactl({"set-default-sink", kVirtualAudioDeviceName}).isNull());
    EXPECT_FALSE(restoreSavedOutputDeviceAfterUncleanEnd());
    EXPECT_EQ(defaultSink(), kVirtualAudioDeviceName);
}

TEST_F(SavedOutputDeviceTest, AnOutputChosenSinceOrAKeptOutputThatIsGoneIsLeftAlone) {
    // The user chose another output after the unclean end.
    startCast();
    ASSERT_FALSE(
        pulse.pactl({"load-module", "module-null-sink", "sink_name=KelvraTestThird"}).isNull());
    ASSERT_FALSE(pulse.pactl({"set-default-sink", "KelvraTestThird"}).isNull());
    EXPECT_FALSE(restoreSavedOutputDeviceAfterUncleanEnd());
    EXPECT_EQ(defaultSink(), "KelvraTestThird");
    EXPECT_FALSE(QFile::exists(savedOutputDeviceFilePath()));

    // The kept output no longer exists.
    ASSERT_TRUE(keepSavedOutputDevice("UnpluggedHeadset"));
    ASSERT_FALSE(pulse.pactl({"set-default-sink", kVirtualAudioDeviceName}).isNull());
    EXPECT_FALSE(restoreSavedOutputDeviceAfterUncleanEnd());
    EXPECT_EQ(defaultSink(), kVirtualAudioDeviceName);
    EXPECT_FALSE(QFile::exists(savedOutputDeviceFilePath()));
}

TEST_F(SavedOutputDeviceTest, WithoutASoundServerTheKeptOutputWaitsForTheNextStart) {
    startCast();
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/kelvra-test/native");
    EXPECT_FALSE(restoreSavedOutputDeviceAfterUncleanEnd());
    EXPECT_EQ(keptSavedOutputDevice(), PrivatePulseAudio::kOtherSink);
    qputenv("PULSE_SERVER", server);
    EXPECT_TRUE(restoreSavedOutputDeviceAfterUncleanEnd());
    EXPECT_EQ(defaultSink(), PrivatePulseAudio::kOtherSink);
}

TEST(SavedOutputDevice, KeepingAnEmptyIdForgetsTheKeptOne) {
    test::ScopedHome home;
    ASSERT_TRUE(keepSavedOutputDevice("alsa_output.pci-0000_00_1f.3.analog-stereo"));
    EXPECT_EQ(keptSavedOutputDevice(), "alsa_output.pci-0000_00_1f.3.analog-stereo");
    ASSERT_TRUE(keepSavedOutputDevice(QString()));
    EXPECT_EQ(keptSavedOutputDevice(), QString());
    EXPECT_FALSE(QFile::exists(savedOutputDeviceFilePath()));
}

// An empty file left by a failed write is removed at the next start, never taken as an output;
// a write that cannot be made is reported (the old file, if any, stays: it is replaced by rename).
TEST(SavedOutputDevice, AnEmptyKeptFileIsRemovedAndAFailedWriteIsReported) {
    test::ScopedHome home;
    const QString path = savedOutputDeviceFilePath();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile empty(path);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    EXPECT_FALSE(restoreSavedOutputDeviceAfterUncleanEnd());
    EXPECT_FALSE(QFile::exists(path));

    ASSERT_TRUE(QDir(QFileInfo(path).absolutePath()).removeRecursively());
    QFile blocker(QFileInfo(path).absolutePath());  // the folder is a file: nothing can be written
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(keepSavedOutputDevice("alsa_output.usb"));
    EXPECT_EQ(keptSavedOutputDevice(), QString());
}
