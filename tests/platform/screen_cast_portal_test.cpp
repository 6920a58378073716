// The conversation with a desktop's screen-cast portal, against a fake portal on a private bus:
// what is asked (one monitor, the cursor embedded, kept until revoked, the last restore token), the
// stream granted, a refusal and a portal without monitors, the session the desktop ends, and the
// connected session's share of it: the restore token kept in the settings and sent the next time,
// the stream current while granted. Where the desktop's portal has RemoteDesktop, the screen and
// the receiver's input are asked for in one conversation.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "ConnectSucceedView/ScreenShare.h"
#include "Global/settings.h"
#include "Platform/RemoteDesktopSession.h"
#include "Platform/ScreenCastPortal.h"
#include "Platform/ScreenStream.h"
#include "Platform/Settings.h"
#include "support/FakeBusService.h"
#include "support/FakeScreenCastPortal.h"
#include "support/TestUtil.h"

using namespace kelvra;
using kelvra::test::FakeScreenCastPortal;
using kelvra::test::pumpUntil;

namespace {

// A socket for OpenPipeWireRemote: one end of a pair (the other is kept open by the test).
int socketEnd() {
    static int pair[2] = {-1, -1};
    if (pair[0] < 0) ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    return ::dup(pair[0]);
}

FakeScreenCastPortal::Behaviour granting() {
    FakeScreenCastPortal::Behaviour b;
    b.node = 42;
    b.width = 1280;
    b.height = 720;
    b.remote = socketEnd;
    return b;
}

class ScreenCastPortalTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.address().isEmpty()) << "no dbus-daemon";
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.address(), QStringLiteral("portal-test")));
        ASSERT_TRUE(connection_->isConnected());
    }
    void TearDown() override {
        connection_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("portal-test"));
    }

    struct Outcome {
        std::shared_ptr<ScreenStream> stream;
        QString token;
        std::optional<ScreenCastPortal::Failure> failure;
        int closed = 0;
        bool done() const { return stream || failure; }
    };
    std::unique_ptr<ScreenCastPortal> makePortal(Outcome& out) {
        ScreenCastPortal::Callbacks callbacks;
        callbacks.granted = [&out](std::shared_ptr<ScreenStream> s, const QString& token) {
            out.stream = std::move(s);
            out.token = token;
        };
        callbacks.failed = [&out](ScreenCastPortal::Failure f, const QString&) { out.failure = f; };
        callbacks.closed = [&out] { ++out.closed; };
        return std::make_unique<ScreenCastPortal>(*connection_, std::move(callbacks));
    }

    test::PrivateBus bus_;
    std::unique_ptr<QDBusConnection> connection_;
};

}  // namespace

