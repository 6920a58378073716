// Reverse control: the record reader against tables of records, and the controller on a private
// Xvfb reading records that the fake receiver sends on its reverse-control port, the pointer read
// back with QueryPointer and the keys and buttons seen by a window listening for them.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QtEndian>

#include <cstdlib>
#include <vector>

#include "ConnectSucceedView/CastClient.h"
#include "ConnectSucceedView/CastPartsFactory.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Mirror/VideoStreamSender.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Settings.h"
#include "Platform/X11Pointer.h"
#include "RemoteControl/MacKeyCodes.h"
#include "RemoteControl/RemoteController.h"
#include "RemoteControl/RemoteInputEvent.h"
#include "RemoteControl/ReverseControlConsent.h"
#include "Global/RuntimeConfig.h"
#include "Rtsp/CastPorts.h"
#include "Rtsp/RTSPClient.h"
#include "support/FakeMirrorReceiver.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

using namespace kelvra;
using kelvra::test::FakeMirrorReceiver;
using A = RemoteAction;

namespace {

QByteArray rec(uint32_t type, int32_t value) {
    return RemoteInputEvent{type, value, 7, 9}.encode();
}

QByteArray recs(std::initializer_list<std::pair<uint32_t, int32_t>> list) {
    QByteArray out;
    for (const auto& [t, v] : list) out += rec(t, v);
    return out;
}

// The user's answer "true", as the permission window's Allow stores it.
void allowReverseControl() {
    Settings::standard().setString(QStringLiteral("true"), defaults_key::ReverseControlAllowed);
}

std::vector<A> readAll(RemoteInputReader& reader, bool paused = false) {
    std::vector<A> out;
    reader.consume(1 << 20, paused, [&](const A& a) { out.push_back(a); });
    return out;
}

TEST(RemoteInputEvent, BigEndianLayout) {
    const QByteArray bytes = RemoteInputEvent{0x01020304, -2, 0xA0B0C0D0, 5}.encode();
    EXPECT_EQ(bytes.toHex(), QByteArray("01020304fffffffea0b0c0d000000005"));
    const RemoteInputEvent e = RemoteInputEvent::decode(bytes.constData());
    EXPECT_EQ(e, (RemoteInputEvent{0x01020304, -2, 0xA0B0C0D0, 5}));
}

TEST(RemoteInputReader, RecordsAndPairs) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::vector<A> actions;
    };
    const Case cases[] = {
        {"key down then up", recs({{2, 36}, {1, 36}}), {{A::KeyDown, 36}, {A::KeyUp, 36}}},
        {"key code keeps the low 16 bits", recs({{2, 0x10031}}), {{A::KeyDown, 0x31}}},
        {"a 2 then an 8 is down and up",
         recs({{2, 12}, {8, 13}}),
         {{A::KeyDown, 12}, {A::KeyUp, 13}}},
        {"an 8 then a 9 moves", recs({{8, 5500}, {9, 5500}}), {{A::MoveAbsolute, 5500, 5500}}},
        {"a 9 alone does nothing", recs({{9, 5}}), {}},
        {"an 8 after a 9 waits", recs({{9, 5}, {8, 6}}), {}},
        {"a 6 then a 7 is a relative move", recs({{6, -3}, {7, 4}}), {{A::MoveRelative, -3, 4}}},
        {"buttons", recs({{5, 0x200}, {4, 1}}), {{A::MouseDown, 0x200}, {A::MouseUp, 1}}},
        {"scroll after a 14 has both axes", recs({{14, 0}, {10, 3}}), {{A::Scroll, 0, 3}}},
        {"scroll after a 14 horizontal", recs({{14, -7}, {10, 2}}), {{A::Scroll, -7, 2}}},
        {"scroll alone is vertical", recs({{10, -4}}), {{A::Scroll, 0, -4}}},
        {"typed unit", recs({{13, 65}, {13, 70000}}), {{A::TypeUnit, 65}, {A::TypeUnit, 70000}}},
        {"keyboard-viewer key", recs({{1, 0xFFC4}}), {{A::KeyboardViewer}}},
        {"keyboard-viewer value on a key down is a key",
         recs({{2, 0xFFC4}}),
         {{A::KeyDown, 0xFFC4}}},
        {"types without an action", recs({{0, 1}, {3, 1}, {11, 1}, {12, 1}, {15, 1}, {99, 1}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteInputReader reader;
        reader.append(c.bytes);
        EXPECT_EQ(readAll(reader), c.actions);
        EXPECT_EQ(reader.bufferedBytes(), 0);
    }
}

TEST(RemoteInputReader, SplitReadsBatchesAndPause) {
    // 40 bytes: two records act, 8 bytes wait for the rest of the third.
    RemoteInputReader reader;
    const QByteArray three = recs({{8, 100}, {9, 200}, {2, 49}});
    reader.append(three.left(40));
    EXPECT_EQ(readAll(reader), (std::vector<A>{{A::MoveAbsolute, 100, 200}}));
    EXPECT_EQ(reader.bufferedBytes(), 8);
    reader.append(three.mid(40));
    EXPECT_EQ(readAll(reader), (std::vector<A>{{A::KeyDown, 49}}));

    // A pair split between reads still pairs (after a record that pairs with nothing: an 8 after
    // the 2 above would be that key's release).
    const QByteArray pair = recs({{0, 0}, {8, 1}, {9, 2}});
    reader.append(pair.left(36));
    EXPECT_TRUE(readAll(reader).empty());
    reader.append(pair.mid(36));
    EXPECT_EQ(readAll(reader), (std::vector<A>{{A::MoveAbsolute, 1, 2}}));

    // A batch limit leaves the rest waiting.
    reader.append(recs({{2, 1}, {2, 2}, {2, 3}}));
    std::vector<A> got;
    EXPECT_EQ(reader.consume(2, false, [&](const A& a) { got.push_back(a); }), 2);
    EXPECT_EQ(reader.pendingRecords(), 1);
    EXPECT_EQ(got.size(), 2u);
    readAll(reader);

    // While paused records act not at all and break the pair they interrupt.
    reader.append(rec(8, 10));
    EXPECT_TRUE(readAll(reader, true).empty());
    reader.append(rec(9, 20));
    EXPECT_TRUE(readAll(reader).empty());
    reader.append(rec(8, 10));
    readAll(reader);
    reader.append(rec(9, 20));
    EXPECT_TRUE(readAll(reader, true).empty());
}

TEST(MacKeyCodes, PositionsOfAUsKeyboard) {
    struct Case {
        uint16_t mac;
        int x11;  // 0: none
    };
    // X key codes of the evdev set: A 38, Return 36, Tab 23, Space 65, BackSpace 22, Escape 9,
    // Delete 119, arrows 113/114/116/111, Shift 50, Control 37, F1 67, F12 96.
    const Case cases[] = {{0, 38},    {36, 36},   {48, 23},   {49, 65},   {51, 22},
                          {53, 9},    {117, 119}, {123, 113}, {124, 114}, {125, 116},
                          {126, 111}, {56, 50},   {59, 37},   {122, 67},  {111, 96},
                          {52, 0},    {63, 0},    {127, 0},   {500, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        const std::optional<uint8_t> code = x11KeycodeForMacKey(c.mac);
        EXPECT_EQ(code ? int(*code) : 0, c.x11);
    }
}

// ---- The user's consent (X11) ----------------------------------------------------------------------

struct CountingConsentUi final : ReverseControlConsentUi {
    int asks = 0;
    int tips = 0;
    void askReverseControl() override { ++asks; }
    void showReverseControlOffTip() override { ++tips; }
};

// A gate per cast. In the first cast two batches of records arrive before the user's answer (or a
// change in a menu) and two after it; then a second cast reads two batches.
TEST(ReverseControlConsent, RecordsFollowTheStoredAnswerAndAskOrTipOncePerCast) {
    enum Answer { None, Allow, Deny };
    struct Case {
        const char* name;
        const char* stored;  // null: never asked
        Answer answer;       // between the batches
        bool before, after;  // the batches before and after it are posted
        int asks, tips;      // in the first cast
        int asksNext, tipsNext;
    };
    const Case cases[] = {
        {"never asked, then Allow", nullptr, Allow, false, true, 1, 0, 0, 0},
        {"never asked, then Don't allow", nullptr, Deny, false, false, 1, 0, 0, 1},
        {"never asked, left unanswered", nullptr, None, false, false, 1, 0, 1, 0},
        {"another value is never asked", "yes", Allow, false, true, 1, 0, 0, 0},
        {"allowed", "true", None, true, true, 0, 0, 0, 0},
        {"allowed, then stopped in a menu", "true", Deny, true, false, 0, 1, 0, 1},
        {"not allowed", "false", None, false, false, 0, 1, 0, 1},
        {"not allowed, then allowed in a menu", "false", Allow, false, true, 0, 1, 0, 0},
    };
    test::ScopedHome home;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings::reopenStandard(home.path() + QStringLiteral("/case%1.ini").arg(++n));
        if (c.stored)
            Settings::standard().setString(QString::fromLatin1(c.stored),
                                           defaults_key::ReverseControlAllowed);
        int changes = 0;
        auto token = NotificationCenter::defaultCenter().observe(
            kReverseControlSetChange, [&](const Notification&) { ++changes; });

        CountingConsentUi ui;
        ReverseControlConsent gate(&ui);
        EXPECT_EQ(gate.admit(), c.before);
        EXPECT_EQ(gate.admit(), c.before);
        if (c.answer != None) ReverseControlConsent::store(c.answer == Allow);
        EXPECT_EQ(changes, c.answer != None ? 1 : 0);
        EXPECT_EQ(gate.admit(), c.after);
        EXPECT_EQ(gate.admit(), c.after);
        EXPECT_EQ(ui.asks, c.asks);
        EXPECT_EQ(ui.tips, c.tips);

        CountingConsentUi nextUi;
        ReverseControlConsent next(&nextUi);
        EXPECT_EQ(next.admit(), c.after);
        EXPECT_EQ(next.admit(), c.after);
        EXPECT_EQ(nextUi.asks, c.asksNext);
        EXPECT_EQ(nextUi.tips, c.tipsNext);
    }
    Settings::reopenStandard();
}

// ---- On a private X server ----------------------------------------------------------------------

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// A window over the whole screen that keeps the key and button events it gets.
class EventWindow {
public:
    struct Event {
        uint8_t type;  // XCB_KEY_PRESS ...
        uint8_t detail;
        uint16_t state;
    };
    bool open(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                              XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kWidth, kHeight,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                          &mask);
        xcb_map_window(conn_, window_);
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        return true;
    }
    ~EventWindow() {
        if (conn_) xcb_disconnect(conn_);
    }
    const std::vector<Event>& events() {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
            const uint8_t type = ev->response_type & 0x7f;
            if (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE) {
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
                events_.push_back({type, k->detail, k->state});
            }
            free(ev);
        }
        return events_;
    }
    bool waitFor(uint8_t type, uint8_t detail, uint16_t* state = nullptr) {
        return test::pumpUntil([&] {
            for (const Event& e : events())
                if (e.type == type && e.detail == detail) {
                    if (state) *state = e.state;
                    return true;
                }
            return false;
        });
    }
    void clear() {
        events();
        events_.clear();
    }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    std::vector<Event> events_;
};

