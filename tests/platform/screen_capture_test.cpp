// Screen capture against a private Xvfb: the pixels and size of what is on the screen, damage
// telling when something changed, regions, the primary monitor, and the cursor.
#include "Platform/ScreenCapture.h"
#include "support/PrivateXvfb.h"
#include "support/XcbPainter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kelvra;
using kelvra::test::PrivateXvfb;
using kelvra::test::XcbPainter;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Packs a pixel as 0xRRGGBB from its blue, green, red byte order and leaves out the fourth byte.
// Bytes 0, 0, 255 give 0xff0000.
uint32_t rgbAt(const BgraImage& image, int x, int y) {
    const uint8_t* p = image.pixel(x, y);
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// Damage arrives as an event: ask for a short while.
bool changedWithin(ScreenCapture& capture, int ms = 2000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (capture.hasChanged()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Takes the full time whenever it succeeds, so a longer wait makes the check stricter but the test
// slower.
bool staysUnchanged(ScreenCapture& capture, int ms = 150) { return !changedWithin(capture, ms); }

// One X server serves the whole suite, while each test has its own painter and capture. What a
// test leaves on the server is therefore seen by the next one, which is why SetUp paints the whole
// root and parks the pointer again.
class ScreenCaptureTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new PrivateXvfb;
        ASSERT_TRUE(xvfb_->start(kWidth, kHeight, 24)) << xvfb_->errorString();
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        // Stops the test here if the suite's server did not start, before its display is used.
        ASSERT_TRUE(xvfb_ && xvfb_->isRunning());
        ASSERT_TRUE(painter_.open(xvfb_->display()));
        // Four quadrants: red, green / blue, grey; the pointer parked in a corner.
        painter_.fillRect(painter_.root(), 0, 0, kWidth / 2, kHeight / 2, 0xff0000);
        painter_.fillRect(painter_.root(), kWidth / 2, 0, kWidth / 2, kHeight / 2, 0x00ff00);
        painter_.fillRect(painter_.root(), 0, kHeight / 2, kWidth / 2, kHeight / 2, 0x0000ff);
        painter_.fillRect(painter_.root(), kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2,
                          0x808080);
        painter_.warpPointer(kWidth - 1, kHeight - 1);
        // The painter and the capture are separate connections, and X promises no order between
        // those. Without this the first grab could come before the quadrants are painted, or the
        // painting could count as a later change.
        painter_.sync();
        ASSERT_TRUE(capture_.open(xvfb_->display())) << capture_.errorString();
        // Tests compare exact pixels, so the cursor stays out of the picture unless a test turns
        // it on.
        capture_.setShowsCursor(false);
    }

    static PrivateXvfb* xvfb_;
    XcbPainter painter_;
    ScreenCapture capture_;
};

PrivateXvfb* ScreenCaptureTest::xvfb_ = nullptr;

}  // namespace

TEST_F(ScreenCaptureTest, GrabsThePixelsOnTheScreen) {
    EXPECT_EQ(capture_.rootRect(), (ScreenRect{0, 0, kWidth, kHeight}));
    EXPECT_EQ(capture_.region(),
              (ScreenRect{0, 0, kWidth, kHeight}));  // no primary monitor: the root
    BgraImage image;
    ASSERT_TRUE(capture_.grab(image));
    EXPECT_TRUE(capture_.usesSharedMemory());
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    EXPECT_GE(image.stride, kWidth * 4);
    // The probes sit on both sides of the quadrant borders: (319, 239) is the last red pixel and
    // (320, 240) the first grey one, so a shift by a single pixel shows.
    struct Probe {
        int x, y;
        uint32_t rgb;
    } probes[] = {{0, 0, 0xff0000},
                  {kWidth / 2 - 1, kHeight / 2 - 1, 0xff0000},
                  {kWidth / 2, 0, 0x00ff00},
                  {kWidth - 1, 0, 0x00ff00},
                  {0, kHeight / 2, 0x0000ff},
                  {0, kHeight - 1, 0x0000ff},
                  {kWidth / 2, kHeight / 2, 0x808080},
                  {kWidth - 1, kHeight - 1, 0x808080}};
    for (const Probe& p : probes) EXPECT_EQ(rgbAt(image, p.x, p.y), p.rgb) << p.x << "," << p.y;
}