TEST_F(ScreenCastPortalTest, AsksForOneMonitorWithTheCursorUntilRevokedAndGetsTheStream) {
    FakeScreenCastPortal fake(bus_.address(), granting());
    ASSERT_TRUE(fake.registered());
    EXPECT_TRUE(ScreenCastPortal::isAvailable(*connection_));

    Outcome out;
    auto portal = makePortal(out);
    portal->start(QStringLiteral("earlier-token"));
    ASSERT_TRUE(pumpUntil([&] { return out.done(); }, 10000));
    ASSERT_TRUE(out.stream) << "failure " << int(*out.failure);
    EXPECT_EQ(out.stream->node(), 42u);
    EXPECT_EQ(out.stream->width(), 1280);
    EXPECT_EQ(out.stream->height(), 720);
    const int fd = out.stream->duplicateRemote();
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(out.token, "restore-1");
    EXPECT_TRUE(portal->isGranted());

    std::vector<QString> members;
    for (const QDBusMessage& m : fake.calls()) members.push_back(m.member());
    // The properties of ScreenCast twice (the check, the start), then of RemoteDesktop, which this
    // portal lacks.
    EXPECT_EQ(members, (std::vector<QString>{"GetAll", "GetAll", "GetAll", "CreateSession",
                                             "SelectSources", "Start", "OpenPipeWireRemote"}));
    const QVariantMap select = fake.selectOptions(0);
    EXPECT_EQ(select.value("types").toUInt(), 1u);  // monitors
    EXPECT_EQ(select.value("multiple").toBool(), false);
    EXPECT_EQ(select.value("cursor_mode").toUInt(), 2u);   // embedded
    EXPECT_EQ(select.value("persist_mode").toUInt(), 2u);  // until revoked
    EXPECT_EQ(select.value("restore_token").toString(), "earlier-token");
    // Every step names the session the first one made.
    const QString session =
        qdbus_cast<QDBusObjectPath>(fake.calls("SelectSources")[0].arguments().at(0)).path();
    EXPECT_TRUE(session.startsWith("/org/freedesktop/portal/desktop/session/"));
    EXPECT_EQ(qdbus_cast<QDBusObjectPath>(fake.calls("Start")[0].arguments().at(0)).path(),
              session);

    // Our end of the cast closes the session; no callback follows.
    portal->close();
    ASSERT_TRUE(pumpUntil([&] { return fake.calls("Close").size() == 1; }, 10000));
    EXPECT_EQ(fake.calls("Close")[0].path(), session);
    EXPECT_EQ(out.closed, 0);
}

TEST_F(ScreenCastPortalTest, WhatIsAskedFollowsThePortalsVersionAndCursorModes) {
    struct Case {
        uint32_t version;
        uint32_t cursorModes;
        const char* token;
        bool cursorMode;
        bool persistMode;
        bool restoreToken;
    };
    for (const Case& c : {Case{1, 7, "t", false, false, false},  // before cursor modes
                          Case{3, 1, "t", false, false, false},  // no embedded cursor
                          Case{4, 3, "", true, true, false},     // nothing to restore
                          Case{5, 2, "t", true, true, true}}) {
        FakeScreenCastPortal::Behaviour b = granting();
        b.version = c.version;
        b.cursorModes = c.cursorModes;
        FakeScreenCastPortal fake(bus_.address(), b);
        ASSERT_TRUE(fake.registered());
        Outcome out;
        auto portal = makePortal(out);
        portal->start(QString::fromLatin1(c.token));
        ASSERT_TRUE(pumpUntil([&] { return out.done(); }, 10000)) << c.version;
        EXPECT_TRUE(out.stream) << c.version;
        const QVariantMap select = fake.selectOptions(0);
        EXPECT_EQ(select.contains("cursor_mode"), c.cursorMode) << c.version;
        EXPECT_EQ(select.contains("persist_mode"), c.persistMode) << c.version;
        EXPECT_EQ(select.contains("restore_token"), c.restoreToken) << c.version;
    }
}

TEST_F(ScreenCastPortalTest, RefusalsAndMissingPortalsFail) {
    struct Case {
        const char* name;
        uint32_t sourceTypes;
        uint32_t startResponse;
        bool remote;
        ScreenCastPortal::Failure failure;
    };
    for (const Case& c :
         {Case{"cancelled", 3, 1, true, ScreenCastPortal::Failure::Refused},
          Case{"other", 3, 2, true, ScreenCastPortal::Failure::Failed},
          Case{"windows only", 2, 0, true, ScreenCastPortal::Failure::Unavailable},
          Case{"no PipeWire", 3, 0, false, ScreenCastPortal::Failure::Failed}}) {
        FakeScreenCastPortal::Behaviour b = granting();
        b.sourceTypes = c.sourceTypes;
        b.startResponse = c.startResponse;
        if (!c.remote) b.remote = nullptr;
        FakeScreenCastPortal fake(bus_.address(), b);
        ASSERT_TRUE(fake.registered());
        Outcome out;
        auto portal = makePortal(out);
        portal->start({});
        ASSERT_TRUE(pumpUntil([&] { return out.done(); }, 10000)) << c.name;
        EXPECT_FALSE(out.stream) << c.name;
        ASSERT_TRUE(out.failure) << c.name;
        EXPECT_EQ(*out.failure, c.failure) << c.name;
        EXPECT_FALSE(portal->isBusy()) << c.name;
    }
    // No portal on the bus at all.
    EXPECT_FALSE(ScreenCastPortal::isAvailable(*connection_));
    Outcome out;
    auto portal = makePortal(out);
    portal->start({});
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(*out.failure, ScreenCastPortal::Failure::Unavailable);
}

