// Switching the sound output to the virtual device for a cast and back, at the end of the cast, at
// quit while casting, and at the next start after a run that ended while casting.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "Audio/CastSoundOutput.h"
#include "Audio/SavedOutputDevice.h"
#include "Audio/VirtualAudioDevice.h"
#include "Global/KelvraGlobal.h"
#include "Kelvra/AppDelegate.h"
#include "support/PrivatePulseAudio.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::PrivatePulseAudio;

namespace {

constexpr char kOther[] = "KelvraTestOther";

// Every test starts with kOther as the default output, so the virtual device becomes the default
// only when a test or the code under test switches to it.
class CastSoundOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivatePulseAudio::available()) GTEST_SKIP() << "PulseAudio is not installed";
        QString error;
        ASSERT_TRUE(pulse.start(&error)) << error.toStdString();
        setDefaultSink(kOther);
    }
    // The saved id and the casting flag live in process-wide state and would leak into the next
    // test. TearDown also runs when SetUp skipped the test.
    void TearDown() override { KelvraGlobal::resetForTesting(); }

    QString defaultSink() const { return pulse.pactl({"get-default-sink"}); }
    // A failed ASSERT here returns from this helper only; the calling test goes on, already marked
    // as failed.
    void setDefaultSink(const QString& name) {
        ASSERT_FALSE(pulse.pactl({"set-default-sink", name}).isNull());
    }
    // Tells only whether the file exists; keptSavedOutputDevice() gives the name stored in it.
    bool kept() const { return QFile::exists(savedOutputDeviceFilePath()); }

    test::ScopedHome home;
    PrivatePulseAudio pulse;
};

}  // namespace

TEST_F(CastSoundOutputTest, ACastSwitchesToTheVirtualDeviceAndItsEndSwitchesBack) {
    // The switch leaves the previous output in three places: the return value, KelvraGlobal and a
    // file that outlives the process.
    const QString saved = switchSoundOutputToCast();
    EXPECT_EQ(saved, kOther);
    EXPECT_EQ(defaultSink(), kVirtualAudioDeviceName);
    EXPECT_EQ(KelvraGlobal::getDefaultAudioId(), kOther);
    EXPECT_EQ(keptSavedOutputDevice(), kOther) << "kept on disk while the cast runs";

    restoreSoundOutputAfterCast(saved);
    EXPECT_EQ(defaultSink(), kOther);
    EXPECT_FALSE(kept());

    // A re-established cast goes through the same steps again.
    EXPECT_EQ(switchSoundOutputToCast(), kOther);
    EXPECT_EQ(defaultSink(), kVirtualAudioDeviceName);
    // Restores from the id in KelvraGlobal this time, which must work as well as the returned one.
    restoreSoundOutputAfterCast(KelvraGlobal::getDefaultAudioId());
    EXPECT_EQ(defaultSink(), kOther);
}

TEST_F(CastSoundOutputTest, WithoutTheVirtualDeviceTheOutputStaysWhereItIs) {
    QString module;
    // The space after the name keeps a sink whose name merely begins with VoriReruv from matching.
    for (const QString& line : pulse.pactl({"list", "short", "modules"}).split('\n'))
        if (line.contains("sink_name=VoriReruv ")) module = line.section('\t', 0, 0);
    ASSERT_FALSE(pulse.pactl({"unload-module", module}).isNull());

    const QString saved = switchSoundOutputToCast();
    EXPECT_EQ(defaultSink(), kOther);
    // Restoring after a switch that could not happen must be harmless and leave no file for the
    // next start to act on.
    restoreSoundOutputAfterCast(saved);
    EXPECT_EQ(defaultSink(), kOther);
    EXPECT_FALSE(kept());
}

TEST_F(CastSoundOutputTest, AnOutputLeftBehindByAnUncleanEndIsNotOverwrittenByTheVirtualDevice) {
    // The last run died while casting and its output could not be given back at start-up.
    ASSERT_TRUE(keepSavedOutputDevice(kOther));
    // The current default is now the virtual device itself. Saving it as the output to return to
    // would lose kOther for good, so the name already on disk has to win.
    setDefaultSink(kVirtualAudioDeviceName);

    EXPECT_EQ(switchSoundOutputToCast(), kOther);
    EXPECT_EQ(keptSavedOutputDevice(), kOther);
    restoreSoundOutputAfterCast(KelvraGlobal::getDefaultAudioId());
    EXPECT_EQ(defaultSink(), kOther);
}