class RemoteControlX : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new test::PrivateXvfb;
        ASSERT_TRUE(xvfb_->start(kWidth, kHeight, 24)) << xvfb_->errorString();
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(xvfb_ && xvfb_->isRunning());
        oldDisplay_ = qgetenv("DISPLAY");
        qputenv("DISPLAY", QByteArray::fromStdString(xvfb_->display()));
        Settings::reopenStandard();
        allowReverseControl();
        test::changeConfig([&](RuntimeConfig& c) { c.cast = fake_.castPorts(); });
        ASSERT_TRUE(pointer_.open(xvfb_->display()));
        ASSERT_TRUE(window_.open(xvfb_->display()));
    }
    void TearDown() override {
        if (controller_) controller_->stopController();
        controller_.reset();
        setRuntimeConfig({});
        qputenv("DISPLAY", oldDisplay_);
    }
    void startController(RemoteControllerContext context = {}) {
        Device d;
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        if (!context.isPaused) context.isPaused = [this] { return paused_; };
        controller_ = RemoteController::create(makeDevice(d), std::move(context));
        controller_->startController();
        ASSERT_TRUE(test::pumpUntil([&] { return fake_.remoteControlConnectionsAccepted() == 1; }));
    }
    bool pointerAt(int x, int y) {
        return test::pumpUntil([&] {
            const X11Pointer::Position p = pointer_.query();
            return p.x == x && p.y == y;
        });
    }

    static test::PrivateXvfb* xvfb_;
    QByteArray oldDisplay_;
    test::ScopedHome home_;
    FakeMirrorReceiver fake_;
    X11Pointer pointer_;
    EventWindow window_;
    std::shared_ptr<RemoteController> controller_;
    bool paused_ = false;
};

