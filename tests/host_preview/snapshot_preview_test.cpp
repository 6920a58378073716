// The version 1 preview against the fake receiver on loopback: the worker that paces the poll,
// the loader's requests and the pictures it hands over, the receiver's address check, the preview
// window showing the snapshots stretched over the display and refreshing (also on a private X
// server at scale 1 and 2), and the older poll that nothing starts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QImage>
#include <QLabel>
#include <QUdpSocket>

#include <atomic>

#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "HostPreview/CastThread.h"
#include "HostPreview/HostPreviewManager.h"
#include "HostPreview/HostPreviewSession.h"
#include "HostPreview/HostPreviewWindowController.h"
#include "HostPreview/ImageLoader.h"
#include "HostPreview/PreviewVideoView.h"
#include "HostPreview/ScreenCapChunks.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Platform/H264Decompressor.h"
#include "Platform/MainQueue.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "support/ColourBars.h"
#include "support/FakeReceiver.h"
#include "support/PreviewWindowFixture.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

constexpr int kTimeoutMs = 15000;

// ---- The worker ---------------------------------------------------------------------------------

class HourLongWait : public cast_thread {
public:
    // Stops the worker here because run() and rounds belong to this class: by the time a base
    // destructor ran, they would be gone while the thread might still use them.
    ~HourLongWait() override { stop(); }
    // Atomic because the worker thread raises it while the test thread reads it.
    std::atomic<int> rounds{0};

protected:
    void run() override {
        while (isRunning()) {
            ++rounds;
            // The deadline is an hour away, so within a test only stop() ends this wait; the loop
            // then sees isRunning() false and leaves after a single round.
            waitForQuit(std::chrono::steady_clock::now() + std::chrono::hours(1));
        }
    }
};

TEST(CastThreadTest, StopEndsTheWorkersWaitAtOnceAndAStartedWorkerRuns) {
    HourLongWait worker;
    EXPECT_FALSE(worker.isRunning());
    worker.start();
    EXPECT_TRUE(worker.isRunning());
    // Waits for the first round before stopping; a stop that came earlier could end the worker
    // with rounds still 0, and the count checked below would not hold.
    ASSERT_TRUE(pumpUntil([&] { return worker.rounds > 0; }));
    // Without a stop that ends the wait, this would block for an hour.
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
    // Exactly 1 shows both that the wait did not return early for another round and that stop()
    // started none.
    EXPECT_EQ(worker.rounds, 1);
    worker.stop();  // a second stop is harmless
}

// ---- The loader ---------------------------------------------------------------------------------

struct Pictures : ImageLoaderDelegate {
    std::vector<QByteArray> got;
    void onImageCaptured(QByteArray jpeg) override {
        // Pictures must be delivered on the main thread, which is also where the tests pump and
        // read got, so the list needs no lock.
        EXPECT_TRUE(MainQueue::isMainThread());
        got.push_back(std::move(jpeg));
    }
};

class SnapshotPollTest : public ::testing::Test {
protected:
    // Starts the receiver first and only then reads its ports into the runtime configuration, so
    // the code under test polls this receiver. The main control port is redirected only with tcp,
    // which the window tests ask for. Call it before making a loader or a window.
    void startReceiver(std::vector<QByteArray> snapshots, bool tcp = false) {
        test::FakeReceiverConfig config;
        config.tcp = tcp;
        config.answerSearch = false;
        config.screenCaps = std::move(snapshots);
        receiver_ = std::make_unique<test::FakeReceiver>(config);
        ASSERT_TRUE(receiver_->start());
        RuntimeConfig runtime;
        runtime.snapshotPort = receiver_->udpPort();
        if (tcp) runtime.control.mainControl = receiver_->tcpPort();
        setRuntimeConfig(runtime);
    }
    // Puts the default configuration back, so that no later test sends to the ports of a receiver
    // that is gone.
    void TearDown() override {
        receiver_.reset();
        setRuntimeConfig({});
    }
    std::unique_ptr<test::FakeReceiver> receiver_;
};

