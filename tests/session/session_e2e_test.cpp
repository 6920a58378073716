// End to end: the real kelvra executable on a private Xvfb and a private PulseAudio, in a network
// namespace of its own ("en0", 10.20.30.40/16) joined by a veth pair to the namespace of a whole
// fake receiver (10.20.1.20/16: search, control, master control, RTSP, video, sound). The
// application connects the receiver by its PIN, keeps the master-control heartbeat, casts (the
// Cast button is pressed through the test-only KELVRA_TEST_SESSION hook), and, once the receiver
// stops answering the cast's heartbeat, re-establishes the cast exactly five times before it shows
// the connected view again. During a cast the receiver's reverse-control records move the
// pointer, click and type on the private Xvfb once the user allowed it, and nothing before.
//
// Needs root (network namespaces), ip, Xvfb and PulseAudio; skips with a message otherwise.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <algorithm>

#include <xcb/xcb.h>

#include "Platform/X11Pointer.h"
#include "RemoteControl/RemoteInputEvent.h"
#include "support/AppUnderTest.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

class SessionEndToEnd : public test::AppUnderTest {
protected:
    SessionEndToEnd() : AppUnderTest({.netnsTag = "s", .soundServer = true}) {}

    void SetUp() override {
        AppUnderTest::SetUp();
        if (!isSetUp()) return;
        ASSERT_FALSE(
            pulse_.pactl({"set-default-sink", test::PrivatePulseAudio::kOtherSink}).isNull());
    }

    QString sink() const { return pulse_.pactl({"get-default-sink"}); }

    // The receiver: castable, with a cast password, taking part in master control.
    void startReceiver() {
        ASSERT_NO_FATAL_FAILURE(
            startFake(FAKE_SESSION_RECEIVER_BINARY,
                      {"--name", "E2E Room", "--features", "100140", "--password", "999723"}));
    }
    // The application connects by the PIN and presses Cast (the test-only session hook). The
    // calling process's environment carries PULSE_SERVER; without a session bus there is no
    // screen saver, so the cast runs without the assertion. `reverseControl` is the user's stored
    // answer to reverse control ("true" as the permission window's Allow stores it; null: never
    // asked).
    void startApplication(const char* reverseControl = "true") {
        if (reverseControl) {
            QSettings settings(appSettingsFile(), QSettings::IniFormat);
            settings.setValue("ReverseControlAllowed", reverseControl);
        }
        startApp(KELVRA_TESTHOOKS_BINARY,
                 {{"KELVRA_TEST_TYPE_ENTRY", "999723"}, {"KELVRA_TEST_SESSION", "cast"}});
    }
};

TEST_F(SessionEndToEnd, ConnectHeartbeatCastAndFiveReestablishments) {
    test::LineReader& fakeOut = fakeOut_;
    ASSERT_NO_FATAL_FAILURE(startReceiver());
    test::LineReader& appOut = appOut_;
    startApplication();
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected E2E Room|10.20.1.20", 20000))
        << appErrors();

    // The master-control channel starts with heartbeat 0, then the client report.
    std::vector<QJsonObject> mc;
    auto masterLine = [&](const QByteArray& l) {
        if (!l.startsWith("mc ")) return false;
        mc.push_back(QJsonDocument::fromJson(l.mid(l.indexOf(' ', 3) + 1)).object());
        return true;
    };
    ASSERT_TRUE(fakeOut.waitFor(masterLine, 10000));
    ASSERT_TRUE(fakeOut.waitFor(masterLine, 5000));
    EXPECT_EQ(mc[0], (QJsonObject{{"heartbeat", 0}}));
    EXPECT_EQ(mc[1].value("reportClientInfo"), QJsonValue("N"));
    for (const char* key :
         {"clientName", "clientType", "isTouchable", "versionName", "versionCode"})
        EXPECT_TRUE(mc[1].contains(key)) << key;

    // The Cast button: an RTSP session, and the sound goes to the virtual device.
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view casting", 15000)) << appErrors();
    ASSERT_TRUE(fakeOut.waitForLine("rtsp SetupVideo", 10000));
    ASSERT_TRUE(fakeOut.waitForLine("rtsp SetupAudio", 10000));
    ASSERT_TRUE(fakeOut.waitForLine("rtsp Options", 10000));
    EXPECT_EQ(sink(), "VoriReruv");
    // Heartbeats about once a second meanwhile.
    int beats = 0;
    for (const QByteArray& l : fakeOut.lines())
        if (l.startsWith("mc ") && l.contains("\"heartbeat\"")) ++beats;
    EXPECT_GE(beats, 2);

    // The receiver stops answering the cast's heartbeat: five re-establishments, then the
    // connected view.
    ASSERT_NO_FATAL_FAILURE(tellFake("silent-options"));
    for (int attempt = 1; attempt <= 5; ++attempt)
        ASSERT_TRUE(
            appOut.waitForLine("kelvra-test reconnecting " + QByteArray::number(attempt), 30000))
            << attempt;
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view connected", 30000));
    appOut.waitFor([](const QByteArray&) { return false; }, 2000);
    for (const QByteArray& l : appOut.lines()) EXPECT_NE(l, "kelvra-test reconnecting 6");
    EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);
}