test::PrivateXvfb* RemoteControlX::xvfb_ = nullptr;

TEST_F(RemoteControlX, MovesClicksScrollsAndTypes) {
    startController();
    // The middle, then positions beyond the screen held at its edges.
    fake_.sendRemoteControl(recs({{8, 5500}, {9, 5500}}));
    ASSERT_TRUE(pointerAt(kWidth / 2, kHeight / 2));
    fake_.sendRemoteControl(recs({{8, 20000}, {9, -40}}));
    ASSERT_TRUE(pointerAt(kWidth - 1, 0));
    fake_.sendRemoteControl(recs({{8, 0}, {9, 11000}}));
    ASSERT_TRUE(pointerAt(0, kHeight - 1));
    // A relative pair moves by its deltas, kept on the screen.
    fake_.sendRemoteControl(recs({{8, 5000}, {9, 5000}, {6, 7}, {7, -3}}));
    const int cx = int(5000.f / 11000.f * kWidth), cy = int(5000.f / 11000.f * kHeight);
    ASSERT_TRUE(pointerAt(cx + 7, cy - 3));

    // Left button down and up, right button.
    fake_.sendRemoteControl(recs({{5, 0}, {4, 0}, {5, 1}, {4, 1}}));
    EXPECT_TRUE(window_.waitFor(XCB_BUTTON_PRESS, 1));
    EXPECT_TRUE(window_.waitFor(XCB_BUTTON_RELEASE, 1));
    EXPECT_TRUE(window_.waitFor(XCB_BUTTON_RELEASE, 3));

    // A 2 then an 8: key down and key up (Mac 0 is the A key, X key code 38).
    fake_.sendRemoteControl(recs({{2, 0}, {8, 0}}));
    EXPECT_TRUE(window_.waitFor(XCB_KEY_PRESS, 38));
    EXPECT_TRUE(window_.waitFor(XCB_KEY_RELEASE, 38));

    // 65 typed on a US layout: the A key with Shift held.
    window_.clear();
    fake_.sendRemoteControl(rec(13, 65));
    uint16_t state = 0;
    ASSERT_TRUE(window_.waitFor(XCB_KEY_PRESS, 38, &state));
    EXPECT_TRUE(state & XCB_MOD_MASK_SHIFT);
    EXPECT_TRUE(window_.waitFor(XCB_KEY_RELEASE, 50));  // Shift let go again
    // 'a' without Shift.
    window_.clear();
    fake_.sendRemoteControl(rec(13, 'a'));
    ASSERT_TRUE(window_.waitFor(XCB_KEY_PRESS, 38, &state));
    EXPECT_FALSE(state & XCB_MOD_MASK_SHIFT);

    // A scroll of 3 scrolls down; after a 14 of -12 also to the left, twice.
    window_.clear();
    fake_.sendRemoteControl(recs({{14, 0}, {10, 3}, {14, -12}, {10, 0}}));
    EXPECT_TRUE(window_.waitFor(XCB_BUTTON_PRESS, 5));
    ASSERT_TRUE(test::pumpUntil([&] {
        int left = 0;
        for (const auto& e : window_.events()) left += e.type == XCB_BUTTON_PRESS && e.detail == 6;
        return left == 2;
    }));
    for (const auto& e : window_.events()) EXPECT_NE(e.detail, 4) << "no scroll up";
}

