// End to end under a Wayland session: the real program (its tests' build) with
// XDG_SESSION_TYPE=wayland, connected to a whole fake receiver in another network namespace.
// - Without a screen-cast portal, the receiver's start command (768 on the direct-cast heartbeat)
//   casts nothing, not even black: the receiver sees no video SETUP and the heartbeat keeps saying
//   that no cast runs, and the user sees the permission window naming the session.
// - With a screen-cast portal (a fake one on a private bus) granting a PipeWire node (GStreamer's
//   test source on a private PipeWire), the Cast button casts that node: the receiver's decoded
//   pictures show the test source's colour at the source's size.
// - With a portal that has RemoteDesktop too, the receiver's reverse-control records reach the
//   desktop as the portal's Notify calls on the cast stream's node; without RemoteDesktop the
//   permission window says reverse control is not available.
//
// Needs root (network namespaces), ip, Xvfb; the second case also PipeWire, WirePlumber and
// GStreamer's PipeWire elements. Skips with a message otherwise.
#include <gtest/gtest.h>

#include <memory>

#include "RemoteControl/RemoteInputEvent.h"
#include "support/AppUnderTest.h"
#include "support/FakeScreenCastPortal.h"
#include "support/PrivatePipeWire.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

class WaylandCastEndToEnd : public test::AppUnderTest {
protected:
    WaylandCastEndToEnd() : AppUnderTest({.netnsTag = "w"}) {}

    void startReceiver() {
        ASSERT_NO_FATAL_FAILURE(
            startFake(FAKE_SESSION_RECEIVER_BINARY,
                      {"--name", "Wayland Room", "--features", "100140", "--password", "999723"}));
    }
    void startApplication(const char* session, const QString& bus) {
        QProcessEnvironment env = appEnvironment();
        env.insert("KELVRA_TEST_TYPE_ENTRY", "999723");
        env.insert("KELVRA_TEST_SESSION", session);
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("XDG_CURRENT_DESKTOP", "TestDesk");
        env.insert("WAYLAND_DISPLAY", "wayland-kelvra-test");
        if (!bus.isEmpty()) env.insert("DBUS_SESSION_BUS_ADDRESS", bus);
        startApp(KELVRA_TESTHOOKS_BINARY, env);
    }
    static QByteArray remoteRecords(std::initializer_list<std::pair<uint32_t, int32_t>> list) {
        QByteArray records;
        for (const auto& [type, value] : list)
            records += RemoteInputEvent{type, value, 0, 0}.encode();
        return records.toHex();
    }
    bool sawLineStartingWith(test::LineReader& reader, const QByteArray& prefix) {
        for (const QByteArray& l : reader.lines())
            if (l.startsWith(prefix)) return true;
        return false;
    }
    // A private PipeWire whose node `nodeName` shows kColour at 640 x 480, and the fake portal
    // that grants it (with RemoteDesktop of that version; 0: none). Skips where PipeWire is missing.
    // Use with ASSERT_NO_FATAL_FAILURE, then check IsSkipped().
    static constexpr uint32_t kColour = 0x20a0e0;
    void startPortalScreen(const char* nodeName, uint32_t remoteDesktopVersion) {
        if (!test::PrivatePipeWire::available())
            GTEST_SKIP() << "needs pipewire, wireplumber, pw-dump, dbus-daemon, gst-launch-1.0";
        pipewire_ = std::make_unique<test::PrivatePipeWire>();
        QString error;
        ASSERT_TRUE(pipewire_->start(&error)) << error.toStdString();
        node_ = pipewire_->startSolidColour(kColour, 640, 480, nodeName);
        ASSERT_NE(node_, 0u);
        test::FakeScreenCastPortal::Behaviour behaviour;
        behaviour.node = node_;
        behaviour.width = 640;
        behaviour.height = 480;
        test::PrivatePipeWire* pipewire = pipewire_.get();
        behaviour.remote = [pipewire] { return pipewire->connectRemote(); };
        behaviour.remoteDesktopVersion = remoteDesktopVersion;
        portal_ = std::make_unique<test::FakeScreenCastPortal>(pipewire_->busAddress(), behaviour);
        ASSERT_TRUE(portal_->registered());
    }

    std::unique_ptr<test::PrivatePipeWire> pipewire_;
    std::unique_ptr<test::FakeScreenCastPortal> portal_;
    uint32_t node_ = 0;
};

TEST_F(WaylandCastEndToEnd, TheReceiversStartCommandWithoutAPortalCastsNothingAndTellsTheUser) {
    ASSERT_NO_FATAL_FAILURE(startReceiver());
    test::LineReader& fakeOut = fakeOut_;
    test::LineReader& appOut = appOut_;
    // No session bus, so no portal.
    startApplication("watch", {});
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected Wayland Room|10.20.1.20", 20000))
        << appErrors();
    // The direct-cast heartbeat runs; the receiver asks for a cast.
    ASSERT_TRUE(fakeOut.waitForLine("direct 0", 15000)) << fakeErrors();
    ASSERT_NO_FATAL_FAILURE(tellFake("direct 768"));
    ASSERT_TRUE(appOut.waitFor(
        [](const QByteArray& l) {
            return l.startsWith("kelvra-test permission ") && l.contains("Wayland (TestDesk)") &&
                   l.contains("portal");
        },
        20000))
        << appErrors();
    // The heartbeat goes on saying no cast runs; no video was set up, nothing was cast.
    for (int beat = 0; beat < 3; ++beat)
        ASSERT_TRUE(fakeOut.waitForLine("direct 0", 10000)) << beat;
    EXPECT_FALSE(sawLineStartingWith(fakeOut, "direct 1"));
    EXPECT_FALSE(sawLineStartingWith(fakeOut, "rtsp SetupVideo"));
    EXPECT_FALSE(sawLineStartingWith(fakeOut, "video-picture"));
    EXPECT_FALSE(sawLineStartingWith(appOut, "kelvra-test view casting"));

    // The second start command does the same, once more.
    ASSERT_NO_FATAL_FAILURE(tellFake("direct 768"));
    ASSERT_TRUE(appOut.waitFor(
        [](const QByteArray& l) { return l.startsWith("kelvra-test permission "); }, 20000));
    for (int beat = 0; beat < 2; ++beat) ASSERT_TRUE(fakeOut.waitForLine("direct 0", 10000));
    EXPECT_FALSE(sawLineStartingWith(fakeOut, "rtsp SetupVideo"));
}