// Quitting (SIGTERM, as the desktop's end of session sends it) during a cast to a receiver without
// master control: the receiver hears the goodbye on the control channel and the cast's TEARDOWN
// before the process ends, the sound output is given back, and the end of the connection does not
// start the search again.
TEST_F(SessionEndToEnd, QuittingDuringACastSaysGoodbyeAndTearsTheCastDown) {
    ASSERT_NO_FATAL_FAILURE(
        startFake(FAKE_SESSION_RECEIVER_BINARY, {"--name", "Plain Room", "--features", "100"}));
    test::LineReader& fakeOut = fakeOut_;

    {
        // A sender name is stored (the goodbye carries it; without one nothing is said).
        QSettings settings(appSettingsFile(), QSettings::IniFormat);
        settings.setValue("MacClientName", "Quit Test Mac");
    }
    startApp(KELVRA_TESTHOOKS_BINARY,
             {{"KELVRA_TEST_TYPE_ENTRY", "999723"},  // 10.20.1.20 on the own /16
              {"KELVRA_TEST_SESSION", "cast"}});
    test::LineReader& appOut = appOut_;
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view casting", 20000)) << appErrors();
    ASSERT_TRUE(fakeOut.waitForLine("rtsp Options", 10000));
    EXPECT_EQ(sink(), "VoriReruv");

    app_.terminate();  // "ip netns exec" has become the application itself
    ASSERT_TRUE(app_.waitForFinished(10000));
    EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(fakeOut.waitForLine("rtsp Teardown", 5000));
    // The goodbye: "sayByebye" and the sender's name on one of the control connections.
    auto control = [&] {
        QByteArray all;
        for (const QByteArray& l : fakeOut.lines())
            if (l.startsWith("tcp ")) all += QByteArray::fromHex(l.split(' ').value(2));
        return all;
    };
    const QByteArray goodbye = "sayByebye\r\nQuit Test Mac\r\n\r\n";
    fakeOut.waitFor([&](const QByteArray&) { return control().contains(goodbye); }, 5000);
    EXPECT_TRUE(control().contains(goodbye)) << control().toStdString();
    EXPECT_EQ(sink(), test::PrivatePulseAudio::kOtherSink);

    // Quitting searches no more: from the cast on (the search stopped at the connection) no search
    // datagram reaches the receiver, also not after the goodbye. Each control connection's close
    // is seen after anything the program sent before it ended.
    auto count = [&](const char* prefix) {
        return std::count_if(fakeOut.lines().begin(), fakeOut.lines().end(),
                             [&](const QByteArray& l) { return l.startsWith(prefix); });
    };
    auto allClosed = [&] { return count("close ") >= count("accept "); };
    EXPECT_TRUE(allClosed() ||
                fakeOut.waitFor([&](const QByteArray&) { return allClosed(); }, 5000));
    const auto& lines = fakeOut.lines();
    const auto casting = std::find(lines.begin(), lines.end(), QByteArray("rtsp Options"));
    ASSERT_NE(casting, lines.end());
    for (auto l = casting; l != lines.end(); ++l)
        EXPECT_FALSE(l->startsWith("udp "))
            << "a search after the cast began: " << l->toStdString();
}

// A window over the whole screen, mapped over the application's, that keeps the key and button
// events it gets (the focus follows the pointer).
class InputWindow {
public:
    explicit InputWindow(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        const xcb_window_t window = xcb_generate_id(conn_);
        const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                          &mask);
        xcb_map_window(conn_, window);
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                            XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    ~InputWindow() { xcb_disconnect(conn_); }
    // Whether a key or button event arrived (the server is asked first, so that every event sent
    // before has come in).
    bool sawKeyOrButton() {
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        bool seen = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
            const uint8_t type = ev->response_type & 0x7f;
            seen = seen || (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE);
            free(ev);
        }
        return seen;
    }
    // Waits for an event of `type` with `detail`; `state` gets its modifier state.
    bool waitFor(uint8_t type, uint8_t detail, uint16_t* state = nullptr) {
        return test::pumpUntil(
            [&] {
                while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
                    const bool match = (ev->response_type & 0x7f) == type && k->detail == detail;
                    if (match && state) *state = k->state;
                    free(ev);
                    if (match) return true;
                }
                return false;
            },
            10000);
    }

private:
    xcb_connection_t* conn_ = nullptr;
};

QByteArray remoteCommand(std::initializer_list<std::pair<uint32_t, int32_t>> records) {
    QByteArray bytes;
    for (const auto& [type, value] : records) bytes += RemoteInputEvent{type, value, 0, 0}.encode();
    return "remote " + bytes.toHex() + "\n";
}

// Keys down in the X server's keymap (QueryKeymap) plus buttons the pointer holds.
int heldKeysAndButtons(xcb_connection_t* conn) {
    int held = 0;
    if (xcb_query_keymap_reply_t* keymap =
            xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr)) {
        for (uint8_t byte : keymap->keys) held += __builtin_popcount(byte);
        free(keymap);
    } else {
        return -1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    if (xcb_query_pointer_reply_t* pointer =
            xcb_query_pointer_reply(conn, xcb_query_pointer(conn, screen->root), nullptr)) {
        held += __builtin_popcount(pointer->mask &
                                   (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3));
        free(pointer);
    }
    return held;
}