TEST_F(RemoteControlX, TypesUnitsWithoutAKeyOnASpareKey) {
    startController();
    // U+00E9 has no key on the US layout: a spare key code is mapped to it for the moment.
    window_.clear();
    fake_.sendRemoteControl(rec(13, 0xE9));
    ASSERT_TRUE(test::pumpUntil([&] {
        for (const auto& e : window_.events())
            if (e.type == XCB_KEY_PRESS && e.detail > 200) return true;
        return false;
    }));
}

TEST_F(RemoteControlX, PausedRecordsAreConsumedWithoutEffectAndBreakPairs) {
    int drains = 0;
    RemoteControllerContext context;
    context.isPaused = [&] {
        ++drains;
        return paused_;
    };
    startController(std::move(context));
    fake_.sendRemoteControl(recs({{8, 1100}, {9, 1100}}));
    ASSERT_TRUE(pointerAt(kWidth / 10, kHeight / 10));
    window_.clear();
    paused_ = true;
    const int before = drains;
    fake_.sendRemoteControl(recs({{8, 5500}, {9, 5500}, {2, 0}, {8, 5500}}));
    ASSERT_TRUE(test::pumpUntil([&] { return drains > before; }));
    paused_ = false;
    // The 9 finds its 8 consumed while paused: no move. The marker after it moves.
    fake_.sendRemoteControl(rec(9, 5500));
    fake_.sendRemoteControl(recs({{8, 2200}, {9, 2200}}));
    ASSERT_TRUE(pointerAt(kWidth / 5, kHeight / 5));
    EXPECT_TRUE(window_.events().empty());
}