TEST_F(ScreenCaptureTest, DamageTellsWhenSomethingWasDrawn) {
    EXPECT_TRUE(capture_.hasChanged());  // nothing grabbed yet
    BgraImage image;
    ASSERT_TRUE(capture_.grab(image));
    EXPECT_TRUE(staysUnchanged(capture_));

    painter_.fillRect(painter_.root(), 10, 10, 20, 20, 0xffff00);
    painter_.sync();
    EXPECT_TRUE(changedWithin(capture_));
    EXPECT_TRUE(capture_.hasChanged());  // stays changed until the next grab
    painter_.fillRect(painter_.root(), 300, 200, 8, 6, 0xff00ff);  // drawn after the query
    painter_.sync();
    // This grab has to take in both drawings, the one that hasChanged already told of and the one
    // made after it.
    ASSERT_TRUE(capture_.grab(image));
    EXPECT_EQ(rgbAt(image, 15, 15), 0xffff00u);
    // The changed parts: both drawings, and not much more.
    const auto covered = [&](int x, int y) {
        for (const ScreenRect& r : capture_.changedParts())
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
        return false;
    };
    int area = 0;
    for (const ScreenRect& r : capture_.changedParts()) area += r.width * r.height;
    // First and last pixel of each drawing: 10 + 20 - 1 = 29, 300 + 8 - 1 = 307 and 200 + 6 - 1 =
    // 205.
    EXPECT_TRUE(covered(10, 10) && covered(29, 29) && covered(300, 200) && covered(307, 205));
    // The limit is 2 * (400 + 48) = 896 pixels. One box around both drawings would be 298 x 196 =
    // 58408, so this fails if separate changes are merged into their bounding box.
    EXPECT_LE(area, 2 * (20 * 20 + 8 * 6));
    EXPECT_TRUE(staysUnchanged(capture_));

    // Drawing that happens inside an application's window counts too.
    painter_.createWindow(100, 100, 50, 40, 0x00ffff);
    painter_.sync();
    EXPECT_TRUE(changedWithin(capture_));
    ASSERT_TRUE(capture_.grab(image));
    EXPECT_EQ(rgbAt(image, 120, 120), 0x00ffffu);
    EXPECT_TRUE(staysUnchanged(capture_));
}

TEST_F(ScreenCaptureTest, RegionCapturesItsPartAndIgnoresDamageOutside) {
    // The region starts at (310, 220) and lies across all four quadrants, whose meeting point
    // (320, 240) becomes (10, 20) in the picture. The probes below are counted from there.
    capture_.setRegion({kWidth / 2 - 10, kHeight / 2 - 20, 100, 60});
    EXPECT_EQ(capture_.region(), (ScreenRect{kWidth / 2 - 10, kHeight / 2 - 20, 100, 60}));
    BgraImage image;
    ASSERT_TRUE(capture_.grab(image));
    EXPECT_EQ(capture_.changedParts(), (std::vector<ScreenRect>{{0, 0, 100, 60}}));  // all new
    ASSERT_EQ(image.width, 100);
    ASSERT_EQ(image.height, 60);
    EXPECT_EQ(rgbAt(image, 0, 0), 0xff0000u);
    EXPECT_EQ(rgbAt(image, 10, 0), 0x00ff00u);
    EXPECT_EQ(rgbAt(image, 9, 20), 0x0000ffu);
    EXPECT_EQ(rgbAt(image, 99, 59), 0x808080u);

    painter_.fillRect(painter_.root(), 0, 0, 50, 50, 0xffffff);  // outside the region
    painter_.sync();
    EXPECT_TRUE(staysUnchanged(capture_, 300));
    // The square starts at (400, 270) and the region ends at (410, 280), so they share 10 x 10
    // pixels. Less the region's origin (310, 220), that part is at (90, 50) in the picture.
    painter_.fillRect(painter_.root(), kWidth / 2 + 80, kHeight / 2 + 30, 40, 40,
                      0xffffff);  // overlaps a corner
    painter_.sync();
    EXPECT_TRUE(changedWithin(capture_));
    ASSERT_TRUE(capture_.grab(image));  // the changed part in the picture's coordinates
    EXPECT_EQ(capture_.changedParts(), (std::vector<ScreenRect>{{90, 50, 10, 10}}));

    // A region reaching past the root is clipped; an empty one goes back to the primary monitor.
    capture_.setRegion({kWidth - 50, kHeight - 50, 200, 200});
    // Of the 200 x 200 asked for from (590, 430), only 50 x 50 lies on the 640 x 480 root.
    EXPECT_EQ(capture_.region(), (ScreenRect{kWidth - 50, kHeight - 50, 50, 50}));
    ASSERT_TRUE(capture_.grab(image));
    EXPECT_EQ(image.width, 50);
    capture_.setRegion({});
    EXPECT_EQ(capture_.region(), (ScreenRect{0, 0, kWidth, kHeight}));
}

