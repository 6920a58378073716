// Permissions on Linux: the session kind decides the permission tests, the location watcher
// reports "allowed" once, and in a Wayland session the Cast button shows the permission window,
// which tells the user to use an X11 session and offers no settings button.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "Global/KelvraGlobal.h"
#include "Kelvra/MainWindow.h"
#include "Others/FlatButton.h"
#include "Permission/GetPermissionWindowController.h"
#include "Permission/KRLocationServer.h"
#include "Permission/PermissionUtils.h"
#include "Platform/DisplaySession.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

using test::pumpUntil;

// Sets XDG_SESSION_TYPE for the test's life and puts the old value back.
class ScopedSessionType {
public:
    explicit ScopedSessionType(const char* type)
        : old_(qgetenv("XDG_SESSION_TYPE")), had_(qEnvironmentVariableIsSet("XDG_SESSION_TYPE")) {
        qputenv("XDG_SESSION_TYPE", type);
    }
    ~ScopedSessionType() {
        if (had_)
            qputenv("XDG_SESSION_TYPE", old_);
        else
            qunsetenv("XDG_SESSION_TYPE");
    }

private:
    QByteArray old_;
    bool had_;
};

TEST(DisplaySession, KindFromTheEnvironment) {
    struct Case {
        const char* type;
        const char* waylandDisplay;
        DisplaySessionKind kind;
    };
    for (const Case& c :
         {Case{"x11", "", DisplaySessionKind::X11}, Case{"", "", DisplaySessionKind::X11},
          Case{"tty", "", DisplaySessionKind::X11},
          Case{"wayland", "", DisplaySessionKind::Wayland},
          Case{"Wayland", "", DisplaySessionKind::Wayland},
          Case{"", "wayland-0", DisplaySessionKind::Wayland}}) {
        EXPECT_EQ(displaySessionKindFrom(c.type, c.waylandDisplay), c.kind)
            << c.type << "/" << c.waylandDisplay;
    }
    qunsetenv("WAYLAND_DISPLAY");
    {
        ScopedSessionType x11("x11");
        EXPECT_TRUE(PermissionUtils::canRecordScreen());
        EXPECT_TRUE(PermissionUtils::isScreenRecordingGranted());
        EXPECT_TRUE(PermissionUtils::isHidPermissionGranted());
    }
    ScopedSessionType wayland("wayland");
    EXPECT_FALSE(PermissionUtils::canRecordScreen());
    EXPECT_FALSE(PermissionUtils::isScreenRecordingGranted());
    EXPECT_FALSE(PermissionUtils::isHidPermissionGranted());
}

TEST(LocationServer, ReportsAllowedOnceWhenMade) {
    int changes = 0;
    auto token = NotificationCenter::defaultCenter().observe(
        "locationAuthorizeChanged", [&](const Notification&) { ++changes; });
    EXPECT_EQ(KRLocationServer::getLocationServerStatus(), -1);
    KRLocationServer* watcher = KRLocationServer::getInstance();
    EXPECT_EQ(KRLocationServer::getLocationServerStatus(), 1);
    EXPECT_TRUE(pumpUntil([&] { return changes == 1; }));
    EXPECT_EQ(KRLocationServer::getInstance(), watcher);
    test::pumpFor(50);
    EXPECT_EQ(changes, 1);
}

class PermissionWindow : public ::testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        setLocalizationLanguage("en");
        test::fileShareOnLoopback();
        window_ = std::make_unique<MainWindow>();
        KelvraGlobal::setOnlyWindow(window_.get());
        window_->show();
    }
    void TearDown() override {
        GetPermissionWindowController::sharedGetPermissionWindow()->hide();
        window_.reset();
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }
    test::ScopedHome home_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(PermissionWindow, ShowsItsTextsWithoutASettingsButtonAndAnyIdentifierOnlyCloses) {
    GetPermissionWindowController* w = GetPermissionWindowController::sharedGetPermissionWindow();
    w->showPermission("Title", "Use an X11 session", "somethingElse");
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->getPermission_title()->text(), "Title");
    EXPECT_EQ(w->getPermission_text()->text(), "Use an X11 session");
    EXPECT_FALSE(w->getPermission_openButton()->isVisible());
    EXPECT_TRUE(w->getPermission_closeButton()->isVisible());
    w->getPermission_openButtonClickAction();
    EXPECT_FALSE(w->isVisible());
}

TEST_F(PermissionWindow, CastInAWaylandSessionShowsTheWindowEachTime) {
    ScopedSessionType wayland("wayland");
    // A Windows receiver: no heartbeat, no master control (see the session view tests).
    KelvraGlobal::setIsWindowReceiver(true);
    Device d;
    d.setMDevicename("Room");
    d.setMHostIp("192.168.10.24");
    d.setMServer_features(0x100);
    KelvraGlobal::setChoseDevice(makeDevice(d));
    Settings::standard().setInteger(1, "rsAskFirstTime");
    auto* connected = new ConnectSucceedViewController(KelvraGlobal::getChoseDevice());
    window_->setContentView(connected);
    GetPermissionWindowController* w = GetPermissionWindowController::sharedGetPermissionWindow();
    for (int click = 0; click < 2; ++click) {
        connected->connectSucceed_castButton()->click();
        ASSERT_TRUE(pumpUntil([&] { return w->isVisible(); })) << "click " << click;
        EXPECT_TRUE(w->getPermission_text()->text().contains("X11")) << "click " << click;
        EXPECT_FALSE(KelvraGlobal::getIsCasting());
        w->close();
        ASSERT_TRUE(pumpUntil([&] { return !w->isVisible(); }));
    }
    EXPECT_EQ(Settings::standard().integerForKey("rsAskFirstTime"), 0);
}

}  // namespace
}  // namespace kelvra
