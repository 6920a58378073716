// Reverse control in a Wayland session: the records the fake receiver sends reach the desktop as
// the remote-desktop portal's Notify calls (a fake portal on a private bus) on the session granted
// with the cast's stream, in the stream's pixels, and nothing reaches the X server (Xwayland, here
// a private Xvfb) by XTEST, and without the question an X11 session asks (the portal's dialog
// was it). Without an input grant (a portal without RemoteDesktop, the input
// refused, the session ended by the desktop) nothing is injected anywhere and the permission
// window is asked for.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusObjectPath>

#include <sys/socket.h>
#include <unistd.h>

#include "Global/RuntimeConfig.h"
#include "Global/settings.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RemoteDesktopSession.h"
#include "Platform/ScreenCastPortal.h"
#include "Platform/ScreenStream.h"
#include "Platform/Settings.h"
#include "RemoteControl/RemoteController.h"
#include "RemoteControl/RemoteInputEvent.h"
#include "support/FakeBusService.h"
#include "support/FakeMirrorReceiver.h"
#include "support/FakeScreenCastPortal.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

// Readable failures.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace kelvra;
using kelvra::test::FakeScreenCastPortal;
using kelvra::test::pumpUntil;

namespace {

constexpr int kStreamWidth = 1280;
constexpr int kStreamHeight = 720;

QByteArray recs(std::initializer_list<std::pair<uint32_t, int32_t>> list) {
    QByteArray out;
    for (const auto& [t, v] : list) out += RemoteInputEvent{t, v, 0, 0}.encode();
    return out;
}

// What the X server shows of injected input: the pointer's place, the keys and buttons down.
struct XState {
    int x = -1, y = -1, keys = -1;
    uint16_t buttons = 0xffff;
    bool operator==(const XState&) const = default;
};

XState xState(xcb_connection_t* conn) {
    XState s;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    if (auto* p = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, screen->root), nullptr)) {
        s.x = p->root_x;
        s.y = p->root_y;
        s.buttons = p->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
        free(p);
    }
    if (auto* k = xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr)) {
        s.keys = 0;
        for (uint8_t byte : k->keys) s.keys += __builtin_popcount(byte);
        free(k);
    }
    return s;
}

