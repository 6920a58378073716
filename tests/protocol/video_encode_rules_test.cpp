// The size, rate, key-frame and receiver-settings rules the video senders share.
#include "Mirror/VideoEncodeRules.h"

#include <gtest/gtest.h>

using namespace kelvra::video;

// A screen with more pixels than 1920x1080 (2,073,600) is scaled into that box with its shape
// kept, and a smaller one is only rounded. 3440x1440 is scaled by 1920/3440 to 1920 by about
// 803.7: the even rounding gives 804, while the multiple of 8 goes up to 808 although 800 is
// nearer. 1440x900 is not scaled, but 900 is no multiple of 8 and becomes 904.
TEST(VideoEncodeRules, EncodeSizeForScreen) {
    struct Case {
        int w, h;
        EncodeSize multipleOf8, even;
    } cases[] = {
        {1920, 1080, {1920, 1080}, {1920, 1080}},
        {1920, 1081, {1920, 1080}, {1918, 1080}},  // 2,075,520 pixels: scaled
        {1200, 1920, {1080, 1728}, {1080, 1728}},  // portrait: the box is turned
        {1081, 1920, {1080, 1920}, {1080, 1918}},
        {2880, 1800, {1728, 1080}, {1728, 1080}},
        {2560, 1600, {1728, 1080}, {1728, 1080}},  // the extended screen
        {1440, 900, {1440, 904}, {1440, 900}},
        {1366, 768, {1368, 768}, {1366, 768}},
        {3440, 1440, {1920, 808}, {1920, 804}},
        {5120, 2880, {1920, 1080}, {1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // Both roundings are checked on the same screen because the coarse one can hide the
        // scaling: 1920x1081 comes back as 1920 wide in multiples of 8, and only the even result
        // of 1918 shows that the width shrank.
        EXPECT_EQ(encodeSizeForScreen(c.w, c.h, SizeRounding::MultipleOf8), c.multipleOf8);
        EXPECT_EQ(encodeSizeForScreen(c.w, c.h, SizeRounding::Even), c.even);
    }
}

// The smaller of the two ratios decides, and a screen is not enlarged. For 2880x1800 in 1280x720
// the ratios are 0.444 and 0.4, so 0.4 gives 1152x720. An odd result goes up to the next even
// number: 1920x1080 in 720x1280 is scaled by 0.375 to 720x405 and becomes 720x406, and in 16x16
// the height of 9 becomes 10.
TEST(VideoEncodeRules, FitToReceiverBox) {
    struct Case {
        int w, h, boxW, boxH;
        EncodeSize expected;
    } cases[] = {
        {2880, 1800, 1280, 720, {1152, 720}},
        {2880, 1800, 1920, 1080, {1728, 1080}},
        {2880, 1800, 3840, 2160, {2880, 1800}},  // a larger box keeps the full screen
        {1440, 900, 1440, 900, {1440, 900}},     // even rounding only
        {1440, 900, 1920, 1080, {1440, 900}},
        {1200, 1920, 1280, 720, {720, 1152}},  // portrait screen: the box is turned
        {1920, 1080, 720, 1280, {720, 406}},   // a portrait box is used as given for a wide screen
        {1920, 1080, 16, 16, {16, 10}},
        {1921, 1081, 1920, 1080, {1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.boxW << "x" << c.boxH);
        EXPECT_EQ(fitToReceiverBox(c.w, c.h, c.boxW, c.boxH), c.expected);
    }
}

// The argument is the requested bit rate. A positive request replaces the first number of the
// result; zero or a negative one selects the built-in default.
TEST(VideoEncodeRules, BitRates) {
    EXPECT_EQ(captureSessionRate(0), (EncoderRate{6710886, 1048576, 1}));
    EXPECT_EQ(captureSessionRate(-5), (EncoderRate{6710886, 1048576, 1}));
    // There is no lower limit: a request of 1 is passed on as it is.
    EXPECT_EQ(captureSessionRate(1), (EncoderRate{1, 1048576, 1}));
    EXPECT_EQ(captureSessionRate(4000000), (EncoderRate{4000000, 1048576, 1}));
    // The display-stream sender picks its row by the encode height: 1080 and 1081 differ.
    EXPECT_EQ(displayStreamRate(0, 1080), (EncoderRate{3355443, 1048576, 1}));
    // One line above 1080 doubles both the default rate and the second number.
    EXPECT_EQ(displayStreamRate(0, 1081), (EncoderRate{6710886, 2097152, 1}));
    // A request replaces the rate only. The second number still follows the encode height: 1048576
    // at 720, 2097152 at 1728.
    EXPECT_EQ(displayStreamRate(2000000, 720), (EncoderRate{2000000, 1048576, 1}));
    EXPECT_EQ(displayStreamRate(2000000, 1728), (EncoderRate{2000000, 2097152, 1}));
}

// A key frame is due for the first frame, on request, or once the interval has passed since the
// last key-frame time. The limit itself counts as passed: with 10000 and an interval of 2000,
// 11999 is too early and 12000 is due. An interval of 0 or less switches the timed rule off.
TEST(VideoEncodeRules, KeyFrameRule) {
    struct Case {
        const char* name;
        bool firstFrame;
        int64_t idrReq, idrInterval;
        uint64_t idrTime, now;
        bool due;
    } cases[] = {
        {"first frame", true, 0, 0, 0, 100, true},
        {"nothing asked", false, 0, 0, 0, 100000, false},
        {"receiver asks for key frames", false, 1, 0, 5000, 5001, true},
        {"interval not yet passed", false, 0, 2000, 10000, 11999, false},
        {"interval just passed", false, 0, 2000, 10000, 12000, true},
        {"negative interval is none", false, 0, -1, 0, 100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyFrameDue(c.firstFrame, c.idrReq, c.idrInterval, c.idrTime, c.now), c.due);
    }
}

// Sizes are held to 16 to 4096 and the frame rate to 1 to 60. Text that is no number ends at the
// lower limit, the same as "0".
TEST(VideoEncodeRules, ReceiverSettingsAreClampedWhenRead) {
    // The values go in as text under all three keys, so the rows differ in the values alone.
    auto settings = [](const char* w, const char* h, const char* fps) {
        QVariantMap m;
        m["encoder_width"] = QString(w);
        m["encoder_height"] = QString(h);
        m["encoder_fps"] = QString(fps);
        return readReceiverEncoderSettings(m);
    };
    struct Case {
        const char *w, *h, *fps;
        int width, height, expectedFps;
    } cases[] = {
        {"1920", "1080", "20", 1920, 1080, 20},
        {"-1920", "-5", "-3", 16, 16, 1},
        {"0", "0", "0", 16, 16, 1},
        {"99999999999", "5000", "1000", 4096, 4096, 60},
        {"16", "4096", "60", 16, 4096, 60},
        {"15", "4097", "61", 16, 4096, 60},
        {"wide", "", "x", 16, 16, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " " << c.h << " " << c.fps);
        const ReceiverEncoderSettings s = settings(c.w, c.h, c.fps);
        // This holds for unreadable text too: hasSize depends on the keys being there, not on
        // their values.
        EXPECT_TRUE(s.hasSize);
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
        EXPECT_EQ(s.fps, c.expectedFps);
    }
}

// Tells a missing key from a bad value. The key-frame settings are optional and stay without a
// value when their key is missing, the bit rate falls back to 0, and the size counts only as a
// complete group.
TEST(VideoEncodeRules, ReceiverSettingsKeysAndDefaults) {
    QVariantMap m;
    m["encoder_req_idr"] = "1";
    m["encoder_i_interval"] = "2000";
    ReceiverEncoderSettings s = readReceiverEncoderSettings(m);
    EXPECT_EQ(s.idrReq, 1);  // applies without the size keys
    EXPECT_EQ(s.idrInterval, 2000);
    EXPECT_FALSE(s.hasSize);

    // Starts from an empty map, so that the key-frame values of the first read must be gone from
    // the second result.
    m.clear();
    m["encoder_width"] = "1280";
    m["encoder_height"] = "720";
    s = readReceiverEncoderSettings(m);  // no "encoder_fps"
    EXPECT_FALSE(s.hasSize);
    EXPECT_FALSE(s.idrReq.has_value());
    EXPECT_FALSE(s.idrInterval.has_value());

    // The third key completes the group; width and height alone were not enough.
    m["encoder_fps"] = "30";
    s = readReceiverEncoderSettings(m);
    EXPECT_TRUE(s.hasSize);
    EXPECT_EQ(s.bitrate, 0);  // absent
    m["encoder_bitrate"] = "4000000";
    EXPECT_EQ(readReceiverEncoderSettings(m).bitrate, 4000000);
    // Beyond the 32-bit range the bit rate stops at the largest int instead of wrapping or falling
    // back to 0.
    m["encoder_bitrate"] = "99999999999";
    EXPECT_EQ(readReceiverEncoderSettings(m).bitrate, INT32_MAX);
}

// The drop rule, at the source and again when the encode starts: the pause first, then a write
// still queued, then a backlog.
TEST(VideoEncodeRules, DropReason) {
    using Reason = VideoDropLog::Reason;
    // The rows are all eight combinations of the three flags, so a change in the order of
    // precedence fails at least one of them.
    struct Case {
        bool paused, writeQueued, backlogged;
        std::optional<Reason> reason;
    } cases[] = {
        {false, false, false, std::nullopt},
        {false, false, true, Reason::Backlogged},
        {false, true, false, Reason::WriteQueued},
        {false, true, true, Reason::WriteQueued},
        {true, false, false, Reason::Paused},
        {true, true, false, Reason::Paused},
        {true, false, true, Reason::Paused},
        {true, true, true, Reason::Paused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "paused " << c.paused << ", write queued "
                                        << c.writeQueued << ", backlogged " << c.backlogged);
        DropLook look;
        look.paused = c.paused;
        look.writeQueued = c.writeQueued;
        look.backlogged = c.backlogged;
        EXPECT_EQ(dropReason(look), c.reason);
    }
}