TEST_F(ScreenCastPortalTest, TheDesktopEndingTheSessionIsTold) {
    FakeScreenCastPortal fake(bus_.address(), granting());
    Outcome out;
    auto portal = makePortal(out);
    portal->start({});
    ASSERT_TRUE(pumpUntil([&] { return out.done(); }, 10000));
    ASSERT_TRUE(out.stream);
    fake.closeSession();
    ASSERT_TRUE(pumpUntil([&] { return out.closed == 1; }, 10000));
    EXPECT_FALSE(portal->isBusy());
    // A session that is over is not closed again.
    portal->close();
    EXPECT_TRUE(fake.calls("Close").empty());
}

// The connected session's share: under Wayland it asks the portal, keeps the restore token in the
// settings and sends it the next time, makes the stream current while granted, and tells a session
// the desktop ends.
TEST_F(ScreenCastPortalTest, TheSessionsShareKeepsTheRestoreTokenAndTheStreamWhileGranted) {
    test::ScopedHome home;
    Settings::reopenStandard(home.path() + "/kelvra.ini");
    const QByteArray oldType = qgetenv("XDG_SESSION_TYPE");
    qputenv("XDG_SESSION_TYPE", "wayland");
    {
        FakeScreenCastPortal fake(bus_.address(), granting());
        ScreenShare share(bus_.address());
        EXPECT_TRUE(share.canRecord());
        EXPECT_FALSE(share.ready());
        int lost = 0;
        share.setLostCallback([&] { ++lost; });

        std::optional<std::optional<ScreenShare::Obstacle>> answer;
        share.request([&](std::optional<ScreenShare::Obstacle> o) { answer = o; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 10000));
        EXPECT_FALSE(answer->has_value());
        EXPECT_TRUE(share.ready());
        ASSERT_TRUE(ScreenStream::current());
        EXPECT_EQ(ScreenStream::current()->node(), 42u);
        EXPECT_EQ(Settings::standard().stringForKey(defaults_key::ScreenCastRestoreToken),
                  "restore-1");
        EXPECT_FALSE(fake.selectOptions(0).contains("restore_token"));

        share.release();
        EXPECT_FALSE(ScreenStream::current());
        EXPECT_FALSE(share.ready());

        // The next cast restores the choice.
        FakeScreenCastPortal::Behaviour b = granting();
        b.restoreToken = "restore-2";
        fake.setBehaviour(b);
        answer.reset();
        share.request([&](std::optional<ScreenShare::Obstacle> o) { answer = o; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 10000));
        EXPECT_EQ(fake.selectOptions(1).value("restore_token").toString(), "restore-1");
        EXPECT_EQ(Settings::standard().stringForKey(defaults_key::ScreenCastRestoreToken),
                  "restore-2");

        // The desktop stops the sharing.
        fake.closeSession();
        ASSERT_TRUE(pumpUntil([&] { return lost == 1; }, 10000));
        EXPECT_FALSE(ScreenStream::current());

        // A refusal is an obstacle.
        b.startResponse = 1;
        fake.setBehaviour(b);
        answer.reset();
        share.request([&](std::optional<ScreenShare::Obstacle> o) { answer = o; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 10000));
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ(**answer, ScreenShare::Obstacle::Refused);
    }
    {
        // Without a portal the screen of a Wayland session cannot be cast at all.
        ScreenShare share(bus_.address());
        EXPECT_FALSE(share.canRecord());
    }
    qputenv("XDG_SESSION_TYPE", oldType);
    if (oldType.isEmpty()) qunsetenv("XDG_SESSION_TYPE");
    Settings::reopenStandard();
}