class WaylandRemoteControl : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.address().isEmpty()) << "no dbus-daemon";
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.address(), QStringLiteral("remote-test")));
        ASSERT_TRUE(connection_->isConnected());
        ASSERT_TRUE(xvfb_.start(kStreamWidth, 800, 24)) << xvfb_.errorString();
        conn_ = xcb_connect(xvfb_.display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn_));
        oldType_ = qgetenv("XDG_SESSION_TYPE");
        oldDisplay_ = qgetenv("DISPLAY");
        qputenv("XDG_SESSION_TYPE", "wayland");
        qputenv("DISPLAY", QByteArray::fromStdString(xvfb_.display()));
        Settings::reopenStandard();
        test::changeConfig([&](RuntimeConfig& c) {
            c.cast = receiver_.castPorts();
            c.captureDisplay = xvfb_.display();
        });
        toggles_ = NotificationCenter::defaultCenter().observe(
            QStringLiteral("toggleKeyboardViewer"), [this](const Notification&) { ++toggled_; });
        untouched_ = xState(conn_);
    }
    void TearDown() override {
        if (controller_) controller_->stopController();
        controller_.reset();
        ScreenStream::setCurrent(nullptr);
        portal_.reset();
        fake_.reset();
        setRuntimeConfig({});
        qputenv("XDG_SESSION_TYPE", oldType_);
        if (oldType_.isEmpty()) qunsetenv("XDG_SESSION_TYPE");
        qputenv("DISPLAY", oldDisplay_);
        if (conn_) xcb_disconnect(conn_);
        connection_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("remote-test"));
    }

    // The cast's grant, as the connected session makes it current.
    void grant(FakeScreenCastPortal::Behaviour b) {
        static int pair[2] = {-1, -1};
        if (pair[0] < 0) ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        b.node = 42;
        b.width = kStreamWidth;
        b.height = kStreamHeight;
        b.remote = [] { return ::dup(pair[0]); };
        fake_ = std::make_unique<FakeScreenCastPortal>(bus_.address(), b);
        ASSERT_TRUE(fake_->registered());
        std::shared_ptr<ScreenStream> stream;
        ScreenCastPortal::Callbacks callbacks;
        callbacks.granted = [&](std::shared_ptr<ScreenStream> s, const QString&) {
            stream = std::move(s);
        };
        callbacks.closed = [this] { ++closed_; };
        portal_ = std::make_unique<ScreenCastPortal>(*connection_, std::move(callbacks));
        portal_->start({});
        ASSERT_TRUE(pumpUntil([&] { return stream != nullptr; }, 10000));
        ScreenStream::setCurrent(stream);
    }

    void startController() {
        RemoteControllerContext context;
        context.isPaused = [] { return false; };
        context.askPermission = [this] { ++asked_; };
        context.consentUi = consent_;
        context.nowMs = [this] { return clock_; };
        Device d;
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        controller_ = RemoteController::create(makeDevice(d), std::move(context));
        const int accepted = receiver_.remoteControlConnectionsAccepted();
        controller_->startController();
        ASSERT_TRUE(pumpUntil(
            [&] { return receiver_.remoteControlConnectionsAccepted() == accepted + 1; }));
    }

    // Sends `records` with the keyboard-viewer key behind them and waits until they were read.
    void sendAndWait(const QByteArray& records) {
        clock_ += 1000;
        const int before = toggled_;
        receiver_.sendRemoteControl(records + recs({{1, 0xFFC4}}));
        ASSERT_TRUE(pumpUntil([&] { return toggled_ == before + 1; }, 10000));
    }

    std::vector<QString> notes(size_t count) {
        pumpUntil([&] { return fake_->notifications().size() >= count; }, 10000);
        return fake_->notifications();
    }

    test::PrivateBus bus_;
    std::unique_ptr<QDBusConnection> connection_;
    test::PrivateXvfb xvfb_;
    xcb_connection_t* conn_ = nullptr;
    XState untouched_;
    QByteArray oldType_, oldDisplay_;
    test::ScopedHome home_;
    test::FakeMirrorReceiver receiver_;
    std::unique_ptr<FakeScreenCastPortal> fake_;
    std::unique_ptr<ScreenCastPortal> portal_;
    std::shared_ptr<RemoteController> controller_;
    NotificationCenter::Token toggles_;
    int toggled_ = 0;
    int asked_ = 0;
    // The user's own consent is never asked here: the portal's dialog was the question.
    struct CountingConsentUi final : ReverseControlConsentUi {
        int shown = 0;
        void askReverseControl() override { ++shown; }
        void showReverseControlOffTip() override { ++shown; }
    };
    std::shared_ptr<CountingConsentUi> consent_ = std::make_shared<CountingConsentUi>();
    int closed_ = 0;
    int64_t clock_ = 0;
};

}  // namespace