TEST_F(RemoteControlX, KeyboardViewerKeyAtMostOncePer350Ms) {
    int64_t clock = 1000;
    RemoteControllerContext context;
    context.nowMs = [&] { return clock; };
    startController(std::move(context));
    int toggles = 0;
    auto token = NotificationCenter::defaultCenter().observe(
        QStringLiteral("toggleKeyboardViewer"), [&](const Notification&) { ++toggles; });
    int marker = 0;
    // Sends the key at `at` and waits until it was read (a pointer move sent after it arrives).
    auto press = [&](int64_t at) {
        clock = at;
        marker = marker == 1000 ? 2000 : 1000;
        fake_.sendRemoteControl(rec(1, 0xFFC4) + recs({{8, marker}, {9, marker}}));
        ASSERT_TRUE(pointerAt(int(float(marker) / 11000.f * kWidth),
                              int(float(marker) / 11000.f * kHeight)));
    };
    press(1000);
    EXPECT_EQ(toggles, 1);
    press(1200);  // 200 ms later: nothing
    EXPECT_EQ(toggles, 1);
    press(1600);  // 400 ms after the last toggle: a second one
    EXPECT_EQ(toggles, 2);
    for (const auto& e : window_.events()) EXPECT_NE(e.type, XCB_KEY_PRESS);  // no key event
}

}  // namespace

namespace {

// The application's own parts in a cast to the fake receiver: the RTSP session starts reverse
// control on the video SETUP reply. The user was never asked: the first records ask (the
// connected session shows the permission window for it) and move, press and toggle nothing. Once
// the user allowed it, the records move the pointer and press keys while the cast runs.
TEST_F(RemoteControlX, RunsWithTheCastOfTheApplicationsPartsOnlyAfterTheUsersYes) {
    KelvraGlobal::resetForTesting();
    Settings::standard().removeObjectForKey(defaults_key::ReverseControlAllowed);
    test::changeConfig([&](RuntimeConfig& c) { c.captureDisplay = xvfb_->display(); });
    int asked = 0, tips = 0, toggles = 0;
    auto& center = NotificationCenter::defaultCenter();
    auto askToken =
        center.observe(kReverseControlAskConsent, [&](const Notification&) { ++asked; });
    auto tipToken = center.observe(kReverseControlOffTip, [&](const Notification&) { ++tips; });
    auto toggleToken = center.observe(QStringLiteral("toggleKeyboardViewer"),
                                      [&](const Notification&) { ++toggles; });
    // The pointer away from where the records put it.
    xcb_connection_t* conn = xcb_connect(xvfb_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn));
    xcb_warp_pointer(conn, XCB_NONE, xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root, 0, 0,
                     0, 0, 10, 10);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // done
    xcb_disconnect(conn);
    ASSERT_TRUE(pointerAt(10, 10));