TEST_F(SnapshotPollTest, AsksTheReceiverAndHandsOverEveryCompletePictureButTheFirst) {
    std::vector<QByteArray> snapshots;
    // Four different pictures, so the index (i + 1) % 4 used below picks 1, 2 and 3 for the three
    // pictures checked, and a swapped or repeated one would be noticed.
    for (int v = 0; v < 4; ++v) snapshots.push_back(test::snapshotJpeg(320, 180, v));
    startReceiver(snapshots);
    auto pictures = std::make_shared<Pictures>();
    const std::shared_ptr<ImageLoader> loader = ImageLoader::initwith(QStringLiteral("127.0.0.1"));
    loader->setPreviewDelegate(pictures);
    EXPECT_NE(loader->localPort(), receiver_->udpPort());  // a port of its own
    loader->start();
    // More than three may have arrived by the time the loader stops, so only the first three are
    // compared.
    ASSERT_TRUE(pumpUntil([&] { return pictures->got.size() >= 3; }, kTimeoutMs));
    loader->stop();
    EXPECT_FALSE(loader->isRunning());
    // The first answer after the start is never shown; the others come in the order sent.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(pictures->got[i] == snapshots[(i + 1) % snapshots.size()]) << "picture " << i;
    const std::vector<QByteArray> requests = receiver_->datagrams();
    // Three pictures handed over and the one held back make four answers, and the receiver answers
    // requests, so at least four must have been recorded.
    ASSERT_GE(requests.size(), 4u);
    for (const QByteArray& r : requests) EXPECT_EQ(r.toHex(), ScreenCapRequest::build().toHex());
}

TEST_F(SnapshotPollTest, PiecesFromAnotherAddressAreIgnored) {
    startReceiver({});  // takes the requests, never answers
    auto pictures = std::make_shared<Pictures>();
    const std::shared_ptr<ImageLoader> loader = ImageLoader::initwith(QStringLiteral("127.0.0.1"));
    loader->setPreviewDelegate(pictures);
    loader->start();
    // Sends three pictures of consecutive variants from the address given, each as three chunks
    // with a hand-written header. The assertions inside leave only this lambda, not the test.
    const auto sendPictures = [&](const QString& from, int firstVariant) {
        QUdpSocket socket;
        // Port 0 lets the system choose a free port, so even the accepted sender does not use the
        // receiver's own port: the sender's address is what decides.
        ASSERT_TRUE(socket.bind(QHostAddress(from), 0)) << from.toStdString();
        for (int v = firstVariant; v < firstVariant + 3; ++v) {
            const QByteArray jpeg = test::snapshotJpeg(160, 90, v);
            // Rounds up so that three pieces cover the whole picture: 1000 bytes give a step of
            // 334 and pieces of 334, 334 and 332, where rounding down would lose the last byte.
            const int step = int(jpeg.size() + 2) / 3;
            for (uint32_t i = 0; i < 3; ++i) {
                QByteArray d(44, '\0');
                const QByteArray payload = jpeg.mid(i * step, step);
                // Pairs of byte offset and value: type 1, the total length, the chunk index, the
                // last index and the payload length. The rest of the header stays zero.
                const uint32_t words[][2] = {{0, 1},
                                             {16, uint32_t(jpeg.size())},
                                             {20, i},
                                             {24, 2},
                                             {36, uint32_t(payload.size())}};
                // Writes each value big-endian, the highest byte first: 334 is 0x14E and becomes
                // 00 00 01 4E.
                for (const auto& [at, value] : words)
                    for (int b = 0; b < 4; ++b) d[at + b] = char(value >> (24 - 8 * b));
                ASSERT_EQ(
                    socket.writeDatagram(d + payload, QHostAddress::LocalHost, loader->localPort()),
                    d.size() + payload.size());
            }
        }
    };
    // The wrong address goes first on purpose. Were its pieces accepted, variant 10 would be used
    // up as the picture never shown and 11 and 12 would come out; ignored, they leave 20 as the
    // one held back and 21 and 22 as the two delivered.
    sendPictures(QStringLiteral("127.0.0.2"), 10);
    sendPictures(QStringLiteral("127.0.0.1"), 20);
    ASSERT_TRUE(pumpUntil([&] { return pictures->got.size() >= 2; }, kTimeoutMs));
    ASSERT_EQ(pictures->got.size(), 2u);
    EXPECT_TRUE(pictures->got[0] == test::snapshotJpeg(160, 90, 21));
    EXPECT_TRUE(pictures->got[1] == test::snapshotJpeg(160, 90, 22));
}