TEST_F(WaylandRemoteControl, TheReceiversInputArrivesAsPortalCallsAndIsReleasedWhenControlEnds) {
    FakeScreenCastPortal::Behaviour b;
    b.remoteDesktopVersion = 2;
    ASSERT_NO_FATAL_FAILURE(grant(b));
    ASSERT_NO_FATAL_FAILURE(startController());

    const std::vector<QString> expected = {
        // Fractions of 11000 of the stream: the middle, beyond the edges held inside.
        "NotifyPointerMotionAbsolute 42 640 360",
        "NotifyPointerMotionAbsolute 42 1279 0",
        // A quarter, then a relative pair from there.
        "NotifyPointerMotionAbsolute 42 320 180",
        "NotifyPointerMotionAbsolute 42 327 177",
        // Left down and up, right down and up (BTN_LEFT, BTN_RIGHT).
        "NotifyPointerButton 272 1",
        "NotifyPointerButton 272 0",
        "NotifyPointerButton 273 1",
        "NotifyPointerButton 273 0",
        // A 2 then an 8: the A key (evdev 30) down and up.
        "NotifyKeyboardKeycode 30 1",
        "NotifyKeyboardKeycode 30 0",
        // 65 typed: the keysym of 'A'; a new line is Return.
        "NotifyKeyboardKeysym 65 1",
        "NotifyKeyboardKeysym 65 0",
        "NotifyKeyboardKeysym 65293 1",
        "NotifyKeyboardKeysym 65293 0",
        // A scroll of 3 pixels: a step down; after a 14 of -12, two steps to the left.
        "NotifyPointerAxisDiscrete 0 1",
        "NotifyPointerAxisDiscrete 1 -2",
    };
    ASSERT_NO_FATAL_FAILURE(
        sendAndWait(recs({{8, 5500}, {9, 5500}, {8, 20000}, {9, -40}, {8, 2750}, {9, 2750}, {6, 7},
                          {7, -3},   {5, 0},    {4, 0},     {5, 1},   {4, 1},    {2, 0},    {8, 0},
                          {13, 65},  {13, 10},  {14, 0},    {10, 3},  {14, -12}, {10, 0}})));
    QString session;
    EXPECT_EQ(notes(expected.size()), expected);
    fake_->notifications(&session);
    EXPECT_EQ(session, ScreenStream::current()->input()->sessionPath());
    EXPECT_EQ(asked_, 0);
    // Never asked under X11 terms, yet the portal's grant lets the input in.
    EXPECT_FALSE(Settings::standard().hasStoredValue(defaults_key::ReverseControlAllowed));
    EXPECT_EQ(consent_->shown, 0);

    // Held when the control ends: a key and the left button are let go.
    ASSERT_NO_FATAL_FAILURE(sendAndWait(recs({{2, 0}, {2, 56}, {5, 0}})));
    controller_->stopController();
    std::vector<QString> all = notes(expected.size() + 6);
    ASSERT_EQ(all.size(), expected.size() + 6);
    std::vector<QString> releases(all.end() - 3, all.end());
    std::sort(releases.begin(), releases.end());
    EXPECT_EQ(releases,
              (std::vector<QString>{"NotifyKeyboardKeycode 30 0", "NotifyKeyboardKeycode 42 0",
                                    "NotifyPointerButton 272 0"}));
    // Nothing went to the X server.
    EXPECT_EQ(xState(conn_), untouched_);
}

// Without an input grant the receiver's records move nothing, press nothing in the X server, and
// ask for the permission window once.
TEST_F(WaylandRemoteControl, WithoutAnInputGrantNothingIsInjectedAndThePermissionWindowIsAsked) {
    struct Case {
        const char* name;
        uint32_t remoteDesktopVersion;
        uint32_t devicesAllowed;
        bool endedByDesktop;
    };
    for (const Case& c : {Case{"no RemoteDesktop", 0, 3, false}, Case{"input refused", 2, 0, false},
                          Case{"ended by the desktop", 2, 3, true}}) {
        SCOPED_TRACE(c.name);
        FakeScreenCastPortal::Behaviour b;
        b.remoteDesktopVersion = c.remoteDesktopVersion;
        b.devicesAllowed = c.devicesAllowed;
        ASSERT_NO_FATAL_FAILURE(grant(b));
        asked_ = 0;
        ASSERT_NO_FATAL_FAILURE(startController());
        size_t before = 0;
        if (c.endedByDesktop) {
            // Input works until the desktop ends the session, with a key held.
            ASSERT_NO_FATAL_FAILURE(sendAndWait(recs({{2, 0}})));
            EXPECT_EQ(notes(1), std::vector<QString>{"NotifyKeyboardKeycode 30 1"});
            const int closed = closed_;
            fake_->closeSession();
            ASSERT_TRUE(pumpUntil([&] { return closed_ == closed + 1; }, 10000));
            before = 1;
        }
        for (int batch = 0; batch < 2; ++batch)
            ASSERT_NO_FATAL_FAILURE(sendAndWait(
                recs({{8, 2750}, {9, 2750}, {5, 0}, {2, 0}, {13, 65}, {14, 0}, {10, 30}})));
        EXPECT_EQ(asked_, 1);
        controller_->stopController();
        controller_.reset();
        // Nothing on the portal (an ended session is not called), nothing in the X server.
        EXPECT_EQ(fake_->notifications().size(), before);
        EXPECT_EQ(xState(conn_), untouched_);
        ScreenStream::setCurrent(nullptr);
        portal_.reset();
        fake_.reset();
    }
}