TEST_F(CastSoundOutputTest, WhenTheServerDoesNotAnswerAtTheEndTheKeptOutputWaitsForTheNextStart) {
    const QString saved = switchSoundOutputToCast();
    ASSERT_EQ(::kill(static_cast<pid_t>(pulse.pid()), SIGSTOP), 0);
    // The frozen server cannot carry out the switch, so the file must survive this call; deleting
    // it would lose the only copy that a later start can read.
    restoreSoundOutputAfterCast(saved);
    ::kill(static_cast<pid_t>(pulse.pid()), SIGCONT);
    EXPECT_EQ(keptSavedOutputDevice(), kOther);
    EXPECT_TRUE(restoreSavedOutputDeviceAfterUncleanEnd());
    EXPECT_EQ(defaultSink(), kOther);
}

TEST_F(CastSoundOutputTest, QuittingGivesTheOutputBackOnlyWhileACastRuns) {
    for (const bool casting : {false, true}) {
        SCOPED_TRACE(casting ? "casting" : "not casting");
        setDefaultSink(kOther);
        const QString saved = switchSoundOutputToCast();
        // Set by hand because quitting decides by this flag, not by which output is the default:
        // with false, the virtual device stays the default and the file stays too.
        KelvraGlobal::setIsCasting(casting);
        AppDelegate delegate;
        delegate.applicationWillTerminate();
        EXPECT_EQ(defaultSink(), casting ? QString(kOther) : QString(kVirtualAudioDeviceName));
        EXPECT_EQ(kept(), !casting);
        // In the first pass this does what quitting left undone, so the second pass does not begin
        // with a kept file.
        restoreSoundOutputAfterCast(saved);
    }
}

TEST_F(CastSoundOutputTest,
       TheNextStartOfTheApplicationGivesTheOutputBackButASecondCopyLeavesItAlone) {
    // Starts the real application as a child process. A probe copy ends by itself, the other runs
    // until it is killed. The lambda returns a value, so it can use EXPECT but not ASSERT.
    auto launch = [&](bool probe) {
        auto app = std::make_unique<QProcess>();
        QProcessEnvironment env =
            QProcessEnvironment::systemEnvironment();  // this test's home and server
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KELVRA_TEST_SEARCH_TARGET", "127.0.0.1:9");  // no search on the host's network
        if (probe) env.insert("KELVRA_STARTUP_PROBE", "1");  // quits once the window is shown
        app->setProcessEnvironment(env);
        app->start(KELVRA_TESTHOOKS_BINARY, {});
        EXPECT_TRUE(app->waitForStarted(5000));
        return app;
    };
    // Searches every file in the cache directory, so the log's file name does not matter.
    auto logged = [&](const char* text) {
        for (const QString& name :
             QDir(home.path() + "/cache/com.kelvra.Kelvra").entryList(QDir::Files)) {
            QFile f(home.path() + "/cache/com.kelvra.Kelvra/" + name);
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text)) return true;
        }
        return false;
    };

    // A running copy casts; a second copy started meanwhile must not take its sound away.
    auto first = launch(false);
    // Waits for the first copy's log line before switching, since a copy still starting up could
    // take the kept file for a leftover and undo the switch.
    ASSERT_TRUE(test::pumpUntil([&] { return logged("Language : "); }, 20000));
    // The test process makes the switch on behalf of the first copy; what the copies see of it is
    // the server's default output and the kept file.
    switchSoundOutputToCast();
    ASSERT_EQ(defaultSink(), kVirtualAudioDeviceName);
    auto second = launch(true);
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(defaultSink(), kVirtualAudioDeviceName);
    EXPECT_TRUE(kept());

    // The first copy dies while casting; the next start gives the output back.
    first->kill();
    // kill() ends the process at once without its quit handling, so the output stays switched and
    // the file stays behind. Waiting for the exit matters, because the next start must find no
    // running copy.
    ASSERT_TRUE(first->waitForFinished(10000));
    auto next = launch(true);
    ASSERT_TRUE(next->waitForFinished(30000));
    EXPECT_EQ(next->exitCode(), 0) << next->readAllStandardError().toStdString();
    EXPECT_EQ(defaultSink(), kOther);
    EXPECT_FALSE(kept());
}