TEST_F(ScreenCaptureTest, PrimaryMonitorIsTheDefaultRegion) {
    // The server outlives this test, so a monitor left behind would change the default region of
    // later tests. A destructor does the clean-up because a failed ASSERT returns from the test
    // early.
    struct Cleanup {
        XcbPainter& painter;
        ~Cleanup() {
            painter.deleteMonitor("KELVRA-TEST-1");
            painter.deleteMonitor("KELVRA-TEST-2");
            painter.sync();
        }
    } cleanup{painter_};
    ASSERT_TRUE(painter_.setMonitor("KELVRA-TEST-1", 0, 0, kWidth / 2, kHeight, false));
    // The primary monitor is the one made second and placed on the right, so taking the first
    // monitor or the one at the origin would fail the checks below.
    ASSERT_TRUE(painter_.setMonitor("KELVRA-TEST-2", kWidth / 2, 0, kWidth / 2, kHeight, true));
    EXPECT_EQ(capture_.primaryMonitorRect(), (ScreenRect{kWidth / 2, 0, kWidth / 2, kHeight}));
    // capture_ was opened before the monitors existed; a capture opened now must start with the
    // primary one as its region.
    ScreenCapture other;
    ASSERT_TRUE(other.open(xvfb_->display()));
    other.setShowsCursor(false);
    EXPECT_EQ(other.region(), (ScreenRect{kWidth / 2, 0, kWidth / 2, kHeight}));
    BgraImage image;
    ASSERT_TRUE(other.grab(image));
    EXPECT_EQ(image.width, kWidth / 2);
    // The picture's origin is now (320, 0) on the root, which is in the green quadrant.
    EXPECT_EQ(rgbAt(image, 0, 0), 0x00ff00u);
    // No primary monitor any more: the whole root.
    painter_.deleteMonitor("KELVRA-TEST-2");
    painter_.sync();
    // The same open capture gave the monitor's rectangle above, so the answer has to follow the
    // monitors as they change.
    EXPECT_EQ(capture_.primaryMonitorRect(), capture_.rootRect());
}

TEST_F(ScreenCaptureTest, CursorIsDrawnAndItsMovesCountAsChanges) {
    BgraImage image;
    ASSERT_TRUE(capture_.grab(image));
    painter_.warpPointer(kWidth / 4, kHeight / 4);  // over the red quadrant
    painter_.sync();
    EXPECT_TRUE(staysUnchanged(capture_));  // not shown: a move is no change

    capture_.setShowsCursor(true);
    // Turning the cursor on is itself a change, told at once without waiting for an event.
    EXPECT_TRUE(capture_.hasChanged());
    CursorImage cursor;
    ASSERT_TRUE(capture_.cursorImage(cursor));
    ASSERT_GT(cursor.width, 0);
    ASSERT_GT(cursor.height, 0);
    // The cursor's box has to hold the pointer position (160, 120). Its corner may lie to the left
    // and above, because the hot spot need not be the top left pixel.
    EXPECT_LE(cursor.x, kWidth / 4);
    EXPECT_LE(cursor.y, kHeight / 4);
    EXPECT_GT(cursor.x + cursor.width, kWidth / 4);
    EXPECT_GT(cursor.y + cursor.height, kHeight / 4);

    ASSERT_TRUE(capture_.grab(image));
    // The quadrant is plain red, so a pixel of another colour inside the box can only come from
    // the cursor. The count needs to be just above 0, since the shape depends on the server and
    // may be mostly transparent.
    int differing = 0;
    for (int y = cursor.y; y < cursor.y + cursor.height; ++y)
        for (int x = cursor.x; x < cursor.x + cursor.width; ++x)
            if (x >= 0 && y >= 0 && rgbAt(image, x, y) != 0xff0000u) ++differing;
    EXPECT_GT(differing, 0);  // the cursor is in the picture
    EXPECT_EQ(rgbAt(image, kWidth / 4 + 100, kHeight / 4 + 100), 0xff0000u);
    EXPECT_TRUE(staysUnchanged(capture_));

    painter_.warpPointer(kWidth / 4 + 30, kHeight / 4);
    painter_.sync();
    EXPECT_TRUE(changedWithin(capture_));
    ASSERT_TRUE(capture_.grab(image));

    // Moves far from a region do not count.
    capture_.setRegion({kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2});
    // Takes the picture of the new region first, so that a change told later comes from the
    // pointer moves below.
    ASSERT_TRUE(capture_.grab(image));
    painter_.warpPointer(20, 20);
    painter_.sync();
    EXPECT_TRUE(staysUnchanged(capture_));
    // Back inside the region, which covers (320, 240) up to the bottom right corner.
    painter_.warpPointer(kWidth - 20, kHeight - 20);
    painter_.sync();
    EXPECT_TRUE(changedWithin(capture_));
}