    Device d;
    d.setMHostIp(QStringLiteral("127.0.0.1"));
    auto client = RTSPClient::create(makeDevice(d), defaultCastPartsFactory(), rtspClientContext());
    client->startMrror();
    ASSERT_TRUE(
        test::pumpUntil([&] { return fake_.remoteControlConnectionsAccepted() == 1; }, 10000));
    window_.clear();
    // One write: read at once, and dropped as a whole while the question is open.
    fake_.sendRemoteControl(recs({{8, 2750}, {9, 2750}, {2, 0}, {1, 0}, {1, 0xFFC4}}));
    ASSERT_TRUE(test::pumpUntil([&] { return asked == 1; }, 10000));
    const X11Pointer::Position still = pointer_.query();
    EXPECT_EQ(still.x, 10);
    EXPECT_EQ(still.y, 10);
    EXPECT_TRUE(window_.events().empty());
    EXPECT_EQ(toggles, 0);
    EXPECT_FALSE(Settings::standard().hasStoredValue(defaults_key::ReverseControlAllowed));

    // The user's yes, as the permission window's Allow stores it.
    ReverseControlConsent::store(true);
    fake_.sendRemoteControl(recs({{8, 2750}, {9, 2750}}));
    ASSERT_TRUE(pointerAt(kWidth / 4, kHeight / 4));
    fake_.sendRemoteControl(recs({{2, 0}, {1, 0}}));
    EXPECT_TRUE(window_.waitFor(XCB_KEY_RELEASE, 38));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(tips, 0);
    client->stopMirror();
    ASSERT_TRUE(test::pumpUntil([&] { return !client->isBusy(); }, 10000));
    client->setMonitorCallback({});
    client.reset();
    KelvraGlobal::resetForTesting();
}

}  // namespace

// ---- What the receiver holds pressed when the cast ends ------------------------------------------

namespace {

// The keys down in the server's keymap (QueryKeymap) and whether the pointer holds a button.
struct HeldInput {
    int keys = -1;
    bool button = true;
    bool none() const { return keys == 0 && !button; }
};

HeldInput heldInput(xcb_connection_t* conn) {
    HeldInput held;
    if (xcb_query_keymap_reply_t* keymap =
            xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr)) {
        held.keys = 0;
        for (uint8_t byte : keymap->keys) held.keys += __builtin_popcount(byte);
        free(keymap);
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    if (xcb_query_pointer_reply_t* pointer =
            xcb_query_pointer_reply(conn, xcb_query_pointer(conn, screen->root), nullptr)) {
        held.button = pointer->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
        free(pointer);
    }
    return held;
}

// The application's reverse control in a cast to the fake receiver, on an X server that repeats a
// held key after 100 ms.
class RemoteControlRelease : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.start(kWidth, kHeight, 24, {"-ardelay", "100", "-arinterval", "30"}))
            << xvfb_.errorString();
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
        allowReverseControl();
        test::changeConfig([&](RuntimeConfig& c) {
            c.cast = fake_.castPorts();
            c.captureDisplay = xvfb_.display();
        });
        ASSERT_TRUE(window_.open(xvfb_.display()));
        conn_ = xcb_connect(xvfb_.display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn_));
    }
    void TearDown() override {
        if (conn_) xcb_disconnect(conn_);
        setRuntimeConfig({});
        KelvraGlobal::resetForTesting();
    }
    int pressesOf(uint8_t keycode) {
        int n = 0;
        for (const auto& e : window_.events()) n += e.type == XCB_KEY_PRESS && e.detail == keycode;
        return n;
    }

    test::ScopedHome home_;
    test::PrivateXvfb xvfb_;
    FakeMirrorReceiver fake_;
    EventWindow window_;
    xcb_connection_t* conn_ = nullptr;
};

}  // namespace

