// End to end: the real kelvra executable on a private Xvfb, in a network namespace of its own
// ("en0", 10.20.30.40/16), and the fake receiver in another (10.20.1.20/16), joined by a veth pair.
// The application connects the receiver by its PIN; the test-only KELVRA_TEST_SESSION hook presses
// "View screen". The preview window asks for the mirror with "TVMirrorStart", the fake answers as
// the receiver box does (an RTSP session to the application's mirror receiver on TCP 51040, then
// the framed H.264 stream of eight colour bars on 51030), and the window shows the bars: the test
// grabs the private display where the application says the picture is. Closing the window as the
// user does sends "TVMirrorStop". With annotation on (the hook presses Pen), a stroke made with the
// display's pointer reaches the fake as pen style and paint commands, and no touches.
//
// Needs root (network namespaces), ip and Xvfb; skips with a message otherwise.
#include <gtest/gtest.h>

#include <QDeadlineTimer>

#include <vector>

#include "Platform/XTestInjector.h"
#include "Platform/ScreenCapture.h"
#include "support/AppUnderTest.h"
#include "support/ColourBars.h"

namespace kelvra {
namespace {

class PreviewEndToEnd : public test::AppUnderTest {
protected:
    PreviewEndToEnd() : AppUnderTest({.netnsTag = "p"}) {}

    // The fake receiver (castable, 0x100, with host preview version 2, 0x200000, no master
    // control) and the application with KELVRA_TEST_SESSION=`session`, connected to it by its PIN.
    void startReceiverAndApp(const char* session) {
        ASSERT_NO_FATAL_FAILURE(startFake(
            FAKE_RECEIVER_BINARY, {"--name", "E2E Room", "--features", "200100", "--password",
                                   "999723", "--mirror-to", "10.20.30.40"}));
        // The application's mirror receiver gets its private key from its settings.
        installMirrorReceiverKey();
        QProcessEnvironment env = appEnvironment();
        ASSERT_EQ(env.value("XDG_CONFIG_HOME"), appHome_.path() + "/config");
        env.insert("KELVRA_TEST_TYPE_ENTRY", "999723");
        env.insert("KELVRA_TEST_SESSION", session);
        startApp(KELVRA_TESTHOOKS_BINARY, env);
        ASSERT_TRUE(appOut_.waitForLine("kelvra-test connected E2E Room|10.20.1.20", 20000))
            << appErrors();
    }

    // "View screen": the mirror is asked for and streamed back, and the preview window paints it
    // over `area` (screen pixels).
    void waitForPicture(ScreenRect& area) {
        ASSERT_TRUE(fakeOut_.waitForLine("mirror streaming", 15000))
            << test::joinedLines(fakeOut_.lines());
        area = waitForPreviewPainted(15000);
        ASSERT_FALSE(area.isEmpty()) << appErrors();
    }