TEST_F(WaylandCastEndToEnd, TheCastButtonCastsThePortalsPipeWireStream) {
    ASSERT_NO_FATAL_FAILURE(startPortalScreen("kelvra-e2e-screen", 0));
    if (IsSkipped()) return;
    test::PrivatePipeWire& pipewire = *pipewire_;
    test::FakeScreenCastPortal& portal = *portal_;

    ASSERT_NO_FATAL_FAILURE(startReceiver());
    test::LineReader& fakeOut = fakeOut_;
    test::LineReader& appOut = appOut_;
    startApplication("cast", pipewire.busAddress());
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected Wayland Room|10.20.1.20", 20000))
        << appErrors();
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view casting", 20000)) << appErrors();
    ASSERT_TRUE(fakeOut.waitForLine("rtsp SetupVideo", 10000));
    // The receiver decodes the test source's picture at its size.
    ASSERT_TRUE(fakeOut.waitFor(
        [](const QByteArray& l) {
            if (!l.startsWith("video-picture 640 480 ")) return false;
            const uint32_t rgb = l.mid(22).toUInt(nullptr, 16);
            for (int shift : {0, 8, 16})
                if (std::abs(int((rgb >> shift) & 0xff) - int((kColour >> shift) & 0xff)) > 12)
                    return false;
            return true;
        },
        20000))
        << appErrors();
    EXPECT_FALSE(sawLineStartingWith(appOut, "kelvra-test permission"));
    // What was asked of the portal: one monitor, the cursor in the picture, kept until revoked.
    const QVariantMap select = portal.selectOptions(0);
    EXPECT_EQ(select.value("types").toUInt(), 1u);
    EXPECT_EQ(select.value("cursor_mode").toUInt(), 2u);
    EXPECT_EQ(select.value("persist_mode").toUInt(), 2u);

    // This portal has no RemoteDesktop: the receiver's input is not injected, and the user reads
    // why.
    ASSERT_TRUE(sawLineStartingWith(fakeOut, "remote-accepted 1") ||
                fakeOut.waitForLine("remote-accepted 1", 10000))
        << fakeErrors();
    ASSERT_NO_FATAL_FAILURE(tellFake("remote " + remoteRecords({{8, 5500}, {9, 5500}, {2, 0}})));
    EXPECT_TRUE(appOut.waitFor(
        [](const QByteArray& l) {
            return l.startsWith("kelvra-test permission ") && l.contains("Reverse control");
        },
        20000))
        << appErrors();
    EXPECT_TRUE(portal.notifications().empty());
}

TEST_F(WaylandCastEndToEnd, TheReceiversInputReachesTheDesktopThroughTheRemoteDesktopPortal) {
    ASSERT_NO_FATAL_FAILURE(startPortalScreen("kelvra-e2e-input", 2));
    if (IsSkipped()) return;
    test::PrivatePipeWire& pipewire = *pipewire_;
    test::FakeScreenCastPortal& portal = *portal_;
    const uint32_t node = node_;

    ASSERT_NO_FATAL_FAILURE(startReceiver());
    test::LineReader& fakeOut = fakeOut_;
    test::LineReader& appOut = appOut_;
    startApplication("cast", pipewire.busAddress());
    ASSERT_TRUE(appOut.waitForLine("kelvra-test view casting", 30000)) << appErrors();
    ASSERT_TRUE(fakeOut.waitForLine("remote-accepted 1", 10000)) << fakeErrors();
    EXPECT_EQ(portal.calls("SelectDevices").size(), 1u);

    // The middle of the receiver's screen, a left click, the A key down and up.
    ASSERT_NO_FATAL_FAILURE(tellFake(
        "remote " + remoteRecords({{8, 5500}, {9, 5500}, {5, 0}, {4, 0}, {2, 0}, {1, 0}})));
    const std::vector<QString> expected = {
        QStringLiteral("NotifyPointerMotionAbsolute %1 320 240").arg(node),
        "NotifyPointerButton 272 1", "NotifyPointerButton 272 0", "NotifyKeyboardKeycode 30 1",
        "NotifyKeyboardKeycode 30 0"};
    EXPECT_TRUE(
        test::pumpUntil([&] { return portal.notifications().size() >= expected.size(); }, 20000))
        << appErrors();
    EXPECT_EQ(portal.notifications(), expected);
    EXPECT_FALSE(sawLineStartingWith(appOut, "kelvra-test permission"));
}

}  // namespace
}  // namespace kelvra