// The receiver presses a key and a button and never lets go. The user's stop (which the end of a
// connection and quitting also use) lets go of both before it returns; a receiver that ends the
// cast has them let go as soon as its end is seen. Nothing stays down, so nothing repeats.
TEST_F(RemoteControlRelease, KeysAndButtonsHeldByTheReceiverAreReleasedWhenTheCastEnds) {
    for (const bool stopByUser : {true, false}) {
        SCOPED_TRACE(stopByUser ? "stopped by the user" : "ended by the receiver");
        Device d;
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        auto client =
            RTSPClient::create(makeDevice(d), defaultCastPartsFactory(), rtspClientContext());
        const int accepted = fake_.remoteControlConnectionsAccepted();
        client->startMrror();
        ASSERT_TRUE(test::pumpUntil(
            [&] { return fake_.remoteControlConnectionsAccepted() == accepted + 1; }, 10000));
        window_.clear();
        fake_.sendRemoteControl(recs({{5, 0}, {2, 0}}));  // left button down, then the A key down
        // Held: the server repeats the key into the window.
        ASSERT_TRUE(test::pumpUntil([&] { return pressesOf(38) >= 3; }, 10000));
        ASSERT_TRUE(heldInput(conn_).button);

        if (stopByUser) {
            client->stopMirror();
            const HeldInput held = heldInput(conn_);  // no event handled since the call
            EXPECT_EQ(held.keys, 0);
            EXPECT_FALSE(held.button);
        } else {
            fake_.closeRtspConnections();
        }
        EXPECT_TRUE(test::pumpUntil([&] { return heldInput(conn_).none(); }, 10000));
        EXPECT_TRUE(window_.waitFor(XCB_KEY_RELEASE, 38));
        EXPECT_TRUE(window_.waitFor(XCB_BUTTON_RELEASE, 1));
        ASSERT_TRUE(test::pumpUntil([&] { return !client->isBusy(); }, 10000));
        client->setMonitorCallback({});
        client.reset();
    }
}

// Where the receiver's input cannot be injected (here an X server without XTEST), the records that
// arrive ask for the permission window once per cast, the first time too: there is no system
// prompt that would ask instead.
TEST(RemoteControlWithoutXTest, AsksForThePermissionWindowOncePerCast) {
    test::PrivateXvfb xvfb;
    ASSERT_TRUE(xvfb.start(640, 480, 24, {"-extension", "XTEST"})) << xvfb.errorString();
    test::ScopedHome home;
    Settings::reopenStandard();
    Settings::standard().setInteger(1, defaults_key::axAskFirstTime);
    allowReverseControl();
    FakeMirrorReceiver fake;
    test::changeConfig([&](RuntimeConfig& c) { c.cast = fake.castPorts(); });

    int asked = 0, toggles = 0;
    auto token = NotificationCenter::defaultCenter().observe(
        QStringLiteral("toggleKeyboardViewer"), [&](const Notification&) { ++toggles; });
    int64_t clock = 0;
    for (int cast = 1; cast <= 2; ++cast) {
        SCOPED_TRACE(cast);
        RemoteControllerContext context;
        context.display = xvfb.display();
        context.askPermission = [&] { ++asked; };
        context.nowMs = [&] { return clock; };
        Device d;
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        auto controller = RemoteController::create(makeDevice(d), std::move(context));
        controller->startController();
        ASSERT_TRUE(
            test::pumpUntil([&] { return fake.remoteControlConnectionsAccepted() == cast; }));
        // Two reads, each marked by the keyboard-viewer key (1 s apart, so each one toggles).
        for (int read = 1; read <= 2; ++read) {
            clock += 1000;
            const int before = toggles;
            fake.sendRemoteControl(recs({{2, 0}, {1, 0}, {1, 0xFFC4}}));
            ASSERT_TRUE(test::pumpUntil([&] { return toggles == before + 1; }));
            EXPECT_EQ(asked, cast);
        }
        controller->stopController();
    }
    EXPECT_EQ(Settings::standard().integerForKey(defaults_key::axAskFirstTime), 0);
    setRuntimeConfig({});
}