namespace {

std::vector<QString> membersOf(const std::vector<QDBusMessage>& calls) {
    std::vector<QString> out;
    for (const QDBusMessage& m : calls)
        out.push_back(m.interface().section('.', -1) + "." + m.member());
    return out;
}

}  // namespace

// With RemoteDesktop the user answers once for the screen and the input: the session is the
// remote desktop's, the devices carry what is kept (the restore token the settings hold), the
// monitor is chosen on the same session, and one Start grants the stream with its input. The
// session's end ends the input.
TEST_F(ScreenCastPortalTest, TheScreenAndTheInputAreAskedTogetherWhereTheDesktopHasRemoteDesktop) {
    test::ScopedHome home;
    Settings::reopenStandard(home.path() + "/kelvra.ini");
    Settings::standard().setString("earlier-token", defaults_key::ScreenCastRestoreToken);
    const QByteArray oldType = qgetenv("XDG_SESSION_TYPE");
    qputenv("XDG_SESSION_TYPE", "wayland");
    {
        FakeScreenCastPortal::Behaviour b = granting();
        b.remoteDesktopVersion = 2;
        FakeScreenCastPortal fake(bus_.address(), b);
        ASSERT_TRUE(fake.registered());
        ScreenShare share(bus_.address());
        std::optional<std::optional<ScreenShare::Obstacle>> answer;
        share.request([&](std::optional<ScreenShare::Obstacle> o) { answer = o; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 10000));
        ASSERT_FALSE(answer->has_value());

        EXPECT_EQ(membersOf(fake.calls()),
                  (std::vector<QString>{"Properties.GetAll", "Properties.GetAll",
                                        "RemoteDesktop.CreateSession",
                                        "RemoteDesktop.SelectDevices", "ScreenCast.SelectSources",
                                        "RemoteDesktop.Start", "ScreenCast.OpenPipeWireRemote"}));
        const QVariantMap devices = fake.selectDevicesOptions(0);
        EXPECT_EQ(devices.value("types").toUInt(), 3u);  // keyboard and pointer
        EXPECT_EQ(devices.value("persist_mode").toUInt(), 2u);
        EXPECT_EQ(devices.value("restore_token").toString(), "earlier-token");
        const QVariantMap select = fake.selectOptions(0);
        EXPECT_EQ(select.value("types").toUInt(), 1u);
        EXPECT_EQ(select.value("cursor_mode").toUInt(), 2u);
        EXPECT_FALSE(select.contains("persist_mode"));
        EXPECT_FALSE(select.contains("restore_token"));
        const QString session =
            qdbus_cast<QDBusObjectPath>(fake.calls("SelectDevices")[0].arguments().at(0)).path();
        for (const char* member : {"SelectSources", "Start", "OpenPipeWireRemote"})
            EXPECT_EQ(qdbus_cast<QDBusObjectPath>(fake.calls(member)[0].arguments().at(0)).path(),
                      session)
                << member;

        EXPECT_EQ(Settings::standard().stringForKey(defaults_key::ScreenCastRestoreToken),
                  "restore-1");
        ASSERT_TRUE(ScreenStream::current());
        const std::shared_ptr<RemoteDesktopSession> input = ScreenStream::current()->input();
        ASSERT_TRUE(input);
        EXPECT_EQ(input->sessionPath(), session);
        EXPECT_TRUE(input->allows(RemoteDesktopSession::Keyboard));
        EXPECT_TRUE(input->allows(RemoteDesktopSession::Pointer));

        // The end of the cast closes the session and its input.
        share.release();
        EXPECT_FALSE(input->isOpen());
        ASSERT_TRUE(pumpUntil([&] { return fake.calls("Close").size() == 1; }, 10000));

        // The next cast sends the new token with the devices; the desktop ends that session.
        answer.reset();
        share.request([&](std::optional<ScreenShare::Obstacle> o) { answer = o; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 10000));
        EXPECT_EQ(fake.selectDevicesOptions(1).value("restore_token").toString(), "restore-1");
        ASSERT_TRUE(ScreenStream::current());
        const std::shared_ptr<RemoteDesktopSession> second = ScreenStream::current()->input();
        ASSERT_TRUE(second);
        int lost = 0;
        share.setLostCallback([&] { ++lost; });
        fake.closeSession();
        ASSERT_TRUE(pumpUntil([&] { return lost == 1; }, 10000));
        EXPECT_FALSE(second->isOpen());
        EXPECT_FALSE(second->allows(RemoteDesktopSession::Pointer));
    }
    qputenv("XDG_SESSION_TYPE", oldType);
    if (oldType.isEmpty()) qunsetenv("XDG_SESSION_TYPE");
    Settings::reopenStandard();
}