TEST_F(SnapshotPollTest, TheOlderPollSendsItsRequestUntilStopped) {
    startReceiver({});
    const std::shared_ptr<HostPreviewManager> manager = HostPreviewManager::defaultManager();
    EXPECT_EQ(manager, HostPreviewManager::defaultManager());
    bool called = false;
    manager->StartHostPreview([&](const QByteArray&) { called = true; },
                              QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(pumpUntil([&] { return receiver_->datagrams().size() >= 3; }, kTimeoutMs));
    manager->StopHostPreview();
    const size_t sent = receiver_->datagrams().size();
    // Later than three more rounds would have come: at most the one already under way arrives.
    bool later = false;
    // A timer on the main queue ends the wait, so the loop keeps running meanwhile and a late
    // datagram or callback can still be noticed, which a plain sleep would prevent.
    MainQueue::runAfter(0.7, [&] { later = true; });
    ASSERT_TRUE(pumpUntil([&] { return later; }, kTimeoutMs));
    EXPECT_LE(receiver_->datagrams().size(), sent + 1);
    for (const QByteArray& d : receiver_->datagrams())
        EXPECT_EQ(d.toHex(), HostPreviewManager::buildHotPreviewMessage().toHex());
    // The receiver was given no snapshots and answers nothing, so the callback has no picture to
    // report.
    EXPECT_FALSE(called);
}

// ---- The window ---------------------------------------------------------------------------------

class SnapshotWindowTest : public SnapshotPollTest {
protected:
    // The settings move to the temporary home before the language is set, and the receiver, the
    // chosen device and the version flag are in place before a test opens the window. The flag 0
    // selects the snapshot preview.
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        setLocalizationLanguage("en");
        // Square pictures: shown stretched to the 16:9 display as the version 2 pictures are.
        std::vector<QByteArray> snapshots;
        // Three variants, matching the three band colours that snapshotMismatches accepts; change
        // both together.
        for (int v = 0; v < 3; ++v) snapshots.push_back(test::snapshotJpeg(400, 400, v));
        startReceiver(snapshots, true);
        Device d;
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        KelvraGlobal::setChoseDevice(makeDevice(d));
        KelvraGlobal::setIsSupportHostPreviewV2(0);
    }
    // The window goes first, while the receiver it polls still exists. The warning window is a
    // shared instance that window_ does not own, so it is closed separately, and the base TearDown
    // has to be called by hand because this one overrides it.
    void TearDown() override {
        window_.reset();
        MasterControlWarnWindowController::sharedInteractionTipWindow()->close();
        SnapshotPollTest::TearDown();
        KelvraGlobal::resetForTesting();
    }
    void open() {
        window_ = std::make_unique<HostPreviewWindowController>();
        window_->show();
        window_->startPreview(QStringLiteral("127.0.0.1"));
    }
    // The sequence number of the picture in the view, or 0 while there is none, so waiting for 1
    // or more means waiting for a picture.
    uint64_t shown() const {
        const auto& p = window_->videoView()->picture();
        return p ? p->sequence : 0;
    }

    test::ScopedHome home_;
    std::unique_ptr<HostPreviewWindowController> window_;
};

// Checks the bars over the top three quarters of `shot` and a snapshot band below; returns the
// mismatches.
std::vector<std::string> snapshotMismatches(const QImage& shot, int top = 0) {
    std::vector<std::string> wrong;
    // The rows above top, such as a toolbar, are left out. With a height of 760 and top 40, h is
    // 720: the bars are read at rows 43, 310 and 544 and the band at row 715.
    const int h = shot.height() - top;
    for (int bar = 0; bar < 8; ++bar) {
        // The middle of each bar: at a width of 1280, bar 0 is read at 80 and bar 7 at 1200, away
        // from the edges where scaling blends neighbours.
        const int x = shot.width() * bar / 8 + shot.width() / 16;
        // All three rows lie above three quarters of the height, where the band begins. The one 3
        // pixels down would miss its colour if the picture were letterboxed instead of stretched.
        for (const int y : {top + 3, top + h * 3 / 8, top + h * 7 / 10}) {
            const QColor got = shot.pixelColor(x, y);
            if (!test::coloursClose(got, test::colourBarAt(x, shot.width()), 30))
                wrong.push_back("bar " + std::to_string(bar) + " y " + std::to_string(y) + ": " +
                                got.name().toStdString());
        }
    }
    const QColor band = shot.pixelColor(shot.width() / 2, top + h * 15 / 16);
    bool anyBand = false;
    // Which snapshot is showing depends on the moment of the grab, so a match with one of the
    // three bands is enough.
    for (int v = 0; v < 3; ++v) anyBand |= test::coloursClose(band, test::snapshotBand(v), 30);
    if (!anyBand) wrong.push_back("band: " + band.name().toStdString());
    return wrong;
}

