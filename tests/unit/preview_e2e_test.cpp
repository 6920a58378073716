// End to end: the real kelvra executable on a private Xvfb, in a network namespace of its own
// ("en0", 10.20.30.40/16), and the fake receiver in another (10.20.1.20/16), joined by a veth pair.
// The application connects the receiver by its PIN; the test-only KELVRA_TEST_SESSION hook presses
// "View screen". The preview window asks for the mirror with "TVMirrorStart", the fake answers as
// the receiver box does (an RTSP session to the application's mirror receiver on TCP 51040, then
// the framed H.264 stream of eight colour bars on 51030), and the window shows the bars: the test
// grabs the private display where the application says the picture is. Closing the window as the
// user does sends "TVMirrorStop".
//
// Needs root (network namespaces), ip and Xvfb; skips with a message otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Platform/ScreenCapture.h"
#include "support/AppUnderTest.h"
#include "support/ColourBars.h"

namespace kelvra {
namespace {

class PreviewEndToEnd : public test::AppUnderTest {
protected:
    PreviewEndToEnd() : AppUnderTest({.netnsTag = "p"}) {}
};

TEST_F(PreviewEndToEnd, ViewScreenShowsTheReceiversColourBarsAndClosingStopsTheMirror) {
    // The receiver: castable (0x100) with host preview version 2 (0x200000), no master control.
    ASSERT_NO_FATAL_FAILURE(
        startFake(FAKE_RECEIVER_BINARY, {"--name", "E2E Room", "--features", "200100", "--password",
                                         "999723", "--mirror-to", "10.20.30.40"}));
    test::LineReader& fakeOut = fakeOut_;

    // The application's mirror receiver gets its private key from its settings.
    installMirrorReceiverKey();
    QProcessEnvironment env = appEnvironment();
    ASSERT_EQ(env.value("XDG_CONFIG_HOME"), appHome_.path() + "/config");
    env.insert("KELVRA_TEST_TYPE_ENTRY", "999723");
    env.insert("KELVRA_TEST_SESSION", "preview");
    startApp(KELVRA_TESTHOOKS_BINARY, env);
    test::LineReader& appOut = appOut_;
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected E2E Room|10.20.1.20", 20000))
        << appErrors();

    // "View screen": the mirror is asked for and streamed back.
    ASSERT_TRUE(fakeOut.waitForLine("mirror streaming", 15000))
        << test::joinedLines(fakeOut.lines());
    std::string why;
    const std::unique_ptr<ScreenCapture> capture = capturePreview(15000, &why);
    ASSERT_TRUE(capture) << why;

    // The bars on the display, where the application painted them.
    // The painted picture reaches the X server a moment after the paint: grab until the bars show
    // (at most until the window closes, 1 s after the paint).
    std::vector<QString> wrong;
    for (int attempt = 0; attempt < 40; ++attempt) {
        BgraImage shot;
        ASSERT_TRUE(capture->grab(shot));
        ASSERT_TRUE(shot.isValid());
        wrong.clear();
        for (int bar = 0; bar < 8; ++bar) {
            const int x = shot.width * bar / 8 + shot.width / 16;
            const uint8_t* p = shot.pixel(x, shot.height / 2);
            const QColor got(p[2], p[1], p[0]);
            if (!test::coloursClose(got, test::colourBarAt(x, shot.width), 30))
                wrong.push_back(QStringLiteral("bar %1: %2").arg(bar).arg(got.name()));
        }
        if (wrong.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(wrong.empty()) << QStringList(wrong.begin(), wrong.end()).join(", ").toStdString();

    // Closed as the user closes it: the receiver is told to stop mirroring.
    ASSERT_TRUE(appOut.waitForLine("kelvra-test preview closed", 10000));
    const QByteArray stopHex = QByteArray("TVMirrorStop\r\n0\r\n").toHex();
    EXPECT_TRUE(fakeOut.waitFor([&](const QByteArray& l) { return l.contains(stopHex); }, 10000));
}

}  // namespace
}  // namespace kelvra