// What the desktop offers decides the conversation: a portal without RemoteDesktop (wlroots) or
// without a keyboard or pointer to offer keeps the screen-cast one; a RemoteDesktop before
// version 2 keeps nothing; the devices the user allowed are the input's.
TEST_F(ScreenCastPortalTest, TheInputAskedForFollowsWhatTheDesktopOffersAndTheUserAllows) {
    struct Case {
        const char* name;
        uint32_t version;
        uint32_t deviceTypes;
        uint32_t allowed;
        const char* sessionInterface;
        uint32_t typesAsked;  // 0: no SelectDevices
        bool devicesKept;
        uint32_t input;  // the devices of the stream's input; 0: none
    };
    for (const Case& c :
         {Case{"no RemoteDesktop", 0, 7, 3, "ScreenCast", 0, false, 0},
          Case{"touchscreen only", 2, 4, 4, "ScreenCast", 0, false, 0},
          Case{"version 1", 1, 7, 3, "RemoteDesktop", 3, false, 3},
          Case{"pointer only", 2, 2, 2, "RemoteDesktop", 2, true, 2},
          Case{"input refused", 2, 3, 0, "RemoteDesktop", 3, true, 0}}) {
        SCOPED_TRACE(c.name);
        FakeScreenCastPortal::Behaviour b = granting();
        b.remoteDesktopVersion = c.version;
        b.deviceTypes = c.deviceTypes;
        b.devicesAllowed = c.allowed;
        FakeScreenCastPortal fake(bus_.address(), b);
        ASSERT_TRUE(fake.registered());
        Outcome out;
        auto portal = makePortal(out);
        portal->start(QStringLiteral("t"));
        ASSERT_TRUE(pumpUntil([&] { return out.done(); }, 10000));
        ASSERT_TRUE(out.stream);
        ASSERT_EQ(fake.calls("CreateSession").size(), 1u);
        EXPECT_EQ(fake.calls("CreateSession")[0].interface().section('.', -1), c.sessionInterface);
        EXPECT_EQ(fake.calls("Start")[0].interface().section('.', -1), c.sessionInterface);
        EXPECT_EQ(fake.calls("SelectDevices").size(), c.typesAsked ? 1u : 0u);
        if (c.typesAsked) {
            const QVariantMap devices = fake.selectDevicesOptions(0);
            EXPECT_EQ(devices.value("types").toUInt(), c.typesAsked);
            EXPECT_EQ(devices.contains("restore_token"), c.devicesKept);
        }
        // The sources carry what is kept only in a screen-cast session.
        EXPECT_EQ(fake.selectOptions(0).contains("restore_token"), !c.typesAsked);
        const auto input = out.stream->input();
        EXPECT_EQ(input ? input->devices() : 0u, c.input);
    }
}
