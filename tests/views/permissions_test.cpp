// Permissions on Linux: the session kind decides the permission tests, the location watcher
// reports "allowed" once, and in a Wayland session the Cast button shows the permission window,
// which tells the user to use an X11 session and offers no settings button. Under X11 the
// permission window asks whether the receiver may control the mouse and keyboard, and the
// "Allow reverse control" item of the menu bar and of the settings pop-up shows and changes the
// answer: on a private desktop (openbox) at scale 1 and 2, with real keys (XTEST), inside the real
// main window (KELVRA_GRAB_OUT keeps grabs).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Kelvra/AppMenus.h"
#include "Kelvra/MainWindow.h"
#include "Others/FlatButton.h"
#include "Others/OtherTipWindowController.h"
#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Permission/GetPermissionWindowController.h"
#include "Permission/KRLocationServer.h"
#include "Permission/PermissionUtils.h"
#include "Platform/DisplaySession.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Platform/XTestInjector.h"
#include "RemoteControl/RemoteController.h"
#include "RemoteControl/ReverseControlConsent.h"
#include "support/PrivateDesktop.h"
#include "support/TestUtil.h"
#include "support/UncontactedReceiver.h"
#include "support/WidgetsOutside.h"
#include "support/XcbKeys.h"

namespace kelvra {
namespace {

using test::pumpUntil;

// Sets XDG_SESSION_TYPE for the test's life and puts the old value back.
class ScopedSessionType {
public:
    // Both members are read in the initialiser list, before the body overwrites the variable, so
    // they hold the value from before this object. Nested objects must end in reverse order for
    // each to put back what it found.
    explicit ScopedSessionType(const char* type)
        : old_(qgetenv("XDG_SESSION_TYPE")), had_(qEnvironmentVariableIsSet("XDG_SESSION_TYPE")) {
        qputenv("XDG_SESSION_TYPE", type);
    }
    ~ScopedSessionType() {
        // An unset variable is unset again instead of being set to an empty string: qgetenv
        // returns an empty array in both cases, so had_ carries the difference.
        if (had_)
            qputenv("XDG_SESSION_TYPE", old_);
        else
            qunsetenv("XDG_SESSION_TYPE");
    }

private:
    QByteArray old_;
    bool had_;
};

// The table pins the rules through the pure function: the type is compared without regard to case,
// "tty" and an empty type count as X11, and an empty type gives way to a Wayland display name, so
// "" with "wayland-0" is Wayland. The second half checks that PermissionUtils follows the process
// environment.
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
    // With WAYLAND_DISPLAY gone, the answers below depend on XDG_SESSION_TYPE alone, even when the
    // tests are started from a Wayland desktop.
    qunsetenv("WAYLAND_DISPLAY");
    {
        // The inner block puts the old session type back before the Wayland object is made, so
        // that one saves the value the process started with and not "x11".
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

// The status is -1 only until the first getInstance(), so this test needs a process in which
// nothing has made the watcher earlier.
TEST(LocationServer, ReportsAllowedOnceWhenMade) {
    int changes = 0;
    // Observing starts before the watcher is made; an observer added afterwards could miss the
    // single notification.
    auto token = NotificationCenter::defaultCenter().observe(
        "locationAuthorizeChanged", [&](const Notification&) { ++changes; });
    EXPECT_EQ(KRLocationServer::getLocationServerStatus(), -1);
    KRLocationServer* watcher = KRLocationServer::getInstance();
    EXPECT_EQ(KRLocationServer::getLocationServerStatus(), 1);
    EXPECT_TRUE(pumpUntil([&] { return changes == 1; }));
    EXPECT_EQ(KRLocationServer::getInstance(), watcher);
    // The wait above ends as soon as the count is 1. Only by running the event loop for a while
    // longer can a second notification arrive and make the last check fail.
    test::pumpFor(50);
    EXPECT_EQ(changes, 1);
}

// Gives each test a main window over fresh global state and a settings file of its own. home_ is
// declared before window_, so the temporary home exists before SetUp runs and is destroyed last.
class PermissionWindow : public ::testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        // The settings move into the temporary home before the main window is built, so whatever
        // the window reads or writes while it is made stays out of the user's own file.
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        setLocalizationLanguage("en");
        test::fileShareOnLoopback();
        window_ = std::make_unique<MainWindow>();
        KelvraGlobal::setOnlyWindow(window_.get());
        window_->show();
    }
    void TearDown() override {
        // The permission window is one shared object that outlives the fixture; left visible, it
        // would satisfy the next test's wait for it to appear.
        GetPermissionWindowController::sharedGetPermissionWindow()->hide();
        window_.reset();
        KelvraGlobal::resetForTesting();
        // Reopened without the temporary path while home_ still exists, so later tests do not go
        // on using a file in a deleted directory.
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
    // The action is called directly because the button is hidden and a user could not click it.
    // With an identifier the window has no special case for, it must still close the window.
    w->getPermission_openButtonClickAction();
    EXPECT_FALSE(w->isVisible());
}

TEST_F(PermissionWindow, CastInAWaylandSessionShowsTheWindowEachTime) {
    ScopedSessionType wayland("wayland");
    test::chooseUncontactedReceiver(QStringLiteral("Room"));
    // Starts from 1 so that the 0 expected at the end can only come from the clicks on Cast.
    Settings::standard().setInteger(1, "rsAskFirstTime");
    auto* connected = new ConnectSucceedViewController(KelvraGlobal::getChoseDevice());
    window_->setContentView(connected);
    GetPermissionWindowController* w = GetPermissionWindowController::sharedGetPermissionWindow();
    // Two rounds, because a window shown only on the first click would pass a single one: by the
    // second, rsAskFirstTime may already have changed.
    for (int click = 0; click < 2; ++click) {
        connected->connectSucceed_castButton()->click();
        ASSERT_TRUE(pumpUntil([&] { return w->isVisible(); })) << "click " << click;
        EXPECT_TRUE(w->getPermission_text()->text().contains("X11")) << "click " << click;
        EXPECT_FALSE(KelvraGlobal::getIsCasting());
        w->close();
        // Waiting until the window is gone keeps the next round's wait from being met by the
        // window of this one.
        ASSERT_TRUE(pumpUntil([&] { return !w->isVisible(); }));
    }
    EXPECT_EQ(Settings::standard().integerForKey("rsAskFirstTime"), 0);
}

// ---- Reverse control under X11: the question and the menu item -----------------------------------

// Every visible widget of `window` that leaves it, and every label or button whose text needs more
// room than it has.
std::vector<std::string> unfit(QWidget* window) {
    // Collects descriptions instead of failing at once, so callers can poll until the list is
    // empty and then report whatever is left.
    std::vector<std::string> out = test::widgetsOutside(window);
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->isWindow()) continue;
        // heightForWidth gives the height the wrapped text needs at the label's present width: a
        // label 40 high whose text needs 60 is reported. Labels without word wrap are not measured
        // here.
        if (auto* label = qobject_cast<QLabel*>(w);
            label && label->wordWrap() && label->height() < label->heightForWidth(label->width()))
            out.push_back(w->objectName().toStdString() + " cuts its text");
        // The size hint includes the button's padding as well as its title, so a button narrower
        // than its hint has no room for both.
        if (auto* button = qobject_cast<QAbstractButton*>(w);
            button && button->width() < button->sizeHint().width())
            out.push_back(w->objectName().toStdString() + " cuts its title");
    }
    return out;
}