    // What the fake received on its connection `n` so far.
    QByteArray receivedOn(const QByteArray& n) const {
        QByteArray all;
        for (const QByteArray& l : fakeOut_.lines())
            if (l.startsWith("tcp " + n + " "))
                all += QByteArray::fromHex(l.mid(l.lastIndexOf(' ') + 1));
        return all;
    }
};

TEST_F(PreviewEndToEnd, ViewScreenShowsTheReceiversColourBarsAndClosingStopsTheMirror) {
    ASSERT_NO_FATAL_FAILURE(startReceiverAndApp("preview"));
    test::LineReader& fakeOut = fakeOut_;
    test::LineReader& appOut = appOut_;
    ScreenRect area;
    ASSERT_NO_FATAL_FAILURE(waitForPicture(area));

    // The bars on the display, where the application painted them.
    // The painted picture reaches the X server a moment after the paint: grab until the bars show,
    // at most until the application says the window closed (1 s after the paint).
    ScreenCapture capture;
    ASSERT_TRUE(capture.open(xvfb_.display())) << capture.errorString();
    capture.setShowsCursor(false);
    capture.setRegion(area);
    std::vector<QString> wrong;
    bool closed = false;
    for (QDeadlineTimer deadline(20000); !deadline.hasExpired();) {
        BgraImage shot;
        ASSERT_TRUE(capture.grab(shot));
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
        closed = appOut.waitForLine("kelvra-test preview closed", 20);
        if (closed) break;
    }
    EXPECT_TRUE(wrong.empty()) << QStringList(wrong.begin(), wrong.end()).join(", ").toStdString();

    // Closed as the user closes it: the receiver is told to stop mirroring.
    ASSERT_TRUE(closed || appOut.waitForLine("kelvra-test preview closed", 10000));
    const QByteArray stopHex = QByteArray("TVMirrorStop\r\n0\r\n").toHex();
    EXPECT_TRUE(fakeOut.waitFor([&](const QByteArray& l) { return l.contains(stopHex); }, 10000));
}

TEST_F(PreviewEndToEnd, AStrokeInTheAnnotatingWindowReachesTheReceiverAsPaintCommands) {
    ASSERT_NO_FATAL_FAILURE(startReceiverAndApp("annotate"));
    ScreenRect area;
    ASSERT_NO_FATAL_FAILURE(waitForPicture(area));
    ASSERT_TRUE(appOut_.waitForLine("kelvra-test preview pen", 10000));
    // The preview window's own control connection is the one that asked for the mirror.
    const QByteArray drawOn = QByteArray("DRAW\r\n1\r\n\r\n").toHex();
    QByteArray connection;
    ASSERT_TRUE(fakeOut_.waitFor(
        [&](const QByteArray& l) {
            if (!l.startsWith("tcp ") || !l.endsWith(drawOn)) return false;
            connection = l.split(' ').value(1);
            return true;
        },
        10000));
    ASSERT_TRUE(receivedOn(connection).contains("TVMirrorStart\r\n0\r\n"));

    // A stroke with the real pointer: from a quarter of the picture's width, at half its height,
    // to the right.
    XTestInjector pointer;
    ASSERT_TRUE(pointer.open(xvfb_.display()));
    const int x0 = area.x + area.width / 4, y = area.y + area.height / 2;
    pointer.moveTo(x0, y);
    pointer.flush();
    pointer.button(InputInjector::Left, true);
    pointer.flush();
    for (int k = 1; k <= 4; ++k) {
        pointer.moveTo(x0 + k * area.width / 16, y);
        pointer.flush();
    }
    pointer.button(InputInjector::Left, false);
    pointer.flush();

    auto fmt = [](double v) { return QByteArray::number(double(float(v)), 'f', 6); };
    const QByteArray yText = fmt((area.height / 2) * 720.0 / area.height);
    const QByteArray press = "PEN_STYLE\r\n-65536\r\n3\r\n\r\nPAINT_MSG\r\n0 " +
                             fmt((area.width / 4) * 1280.0 / area.width) + " " + yText + "\r\n\r\n";
    const QByteArray releaseAt = "PAINT_MSG\r\n1 " +
                                 fmt((area.width / 4 + 4 * area.width / 16) * 1280.0 / area.width) +
                                 " " + yText + "\r\n\r\n";
    ASSERT_TRUE(fakeOut_.waitFor(
        [&](const QByteArray&) { return receivedOn(connection).contains(releaseAt); }, 10000))
        << receivedOn(connection).toStdString();
    const QByteArray got = receivedOn(connection);
    EXPECT_TRUE(got.contains(press)) << got.toStdString();
    EXPECT_TRUE(got.contains("PAINT_MSG\r\n2 "));
    EXPECT_LT(got.indexOf(press), got.indexOf(releaseAt));
    EXPECT_FALSE(got.contains("MIRRORTOUCHEVENT"));  // annotating: no touches
}

}  // namespace
}  // namespace kelvra