TEST_F(SnapshotWindowTest, ShowsTheSnapshotsStretchedKeepsRefreshingAndStopsWhenClosed) {
    open();
    // Holds its own reference, so the loader can still be asked whether it runs after the window
    // has closed.
    const std::shared_ptr<ImageLoader> loader = window_->session().loader();
    ASSERT_TRUE(loader);
    EXPECT_TRUE(loader->isRunning());
    EXPECT_TRUE(KelvraGlobal::getIsHostPreview());
    // Until the first snapshot the window says that it waits for the picture.
    EXPECT_TRUE(window_->loadingTipTextField()->isVisible());
    ASSERT_TRUE(pumpUntil([&] { return shown() >= 1; }, kTimeoutMs));
    EXPECT_FALSE(window_->loadingTipTextField()->isVisible());
    const std::vector<std::string> wrong =
        snapshotMismatches(window_->videoView()->grab().toImage());
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    // New pictures keep coming.
    EXPECT_TRUE(pumpUntil([&] { return shown() >= 4; }, kTimeoutMs));
    window_->closeWindow();
    EXPECT_FALSE(loader->isRunning());
    EXPECT_FALSE(KelvraGlobal::getIsHostPreview());
    // Version 1 never asks for the mirror.
    for (const QByteArray& c : receiver_->connections()) EXPECT_FALSE(c.contains("TVMirror"));
}

// Runs in a child process on a private display (see below).
TEST_F(SnapshotWindowTest, GrabOnDisplay) {
    const QString dir = qEnvironmentVariable("KELVRA_SNAPSHOT_GRAB_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of GrabsOnAPrivateXServer";
    open();
    ASSERT_TRUE(pumpUntil([&] { return shown() >= 2; }, kTimeoutMs));
    // Both grabs are saved because the parent works out the toolbar's height from the difference
    // between them.
    ASSERT_TRUE(window_->grab().save(dir + "/snapshot_window.png"));
    ASSERT_TRUE(window_->videoView()->grab().save(dir + "/snapshot_view.png"));
}

TEST(SnapshotWindowOnX, GrabsOnAPrivateXServerAtScaleOneAndTwo) {
    test::PrivateXvfb xvfb;
    if (!xvfb.start(1920, 1080)) GTEST_SKIP() << "no Xvfb: " << xvfb.errorString();
    for (const char* scale : {"1", "2"}) {
        QString dir;
        // The helper fills in dir, the folder where the child leaves its grabs. A fatal failure
        // inside it would return only from the helper, so the macro ends this test as well.
        ASSERT_NO_FATAL_FAILURE(test::runOnPrivateDisplay(xvfb.display(), scale,
                                                          "SnapshotWindowTest.GrabOnDisplay",
                                                          "KELVRA_SNAPSHOT_GRAB_DIR", dir));
        const QImage window(dir + "/snapshot_window.png");
        const QImage view(dir + "/snapshot_view.png");
        // An image is null when its file is absent or unreadable, so a child that skipped or
        // stopped before saving is caught here.
        ASSERT_FALSE(window.isNull() || view.isNull()) << "scale " << scale;
        if (const QString keep = qEnvironmentVariable("KELVRA_KEEP_GRABS"); !keep.isEmpty())
            window.save(keep + "/snapshot_window_x" + scale + ".png");
        // The picture fills the window below the toolbar.
        EXPECT_EQ(window.width(), view.width()) << "scale " << scale;
        // The difference in height is the toolbar, measured in the grabs' own pixels, so the same
        // sum works at both scales.
        const std::vector<std::string> wrong =
            snapshotMismatches(window, window.height() - view.height());
        EXPECT_TRUE(wrong.empty()) << "scale " << scale << ": " << wrong.front();
    }
}

}  // namespace