// The Return key as the user types it: through the X server, to whichever window has the focus.
void pressReturn() {
    // A short connection of its own, to the display named by DISPLAY, serves only to look up the
    // keycode. xcb_connect does not return null on failure, hence the error check.
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn));
    // Keycodes depend on the server's keyboard map, so the code is looked up from the keysym of
    // Return on each call.
    const uint8_t code = test::keycodeFor(conn, 0xff0d);
    xcb_disconnect(conn);
    ASSERT_NE(code, 0);
    XTestInjector keys;
    ASSERT_TRUE(keys.open());
    keys.key(code, true);
    // The release must follow the press; otherwise the server would regard Return as held down and
    // could repeat it into the next window.
    keys.key(code, false);
    keys.flush();
}

// Runs in a child process on the private desktop (see the test below).
TEST(ReverseControlConsentView, OnDisplay) {
    const QString dir = qEnvironmentVariable("KELVRA_GRAB_DIR");
    // The parent test sets the directory for the grabs; without it the test skips, so an ordinary
    // run never opens these windows or sends keys to the user's desktop.
    if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of ReverseControlConsentOnDesktop";
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    test::ScopedHome home;
    Settings::reopenStandard(home.path() + "/kelvra.ini");
    setLocalizationLanguage("en");
    KelvraGlobal::resetForTesting();
    test::fileShareOnLoopback();
    // A connected view whose receiver is not contacted.
    test::chooseUncontactedReceiver(QStringLiteral("Room"));

    MainWindow window;
    KelvraGlobal::setOnlyWindow(&window);
    AppMenus menus(&window, {});
    menus.initMenus();
    menus.addListen();
    auto* connected = new ConnectSucceedViewController(KelvraGlobal::getChoseDevice());
    window.setContentView(connected);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Reads the setting anew on each call, as a string, so that a stored "false" can be told from
    // an answer never given.
    auto stored = [] {
        return Settings::standard().stringForKey(defaults_key::ReverseControlAllowed);
    };
    // The connected view's settings pop-up, opened by a click on its button, and its item.
    auto openPopUp = [&]() -> std::pair<QMenu*, QAction*> {
        // The result has three forms: two nulls when no menu opened, a menu with a null item when
        // the entry is missing, or both. Callers must check before using either.
        QTest::mouseClick(connected->connectSucceed_setButton(), Qt::LeftButton);
        QMenu* popup = nullptr;
        pumpUntil([&] {
            popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return popup != nullptr;
        });
        if (!popup) return {nullptr, nullptr};
        EXPECT_TRUE(QTest::qWaitForWindowExposed(popup));
        for (QAction* a : popup->actions())
            if (a->text() == KLocalized("KelvraMenuItem_AllowBackControl")) return {popup, a};
        return {popup, nullptr};
    };
    // The item's mark in a pop-up opened now.
    auto popUpMark = [&] {
        // Opens a new pop-up for every reading, so the mark is the one a user would see now. The
        // lambda returns a value, which rules out ASSERT macros; hence the EXPECTs followed by an
        // early return.
        auto [popup, item] = openPopUp();
        EXPECT_NE(popup, nullptr);
        EXPECT_NE(item, nullptr);
        if (!popup || !item) return false;
        EXPECT_TRUE(item->isCheckable());
        const bool checked = item->isChecked();
        // The stored answer is part of the file name, so the grabs of the different states do not
        // overwrite one another: popup_true_scale1.png after Allow at scale 1.
        popup->grab().save(dir + "/popup_" + stored() + "_scale" + scale + ".png");
        popup->close();
        // Until this pop-up is gone, the next openPopUp() could take it for the new one.
        pumpUntil([] { return QApplication::activePopupWidget() == nullptr; });
        return checked;
    };
    QAction* menuItem = menus.allowBackControl();
    ASSERT_TRUE(menuItem->isCheckable());
    EXPECT_FALSE(menuItem->isChecked());  // never asked
    EXPECT_FALSE(popUpMark());

    GetPermissionWindowController* w = GetPermissionWindowController::sharedGetPermissionWindow();
    auto ask = [&] {
        // The question is requested by notification, with no direct call to the window, so the
        // path from the notification to the visible window is tested too.
        NotificationCenter::defaultCenter().post(kReverseControlAskConsent);
        ASSERT_TRUE(pumpUntil([&] { return w->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        w->activateWindow();
        // The window must be active before pressReturn(), since the X server delivers the key to
        // whichever window has the focus. A failed ASSERT leaves only this lambda, so callers wrap
        // it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(pumpUntil([&] { return w->isActiveWindow(); }, 10000));
    };
    {
        SCOPED_TRACE("the question, and Return on it");
        ASSERT_NO_FATAL_FAILURE(ask());
        EXPECT_EQ(w->getPermission_title()->text(),
                  KLocalized("GetPermission_Title_ReverseControlConsent"));
        EXPECT_EQ(w->getPermission_text()->text(),
                  KLocalized("GetPermission_Text_ReverseControlConsent"));
        EXPECT_TRUE(w->getPermission_openButton()->isVisible());
        EXPECT_EQ(w->getPermission_openButton()->text(), KLocalized("GetPermission_Allow"));
        EXPECT_EQ(w->getPermission_closeButton()->text(), KLocalized("GetPermission_DontAllow"));
        // The window manager places the window (a moment later on a busy machine).
        pumpUntil(
            [&] {
                return unfit(w).empty() &&
                       w->screen()->availableGeometry().contains(w->frameGeometry());
            },
            10000);
        // The wait's own result is dropped on purpose: if it times out, this loop names each
        // widget that still does not fit.
        for (const std::string& problem : unfit(w)) ADD_FAILURE() << problem;
        EXPECT_TRUE(w->screen()->availableGeometry().contains(w->frameGeometry()));
        // Window 0 stands for the whole screen, so this grab also shows the window's frame and
        // position; the next one holds the widget's contents only.
        ASSERT_TRUE(
            w->screen()->grabWindow(0).save(dir + "/question_screen_scale" + scale + ".png"));
        ASSERT_TRUE(w->grab().save(dir + "/question_scale" + scale + ".png"));
        // A Return meant for another window grants nothing: "Don't allow" is the default.
        ASSERT_NO_FATAL_FAILURE(pressReturn());
        ASSERT_TRUE(pumpUntil([&] { return !w->isVisible(); }, 10000));
        // Refusing is stored as an answer, not left as "never asked".
        EXPECT_EQ(stored(), "false");
        EXPECT_FALSE(menuItem->isChecked());
    }
    {
        SCOPED_TRACE("the tip where it is changed");
        NotificationCenter::defaultCenter().post(kReverseControlOffTip);
        OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
        ASSERT_TRUE(pumpUntil([&] { return tip->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tip));
        EXPECT_TRUE(tip->otherTipWindow_textLabel()->text().contains(
            "\"" + KLocalized("KelvraMenuItem_AllowBackControl") + "\""));
        // The layout may settle after the window is exposed, so the fit is polled before it is
        // judged.
        pumpUntil([&] { return unfit(tip).empty(); }, 10000);
        for (const std::string& problem : unfit(tip)) ADD_FAILURE() << problem;
        ASSERT_TRUE(tip->grab().save(dir + "/tip_scale" + scale + ".png"));
        tip->otherTipWindow_button()->click();
        ASSERT_TRUE(pumpUntil([&] { return !tip->isVisible(); }));
    }
    {
        SCOPED_TRACE("Allow");
        ASSERT_NO_FATAL_FAILURE(ask());
        w->getPermission_openButton()->click();
        ASSERT_TRUE(pumpUntil([&] { return !w->isVisible(); }));
        EXPECT_EQ(stored(), "true");
        EXPECT_TRUE(menuItem->isChecked());
        EXPECT_TRUE(popUpMark());
    }
    {
        SCOPED_TRACE("the menu bar's item and the pop-up's");
        // Each trigger flips the checkable item. The answer goes from "true", left by Allow, to
        // "false", back to "true", and then to "false" through the pop-up, with the setting and
        // the mark compared at every step.
        menuItem->trigger();
        EXPECT_EQ(stored(), "false");
        EXPECT_FALSE(menuItem->isChecked());
        EXPECT_FALSE(popUpMark());
        menuItem->trigger();
        EXPECT_EQ(stored(), "true");
        EXPECT_TRUE(menuItem->isChecked());
        auto [popup, item] = openPopUp();
        ASSERT_NE(item, nullptr);
        item->trigger();
        // Triggering the action from code does not close the menu as a click would, so it is
        // closed here.
        popup->close();
        pumpUntil([] { return QApplication::activePopupWidget() == nullptr; });
        EXPECT_EQ(stored(), "false");
        EXPECT_FALSE(menuItem->isChecked());  // follows the pop-up
    }
    {
        SCOPED_TRACE("the main window with its menu bar");
        ASSERT_TRUE(window.grab().save(dir + "/main_scale" + scale + ".png"));
    }
    window.setContentView(nullptr);
}

TEST(ReverseControlConsentOnDesktop, QuestionTipAndMenuItemsAtScaleOneAndTwo) {
    ASSERT_NO_FATAL_FAILURE(test::runAtScaleOneAndTwo(
        "ReverseControlConsentView.OnDisplay", 120000, [](const test::DesktopRun& run) {
            // The exit code alone is not enough: a skipped test also exits with 0, but then the
            // summary counts 0 passed tests instead of 1.
            EXPECT_TRUE(run.exitCode == 0 && run.output.contains("[  PASSED  ] 1 test"))
                << "scale " << run.scale << "\n"
                << run.output.toStdString();
            // Loading the image proves that the child wrote a readable grab. The name must match
            // the one saved in the child, for example question_scale2.png at scale 2.
            EXPECT_FALSE(
                QImage(QString("%1/question_scale%2.png").arg(run.grabDir).arg(run.scale)).isNull())
                << "scale " << run.scale;
        }));
}

}  // namespace
}  // namespace kelvra
