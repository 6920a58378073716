/*
 * Runs the sound output functions against a real PulseAudio server that each fixture test starts
 * for itself. The tests change the default output, volume or mute through the functions under test
 * and read the result back through pactl as well, so a wrong write cannot hide behind an equally
 * wrong read. Tests that switch outputs first make kOtherSink the default, so that a move to or
 * from the virtual device shows. Two tests take the server away or freeze it and expect failure
 * values instead of a hang.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "Audio/AudioOutputDevice.h"
#include "Audio/VirtualAudioDevice.h"
#include "support/PrivatePulseAudio.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::PrivatePulseAudio;

namespace {

class AudioOutputDeviceTest : public ::testing::Test {
protected:
    // Both the skip and a failed ASSERT in SetUp keep the test body from running, so the tests can
    // rely on a server that answers.
    void SetUp() override {
        if (!PrivatePulseAudio::available()) GTEST_SKIP() << "PulseAudio is not installed";
        QString error;
        ASSERT_TRUE(pulse.start(&error)) << error.toStdString();
    }
    QString defaultSink() const { return pulse.pactl({"get-default-sink"}); }

    // Declared before the server so that it is built first and destroyed last: the server is gone
    // before the home directory is given up.
    test::ScopedHome home;  // the sound client keeps a cookie under HOME
    PrivatePulseAudio pulse;
};

}  // namespace

TEST_F(AudioOutputDeviceTest, SwitchesTheDefaultOutputToTheVirtualDeviceAndBack) {
    ASSERT_FALSE(pulse.pactl({"set-default-sink", PrivatePulseAudio::kOtherSink}).isNull());

    // The id handed out is the output's name, not its PulseAudio index, which is why it can be
    // compared with a name and used again later.
    const QString saved = get_current_output_device_id();
    EXPECT_EQ(saved, PrivatePulseAudio::kOtherSink);

    set_output_device_by_name(kVirtualAudioDeviceName);
    EXPECT_EQ(defaultSink(), kVirtualAudioDeviceName);
    EXPECT_EQ(get_current_output_device_id(), kVirtualAudioDeviceName);

    set_output_device_id(saved);
    EXPECT_EQ(defaultSink(), PrivatePulseAudio::kOtherSink);
}

TEST_F(AudioOutputDeviceTest, AnUnknownNameOrEmptyIdLeavesTheDefaultOutputUnchanged) {
    ASSERT_FALSE(pulse.pactl({"set-default-sink", PrivatePulseAudio::kOtherSink}).isNull());
    // Near misses as well as plain unknowns: a sink's monitor source, a prefix, an empty name and
    // a null pointer. The cast on nullptr is needed, because the braced list must deduce a single
    // element type.
    for (const char* name :
         {"NoSuchDevice", "VoriReruv.monitor", "Vori", "", static_cast<const char*>(nullptr)}) {
        set_output_device_by_name(name);
        EXPECT_EQ(defaultSink(), PrivatePulseAudio::kOtherSink) << (name ? name : "(null)");
    }
    set_output_device_id(QString());
    EXPECT_EQ(defaultSink(), PrivatePulseAudio::kOtherSink);
}

TEST_F(AudioOutputDeviceTest, FindsOutputsByExactName) {
    struct Case {
        const char* name;
        bool exists;
    };
    const Case cases[] = {
        {"VoriReruv", true},  {PrivatePulseAudio::kOtherSink, true},
        {"Vori", false},      {"VoriReruvX", false},
        {"voriReruv", false}, {"VoriReruv.monitor", false},
        {"", false},          {nullptr, false},
    };
    for (const Case& c : cases) {
        const char* shown = c.name ? c.name : "(null)";
        EXPECT_EQ(audio_device_exists(c.name), c.exists) << shown;
        // A null QString equals an empty one, so a missing output may give either.
        EXPECT_EQ(get_audio_device_id_by_name(c.name), c.exists ? QString(c.name) : QString())
            << shown;
    }
}

TEST_F(AudioOutputDeviceTest, SavedIdStillRestoresAfterTheSoundServerReloadsTheOutput) {
    ASSERT_FALSE(pulse.pactl({"set-default-sink", PrivatePulseAudio::kOtherSink}).isNull());
    const QString saved = get_current_output_device_id();
    set_output_device_by_name(kVirtualAudioDeviceName);

    // Reloading the module gives the output a new index; the saved id must still name it.
    const QString before = pulse.pactl({"list", "short", "sinks"});
    // Each line of the short list is tab-separated and starts with the module's index, which is
    // what unload-module takes.
    const QString module = pulse.pactl({"list", "short", "modules"});
    QString otherModule;
    for (const QString& line : module.split('\n'))
        if (line.contains(QStringLiteral("sink_name=%1").arg(PrivatePulseAudio::kOtherSink)))
            otherModule = line.section('\t', 0, 0);
    ASSERT_FALSE(otherModule.isEmpty()) << module.toStdString();
    ASSERT_FALSE(pulse.pactl({"unload-module", otherModule}).isNull());
    ASSERT_FALSE(pulse
                     .pactl({"load-module", "module-null-sink",
                             QStringLiteral("sink_name=%1").arg(PrivatePulseAudio::kOtherSink)})
                     .isNull());
    // The list includes the indexes, so an unchanged list would mean the reload gave no new index
    // and the test proves nothing.
    ASSERT_NE(pulse.pactl({"list", "short", "sinks"}), before);

    set_output_device_id(saved);
    EXPECT_EQ(defaultSink(), PrivatePulseAudio::kOtherSink);
}

TEST_F(AudioOutputDeviceTest, VolumeIsClampedToZeroToOne) {
    struct Case {
        float set;
        float expected;
        const char* pactlShows;
    };
    // Out-of-range values are clamped and still count as success (0). The scale is the one pactl
    // shows in percent, so 0.5 must read as 50%.
    const Case cases[] = {{1.7f, 1.0f, "100%"}, {-0.2f, 0.0f, "0%"}, {0.5f, 0.5f, "50%"}};
    for (const Case& c : cases) {
        EXPECT_EQ(set_device_volume(kVirtualAudioDeviceName, c.set), 0) << c.set;
        EXPECT_NEAR(get_device_volume(kVirtualAudioDeviceName), c.expected, 0.001) << c.set;
        EXPECT_TRUE(
            pulse.pactl({"get-sink-volume", kVirtualAudioDeviceName}).contains(c.pactlShows))
            << c.set;
    }
    // The other output is not touched.
    EXPECT_NEAR(get_device_volume(PrivatePulseAudio::kOtherSink), 1.0, 0.001);
}

TEST_F(AudioOutputDeviceTest, MuteFollowsTheLowByteOfTheFlag) {
    struct Case {
        int flag;
        int muted;
    };
    // Only the lowest 8 bits count: 0x101 ends in 0x01 and mutes, while 0x100 ends in 0x00 and
    // unmutes although the flag is not zero. Reading back gives 0 or 1, so 0xff comes back as 1.
    const Case cases[] = {{1, 1}, {0, 0}, {0x101, 1}, {0x100, 0}, {0xff, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(set_device_mute(kVirtualAudioDeviceName, c.flag), 0) << c.flag;
        EXPECT_EQ(get_device_mute(kVirtualAudioDeviceName), c.muted) << c.flag;
        EXPECT_EQ(pulse.pactl({"get-sink-mute", kVirtualAudioDeviceName}),
                  c.muted ? QString("Mute: yes") : QString("Mute: no"))
            << c.flag;
    }
}

// A null name gives -1 and a name without a device gives -2. Both lie outside the 0 to 1 volume
// range, so the float getter can report them in its normal return value.
TEST_F(AudioOutputDeviceTest, VolumeAndMuteReportAMissingNameOrDevice) {
    EXPECT_EQ(set_device_volume(nullptr, 0.5f), -1);
    EXPECT_EQ(get_device_volume(nullptr), -1.0f);
    EXPECT_EQ(get_device_mute(nullptr), -1);
    EXPECT_EQ(set_device_mute(nullptr, 1), -1);
    EXPECT_EQ(set_device_volume("NoSuchDevice", 0.5f), -2);
    EXPECT_EQ(get_device_volume("NoSuchDevice"), -2.0f);
    EXPECT_EQ(get_device_mute("NoSuchDevice"), -2);
    EXPECT_EQ(set_device_mute("NoSuchDevice", 1), -2);
}

// A plain TEST, because the fixture would start a server.
TEST(AudioOutputDevice, WithoutASoundServerCallsGiveTheirFailureValues) {
    test::ScopedHome home;
    const QByteArray old = qgetenv("PULSE_SERVER");
    // Remembers whether the variable was set at all, since putting back an empty value is not the
    // same as removing it.
    const bool had = qEnvironmentVariableIsSet("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/kelvra-test/native");
    EXPECT_FALSE(audio_device_exists(kVirtualAudioDeviceName));
    EXPECT_EQ(get_audio_device_id_by_name(kVirtualAudioDeviceName), QString());
    EXPECT_EQ(get_current_output_device_id(), QString());
    set_output_device_by_name(kVirtualAudioDeviceName);  // must simply return
    // The same value as for an unknown device: callers cannot tell a missing server from a missing
    // output by it.
    EXPECT_EQ(set_device_volume(kVirtualAudioDeviceName, 0.5f), -2);
    if (had)
        qputenv("PULSE_SERVER", old);
    else
        qunsetenv("PULSE_SERVER");
}

TEST_F(AudioOutputDeviceTest, AStalledSoundServerDoesNotHangTheCaller) {
    // A stopped process keeps its socket open but never replies, so the calls must give up waiting
    // by themselves rather than rely on a connection error.
    ASSERT_EQ(::kill(static_cast<pid_t>(pulse.pid()), SIGSTOP), 0);
    EXPECT_EQ(get_current_output_device_id(), QString());
    EXPECT_FALSE(audio_device_exists(kVirtualAudioDeviceName));
    ::kill(static_cast<pid_t>(pulse.pid()), SIGCONT);
    // Once the server runs again the next call succeeds, so the earlier failures must leave
    // nothing behind that blocks later ones. The virtual device is the default here without the
    // test having set it.
    EXPECT_EQ(get_current_output_device_id(), kVirtualAudioDeviceName);
}