// Needs no X server: drawCursor works on a plain buffer. For each placement the loops work out
// which cursor pixel, if there is one, covers a picture pixel, and compare the result with a table
// of blended colours.
TEST(ScreenCapture, DrawCursorBlendsAndClips) {
    // A 3x2 cursor: opaque white, half-transparent black (premultiplied), fully transparent.
    CursorImage cursor;
    cursor.width = 3;
    cursor.height = 2;
    // Two rows of three ARGB pixels. The last has alpha 0 but white colour bits, and must still
    // leave the picture as it was.
    cursor.pixels = {0xffffffff, 0x80000000, 0x00000000, 0xff0000ff, 0x80800000, 0x00ffffff};
    struct Case {
        const char* name;
        int x, y;  // cursor placement relative to a 4x3 picture
    } cases[] = {{"inside", 1, 1},
                 {"off the top left", -1, -1},
                 {"hot spot left of the origin", -2, 0},  // the row must not start before it
                 {"off the bottom right", 2, 2},
                 {"far away", 50, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels(4 * 3 * 4, 200);  // every channel 200
        // The picture's own origin is (10, 20) on the screen and is passed to drawCursor, so the
        // cursor lands at c.x, c.y only if that origin is subtracted.
        cursor.x = c.x + 10;
        cursor.y = c.y + 20;
        ScreenCapture::drawCursor(pixels.data(), 4, 3, 16, cursor, 10, 20);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                const int cx = x - c.x, cy = y - c.y;
                uint32_t expected = 0xc8c8c8;  // untouched
                if (cx >= 0 && cy >= 0 && cx < 3 && cy < 2) {
                    const int i = cy * 3 + cx;
                    // Half-transparent black leaves 200 * (255 - 128) / 255, about 100 or 0x64, in
                    // each channel. The half-transparent red pixel adds its premultiplied 0x80 to
                    // that: 128 + 100 = 228, or 0xe4.
                    const uint32_t table[] = {0xffffff, 0x646464, 0xc8c8c8,
                                              0x0000ff, 0xe46464, 0xc8c8c8};
                    expected = table[i];
                }
                const uint8_t* p = &pixels[(y * 4 + x) * 4];
                EXPECT_EQ((uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0], expected)
                    << x << "," << y;
            }
        }
    }
}

TEST(ScreenCapture, WorksWithoutSharedMemory) {
    PrivateXvfb xvfb;
    // A server of its own, started with the shared memory extension turned off, because the
    // suite's server has it. The grab must then get the same kind of picture another way.
    ASSERT_TRUE(xvfb.start(320, 200, 24, {"-extension", "MIT-SHM"})) << xvfb.errorString();
    XcbPainter painter;
    ASSERT_TRUE(painter.open(xvfb.display()));
    painter.fillRect(painter.root(), 0, 0, 320, 200, 0x123456);
    // Touches the bottom right corner, so the probe at (319, 199) checks the very last pixel of
    // the picture.
    painter.fillRect(painter.root(), 300, 190, 20, 10, 0xabcdef);
    painter.sync();
    ScreenCapture capture;
    ASSERT_TRUE(capture.open(xvfb.display()));
    capture.setShowsCursor(false);
    BgraImage image;
    ASSERT_TRUE(capture.grab(image));
    EXPECT_FALSE(capture.usesSharedMemory());
    ASSERT_EQ(image.width, 320);
    ASSERT_EQ(image.height, 200);
    EXPECT_EQ(rgbAt(image, 0, 0), 0x123456u);
    EXPECT_EQ(rgbAt(image, 319, 199), 0xabcdefu);
}

TEST(ScreenCapture, OpenFailsWithoutADisplay) {
    ScreenCapture capture;
    EXPECT_FALSE(capture.open(":65000"));
    EXPECT_FALSE(capture.isOpen());
    EXPECT_FALSE(capture.errorString().empty());
    BgraImage image;
    EXPECT_FALSE(capture.grab(image));
    // A capture that is not open tells of no change, unlike an open one before its first grab,
    // which answers true.
    EXPECT_FALSE(capture.hasChanged());
}