// During a cast the receiver presses the left button and the A key and never lets go; then the
// cast ends with the connection (the receiver's "disconnectClient") or the program is asked to
// quit (SIGTERM). The receiver leaves the TEARDOWN unanswered and its connections open, so only
// the sender's own stop can let go. Either way the X server shows no key and no button down
// afterwards, so nothing repeats into the focused window or shifts what the user types next.
class HeldInputEndToEnd : public SessionEndToEnd,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(HeldInputEndToEnd, WhatTheReceiverHoldsIsReleased) {
    const bool quit = QByteArray(GetParam()) == "quit";
    ASSERT_NO_FATAL_FAILURE(startReceiver());
    startApplication();
    ASSERT_TRUE(appOut_.waitForLine("kelvra-test view casting", 30000)) << appErrors();
    ASSERT_TRUE(fakeOut_.waitForLine("remote-accepted 1", 10000));
    InputWindow window(xvfb_.display());
    xcb_connection_t* conn = xcb_connect(xvfb_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn));
    fake_.write(remoteCommand({{5, 0}, {2, 0}}));
    EXPECT_TRUE(window.waitFor(XCB_KEY_PRESS, 38));
    ASSERT_TRUE(test::pumpUntil([&] { return heldKeysAndButtons(conn) == 2; }, 10000));

    ASSERT_NO_FATAL_FAILURE(tellFake("silent-teardown"));
    if (quit) {
        app_.terminate();
        ASSERT_TRUE(app_.waitForFinished(10000));
    } else {
        ASSERT_NO_FATAL_FAILURE(tellFake(R"(push {"disconnectClient": "N"})"));
    }
    EXPECT_TRUE(test::pumpUntil([&] { return heldKeysAndButtons(conn) == 0; }, 10000))
        << heldKeysAndButtons(conn) << " still down";
    xcb_disconnect(conn);
}

INSTANTIATE_TEST_SUITE_P(EndOfConnectionAndQuit, HeldInputEndToEnd,
                         ::testing::Values("disconnect", "quit"));

TEST_F(SessionEndToEnd, ReverseControlDrivesThePointerAndKeysDuringACast) {
    test::LineReader& fakeOut = fakeOut_;
    ASSERT_NO_FATAL_FAILURE(startReceiver());
    test::LineReader& appOut = appOut_;
    startApplication();
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view casting", 30000)) << appErrors();
    ASSERT_TRUE(fakeOut.waitForLine("remote-accepted 1", 10000));

    InputWindow window(xvfb_.display());
    X11Pointer pointer;
    ASSERT_TRUE(pointer.open(xvfb_.display()));
    fake_.write(remoteCommand({{8, 5500}, {9, 5500}}));
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            const X11Pointer::Position p = pointer.query();
            return p.x == 640 && p.y == 400;
        },
        10000));
    fake_.write(remoteCommand({{5, 0}, {4, 0}}));
    EXPECT_TRUE(window.waitFor(XCB_BUTTON_PRESS, 1));
    fake_.write(remoteCommand({{13, 65}}));
    uint16_t state = 0;
    EXPECT_TRUE(window.waitFor(XCB_KEY_PRESS, 38, &state));  // the A key, with Shift
    EXPECT_TRUE(state & XCB_MOD_MASK_SHIFT);
}

// Never asked (the first cast): the receiver's records ask the user in the permission window and
// move, click and type nothing; nothing is stored before the user answers.
TEST_F(SessionEndToEnd, ReverseControlBeforeTheUsersYesAsksAndDoesNothing) {
    test::LineReader& fakeOut = fakeOut_;
    ASSERT_NO_FATAL_FAILURE(startReceiver());
    test::LineReader& appOut = appOut_;
    startApplication(nullptr);
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view casting", 30000)) << appErrors();
    ASSERT_TRUE(fakeOut.waitForLine("remote-accepted 1", 10000));

    InputWindow window(xvfb_.display());
    X11Pointer pointer;
    ASSERT_TRUE(pointer.open(xvfb_.display()));
    const X11Pointer::Position start = pointer.query();
    ASSERT_NO_FATAL_FAILURE(
        tellFake(remoteCommand({{8, 1100}, {9, 1100}, {5, 0}, {4, 0}, {2, 0}, {1, 0}}).trimmed()));
    ASSERT_TRUE(appOut.waitFor(
        [](const QByteArray& l) {
            return l.startsWith("kelvra-test permission Let the receiver control");
        },
        20000))
        << appErrors();
    EXPECT_EQ(pointer.query().x, start.x);
    EXPECT_EQ(pointer.query().y, start.y);
    EXPECT_FALSE(window.sawKeyOrButton());
    EXPECT_FALSE(
        QSettings(appSettingsFile(), QSettings::IniFormat).contains("ReverseControlAllowed"));
}

}  // namespace
}  // namespace kelvra
