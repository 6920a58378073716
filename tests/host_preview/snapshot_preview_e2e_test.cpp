// End to end, host preview version 1: the real kelvra executable on a private Xvfb in a network
// namespace of its own ("en0", 10.20.30.40/16), the fake receiver in another (10.20.1.20/16)
// without host preview version 2, answering every "getScreenCap" on its UDP 48689 with the next of
// three JPEG snapshots (the colour bars over a band of one of three colours) cut into chunks. The
// application connects by PIN and presses "View screen" (KELVRA_TEST_SESSION); the preview window
// polls the snapshots and shows them: the test grabs the display where the application says the
// picture is, sees the bars and the band change as new snapshots arrive, and counts the pictures
// the window paints. The rate is printed as a figure, not checked.
//
// Needs root (network namespaces), ip and Xvfb; skips with a message otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "HostPreview/ScreenCapChunks.h"
#include "Platform/ScreenCapture.h"
#include "support/AppUnderTest.h"
#include "support/ColourBars.h"

namespace kelvra {
namespace {

constexpr int kPictures = 12;

class SnapshotPreviewEndToEnd : public test::AppUnderTest {
protected:
    SnapshotPreviewEndToEnd() : AppUnderTest({.netnsTag = "v"}) {}
};

// The band's variant in a grab, -1 when the grab does not show a snapshot.
int shownVariant(const BgraImage& shot) {
    for (int bar = 0; bar < 8; ++bar) {
        const int x = shot.width * bar / 8 + shot.width / 16;
        const uint8_t* p = shot.pixel(x, shot.height * 3 / 8);
        if (!test::coloursClose(QColor(p[2], p[1], p[0]), test::colourBarAt(x, shot.width), 30))
            return -1;
    }
    const uint8_t* b = shot.pixel(shot.width / 2, shot.height * 15 / 16);
    for (int v = 0; v < 3; ++v)
        if (test::coloursClose(QColor(b[2], b[1], b[0]), test::snapshotBand(v), 30)) return v;
    return -1;
}

TEST_F(SnapshotPreviewEndToEnd, ViewScreenShowsTheReceiversSnapshotsAndKeepsRefreshing) {
    // The receiver: castable (0x100), no host preview version 2, no master control.
    ASSERT_NO_FATAL_FAILURE(startFake(
        FAKE_RECEIVER_BINARY,
        {"--name", "V1 Room", "--features", "100", "--password", "999723", "--screen-caps", "3"}));
    startApp(KELVRA_TESTHOOKS_BINARY,
             {{"KELVRA_TEST_TYPE_ENTRY", "999723"},
              {"KELVRA_TEST_SESSION", "preview"},
              {"KELVRA_TEST_PREVIEW_PICTURES", QString::number(kPictures)}});
    test::LineReader& appOut = appOut_;
    test::LineReader& fakeOut = fakeOut_;
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected V1 Room|10.20.1.20", 20000))
        << appErrors();

    // "View screen": the requests reach the receiver and its snapshots are painted.
    const QByteArray requestHex = "udp " + ScreenCapRequest::build().toHex();
    ASSERT_TRUE(fakeOut.waitForLine(requestHex, 15000));
    const ScreenRect area = waitForPreviewPainted(15000);
    ASSERT_FALSE(area.isEmpty()) << appErrors();

    // On the display: the snapshot, stretched over the picture area, and then another one (the
    // band changes colour with every snapshot). Grabbed until two different snapshots were seen,
    // at most while the window stays open.
    ScreenCapture capture;
    ASSERT_TRUE(capture.open(xvfb_.display())) << capture.errorString();
    capture.setShowsCursor(false);
    capture.setRegion(area);
    std::set<int> seen;
    for (int attempt = 0; attempt < 400 && seen.size() < 2; ++attempt) {
        BgraImage shot;
        ASSERT_TRUE(capture.grab(shot));
        if (const int v = shownVariant(shot); v >= 0) seen.insert(v);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(seen.size(), 2u) << "the display did not show two different snapshots";

    // The window keeps painting new pictures until it closes after kPictures of them.
    std::vector<std::pair<uint64_t, int64_t>> pictures;  // sequence, monotonic ms
    ASSERT_TRUE(appOut.waitForLine("kelvra-test preview closed", 30000)) << appErrors();
    for (const QByteArray& l : appOut.lines()) {
        if (!l.startsWith("kelvra-test preview picture ")) continue;
        const QList<QByteArray> w = l.mid(28).split(' ');
        if (w.size() == 2) pictures.emplace_back(w[0].toULongLong(), w[1].toLongLong());
    }
    ASSERT_EQ(int(pictures.size()), kPictures);
    for (size_t i = 1; i < pictures.size(); ++i)
        EXPECT_GT(pictures[i].first, pictures[i - 1].first);
    const double seconds = double(pictures.back().second - pictures.front().second) / 1000.0;
    std::printf("version 1 preview: %d pictures painted in %.2f s, %.2f pictures a second\n",
                kPictures - 1, seconds, seconds > 0 ? (kPictures - 1) / seconds : 0.0);
}

}  // namespace
}  // namespace kelvra
