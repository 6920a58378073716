/*
 * Records from a private PulseAudio server through AudioCapture and checks the PCM pieces its
 * handler receives, how a recording ends, and the errors that start() reports. The fixture starts
 * that server before a test body runs. A test then passes the virtual sink's monitor, a serial
 * queue and a handler to start(), and pumps the main thread until the pieces or the state it waits
 * for appear. Handlers run on the queue while assertions run on the main thread, so what they
 * share is atomic or guarded by a mutex. Two tests need no server and stand outside the fixture.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <QThread>

#include <atomic>
#include <cmath>
#include <complex>
#include <mutex>
#include <vector>

#include "Audio/VirtualAudioDevice.h"
#include "Platform/AudioCapture.h"
#include "Platform/SerialQueue.h"
#include "support/PrivatePulseAudio.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::PrivatePulseAudio;

namespace {

// Collects what the capture hands out, noting pieces that arrive off the expected queue.
struct Collector {
    // Must be set before the first piece arrives, because the handler dereferences it.
    QueueRef queue;
    std::mutex mutex;
    std::vector<QByteArray> chunks;
    std::atomic<int> offQueue{0};

    AudioCapture::ChunkHandler handler() {
        // The handler keeps a pointer to this collector, so the collector has to outlive the
        // capture. The tests declare it first, which destroys it last.
        return [this](const QByteArray& pcm) {
            if (!queue->isCurrent()) ++offQueue;
            std::lock_guard<std::mutex> lock(mutex);
            chunks.push_back(pcm);
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return chunks.size();
    }
};

// Largest absolute sample over both interleaved channels, or 0 for silence and for an empty piece.
// A piece of 1920 bytes holds 960 samples.
int16_t peakOf(const QByteArray& pcm) {
    const auto* s = reinterpret_cast<const int16_t*>(pcm.constData());
    int peak = 0;
    for (qsizetype i = 0; i < pcm.size() / 2; ++i) peak = std::max(peak, std::abs(int(s[i])));
    return static_cast<int16_t>(peak);
}

// The frequency (Hz) of the strongest DFT bin of the left channel, searched up to 5 kHz.
double dominantFrequency(const QByteArray& pcm) {
    const auto* s = reinterpret_cast<const int16_t*>(pcm.constData());
    // A frame is two 16-bit samples, 4 bytes, so 19200 bytes give n = 4800.
    const int n = static_cast<int>(pcm.size() / 4);
    double best = 0;
    int bestBin = 0;
    // Bin 0 is skipped because it holds only the constant offset. With n = 4800 a bin is 9.19 Hz
    // wide, so the search ends at k = 544 (4998 Hz).
    for (int k = 1; k * 44100.0 / n <= 5000; ++k) {
        std::complex<double> sum;
        for (int i = 0; i < n; ++i)
            sum += double(s[2 * i]) * std::polar(1.0, -2 * M_PI * k * i / n);
        if (std::abs(sum) > best) {
            best = std::abs(sum);
            bestBin = k;
        }
    }
    return bestBin * 44100.0 / n;
}

class AudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies
        // can rely on a started server.
        if (!PrivatePulseAudio::available()) GTEST_SKIP() << "PulseAudio is not installed";
        QString error;
        ASSERT_TRUE(pulse.start(&error)) << error.toStdString();
    }
    static std::string monitor() { return *captureSourceForCaptureId(kVirtualAudioCaptureId); }

    // Declared before the server, so the temporary home is in place before the server object
    // exists and goes away after it.
    test::ScopedHome home;  // the sound client keeps a cookie under HOME
    PrivatePulseAudio pulse;
};

}  // namespace

TEST(VirtualAudioDevice, OnlyTheVirtualCaptureIdMapsToTheSinkMonitor) {
    EXPECT_EQ(captureSourceForCaptureId("VoraVarera:0"), "VoriReruv.monitor");
    EXPECT_EQ(captureSourceForCaptureId("VoraVarera:1"), std::nullopt);
    EXPECT_EQ(captureSourceForCaptureId(""), std::nullopt);
}

TEST_F(AudioCaptureTest, RecordsThePlayedToneInWhole1920BytePiecesOnTheGivenQueue) {
    Collector got;
    got.queue = SerialQueue::create("com.kelvra.audio");
    ASSERT_TRUE(pulse.play(PrivatePulseAudio::tone(1000, 30), kVirtualAudioDeviceName));

    AudioCapture capture;
    const AudioCapture::Result started = capture.start(monitor(), got.queue, got.handler());
    ASSERT_TRUE(started) << started.message;
    EXPECT_TRUE(capture.isRunning());

    // Wait for the tone (the idle sink may deliver silence first), then for 12 pieces more.
    size_t firstLoud = SIZE_MAX;
    // The handler may be adding pieces meanwhile, so the scan takes the lock. firstLoud lives
    // outside the predicate and is kept once found; 8000 is about half the tone's amplitude. If
    // piece 3 is the first loud one, the wait needs 17 pieces, and the analysis below uses pieces
    // 5 to 14.
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            std::lock_guard<std::mutex> lock(got.mutex);
            for (size_t i = 0; i < got.chunks.size() && firstLoud == SIZE_MAX; ++i)
                if (peakOf(got.chunks[i]) > 8000) firstLoud = i;
            return firstLoud != SIZE_MAX && got.chunks.size() >= firstLoud + 14;
        },
        20000));
    capture.stop();
    EXPECT_FALSE(capture.isRunning());
    // Counted after stop() has returned. Pumping on gives a late piece the chance to show up as a
    // difference.
    const size_t atStop = got.count();
    test::pumpFor(300);
    EXPECT_EQ(got.count(), atStop) << "pieces handed out after stop()";

    EXPECT_EQ(got.offQueue.load(), 0);
    // Read without the lock, since the capture has stopped and its handler adds nothing more.
    for (const QByteArray& c : got.chunks) ASSERT_EQ(c.size(), 1920);
    // Ten whole pieces of the tone: 4800 frames, about 9 Hz per bin.
    QByteArray tone;
    // The first loud piece may be silent at its start, so the two pieces from there are left out.
    for (size_t i = firstLoud + 2; i < firstLoud + 12; ++i) tone += got.chunks[i];
    // The bin nearest 1000 Hz is 109, at 1001.4 Hz. The tolerance also admits bin 108 (992.3 Hz)
    // but not 110 (1010.6 Hz).
    EXPECT_NEAR(dominantFrequency(tone), 1000.0, 10.0);
    EXPECT_GT(peakOf(tone),
              15000);  // the tone's amplitude (16384) arrives unchanged, not just a trace
}

TEST_F(AudioCaptureTest, CanStopFromItsOwnHandlerAndStartAgain) {
    Collector got;
    got.queue = SerialQueue::create("com.kelvra.audio");
    AudioCapture capture;
    std::atomic<int> calls{0};
    auto result = capture.start(monitor(), got.queue, [&](const QByteArray&) {
        ++calls;
        capture.stop();  // from the queue itself: must not wait for itself
    });
    ASSERT_TRUE(result) << result.message;
    ASSERT_TRUE(test::pumpUntil([&] { return !capture.isRunning(); }, 20000));
    test::pumpFor(200);
    // A second call would mean that a piece was still delivered after the handler had stopped the
    // capture.
    EXPECT_EQ(calls.load(), 1);

    // The same object is started again. The collector took no part in the first recording, so its
    // count comes from this one alone.
    result = capture.start(monitor(), got.queue, got.handler());
    ASSERT_TRUE(result) << result.message;
    EXPECT_EQ(capture.start(monitor(), got.queue, got.handler()).status,
              AudioCapture::Status::AlreadyRunning);
    // Pieces must keep coming after the refused second start, which shows that the refusal left
    // the running recording alone.
    ASSERT_TRUE(test::pumpUntil([&] { return got.count() >= 3; }, 20000));
}

TEST_F(AudioCaptureTest, StopFromTheHandlerWhileTheMainThreadStopsEndsBoth) {
    auto queue = SerialQueue::create("com.kelvra.audio");
    AudioCapture capture;
    // These flags put the two threads in step: the handler reports that it is running, then holds
    // its piece until the main thread is about to stop.
    std::atomic<bool> inHandler{false}, mainStopping{false}, handlerDone{false};
    std::atomic<int> calls{0};
    const auto result = capture.start(monitor(), queue, [&](const QByteArray&) {
        ++calls;
        inHandler = true;
        while (!mainStopping) QThread::usleep(100);
        QThread::msleep(50);  // let the main thread reach its wait for this piece
        capture.stop();
        handlerDone = true;
    });
    ASSERT_TRUE(result) << result.message;
    ASSERT_TRUE(test::pumpUntil([&] { return inHandler.load(); }, 20000));
    // Has to be set before stop(): the handler spins on it, and stop() waits for the handler, so
    // the other order would hang.
    mainStopping = true;
    capture.stop();  // waits for the piece in progress, which stops the capture itself
    // The handler sets this only after its sleep and its own stop(), so it is true here only if
    // the main thread's stop() waited for the piece.
    EXPECT_TRUE(handlerDone.load());
    EXPECT_FALSE(capture.isRunning());
    test::pumpFor(100);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(AudioCaptureTest, WhenTheSourceGoesAwayTheRecordingEndsInsteadOfMovingToAnother) {
    Collector got;
    got.queue = SerialQueue::create("com.kelvra.audio");
    // Sound on the other output, whose monitor is where a moved recording would land.
    ASSERT_TRUE(pulse.play(PrivatePulseAudio::tone(440, 30), PrivatePulseAudio::kOtherSink));
    AudioCapture capture;
    const auto result = capture.start(monitor(), got.queue, got.handler());
    ASSERT_TRUE(result) << result.message;
    // One piece proves that the recording really runs before its source is taken away.
    ASSERT_TRUE(test::pumpUntil([&] { return got.count() >= 1; }, 20000));

    QString module;
    // pactl separates the columns with tabs and puts the module's index first. The space after the
    // sink's name keeps a longer name with the same beginning from matching.
    for (const QString& line : pulse.pactl({"list", "short", "modules"}).split('\n'))
        if (line.contains("sink_name=VoriReruv ")) module = line.section('\t', 0, 0);
    ASSERT_FALSE(module.isEmpty());
    ASSERT_FALSE(pulse.pactl({"unload-module", module}).isNull());

    // Nobody calls stop() here; the capture has to notice the lost source and end by itself.
    ASSERT_TRUE(test::pumpUntil([&] { return !capture.isRunning(); }, 5000));
    const size_t atEnd = got.count();
    test::pumpFor(300);
    EXPECT_EQ(got.count(), atEnd);
    std::lock_guard<std::mutex> lock(got.mutex);
    for (const QByteArray& c : got.chunks)
        EXPECT_EQ(peakOf(c), 0) << "sound of another source was recorded";
}

TEST_F(AudioCaptureTest, AMissingSourceIsReportedAndNothingRuns) {
    auto queue = SerialQueue::create("com.kelvra.audio");
    AudioCapture capture;
    const auto result = capture.start("NoSuchSink.monitor", queue, [](const QByteArray&) {});
    EXPECT_EQ(result.status, AudioCapture::Status::NoSuchSource);
    EXPECT_FALSE(result.message.empty());
    EXPECT_FALSE(capture.isRunning());
}

TEST_F(AudioCaptureTest, AStalledSoundServerIsReportedWithinTheTimeOut) {
    // A stopped process keeps its sockets open but answers nothing, so only the time-out passed to
    // start() can end the wait. The server is continued before the results are checked, so that it
    // runs again when the fixture shuts down.
    ASSERT_EQ(::kill(static_cast<pid_t>(pulse.pid()), SIGSTOP), 0);
    AudioCapture capture;
    const auto result = capture.start(
        monitor(), SerialQueue::create("com.kelvra.audio"), [](const QByteArray&) {}, 1000);
    ::kill(static_cast<pid_t>(pulse.pid()), SIGCONT);
    EXPECT_EQ(result.status, AudioCapture::Status::NoSoundServer);
    EXPECT_FALSE(capture.isRunning());
}

TEST(AudioCapture, WithoutASoundServerStartReportsIt) {
    test::ScopedHome home;
    const QByteArray old = qgetenv("PULSE_SERVER");
    // qgetenv() gives an empty array both for an unset variable and for an empty one, so this flag
    // is needed to restore the exact state at the end.
    const bool had = qEnvironmentVariableIsSet("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/kelvra-test/native");
    AudioCapture capture;
    const auto result = capture.start("VoriReruv.monitor", SerialQueue::create("com.kelvra.audio"),
                                      [](const QByteArray&) {});
    EXPECT_EQ(result.status, AudioCapture::Status::NoSoundServer);
    EXPECT_FALSE(result.message.empty());
    EXPECT_FALSE(capture.isRunning());
    capture.stop();  // harmless
    if (had)
        qputenv("PULSE_SERVER", old);
    else
        qunsetenv("PULSE_SERVER");
}
