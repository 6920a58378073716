// The display-sleep assertion and the sleep watcher against fake desktop services on a private bus.
#include <gtest/gtest.h>

#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/PowerAssertion.h"
#include "Platform/SleepWatcher.h"
#include "support/FakeBusService.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::FakeBusService;
using test::PrivateBus;
using test::pumpUntil;

namespace {

// Answers Inhibit with a cookie of 4242 and other calls with an empty reply. The value is an
// explicit uint because the D-Bus type of the reply follows from the QVariant's type.
FakeBusService::Handler screenSaver() {
    return [](const QDBusMessage& m, QString*) -> QVariantList {
        if (m.member() == "Inhibit") return {QVariant::fromValue(uint(4242))};
        return {};
    };
}

}  // namespace

TEST(DisplaySleepAssertion, HeldWithTheScreenSaversCookieAndGivenBack) {
    PrivateBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    FakeBusService saver(bus.address(), "org.freedesktop.ScreenSaver",
                         "/org/freedesktop/ScreenSaver", screenSaver());
    ASSERT_TRUE(saver.registered());
    {
        // The inner scope ends the assertion's life before the recorded calls are read, so its
        // destructor has to have sent UnInhibit by then.
        auto assertion = preventDisplaySleep("Brisvel is casting", bus.address());
        EXPECT_TRUE(assertion->isHeld());
        EXPECT_EQ(assertion->id(), 4242u);
    }
    std::vector<QString> members;
    // Only calls on the screen saver's interface count, so other traffic to the fake service
    // cannot upset the comparison.
    for (const auto& c : saver.calls())
        if (c.interface() == "org.freedesktop.ScreenSaver") members.push_back(c.member());
    ASSERT_EQ(members, (std::vector<QString>{"Inhibit", "UnInhibit"}));
    const auto calls = saver.calls();
    // The search cannot come back empty, as the assertion above has already required an Inhibit
    // call. The reference points into the local list, which outlives it.
    const QDBusMessage& inhibit =
        *std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.member() == "Inhibit"; });
    // Inhibit takes the application's name first and the reason second. value() gives an invalid
    // QVariant for a missing argument, so a short call fails the comparison instead of reading out
    // of range.
    EXPECT_EQ(inhibit.arguments().value(1).toString(), "Brisvel is casting");
    const QDBusMessage& release = calls.back();
    // The cookie handed out by Inhibit has to come back, since it tells the service which
    // inhibition to end.
    EXPECT_EQ(release.arguments().value(0).toUInt(), 4242u);
}

TEST(DisplaySleepAssertion, WithoutTheServiceOrABusNothingIsHeld) {
    PrivateBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    // A failure still gives an object that can be asked, with isHeld() false and an id of 0.
    auto none = preventDisplaySleep("Brisvel is casting", bus.address());
    EXPECT_FALSE(none->isHeld());
    EXPECT_EQ(none->id(), 0u);
    auto noBus = preventDisplaySleep("Brisvel is casting", "unix:path=/nonexistent/kelvra-bus");
    EXPECT_FALSE(noBus->isHeld());
}

TEST(SleepWatcher, PrepareForSleepPostsWillSleepAndDidWakeAndHoldsADelayLock) {
    PrivateBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    // The read end of this pipe plays the lock descriptor that the login service would hand out.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    FakeBusService login(bus.address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                         [&](const QDBusMessage& m, QString*) -> QVariantList {
                             // QDBusUnixFileDescriptor duplicates the descriptor it is given, so
                             // the test still owns both ends and closes them itself.
                             if (m.member() == "Inhibit")
                                 return {QVariant::fromValue(QDBusUnixFileDescriptor(pipeFds[0]))};
                             return {};
                         });
    ASSERT_TRUE(login.registered());
    std::vector<QString> seen;
    // Both observers are registered before the watcher exists and write to a list declared before
    // them, in the order in which the notifications are posted.
    auto willSleep = workspaceNotificationCenter().observe(
        kWorkspaceWillSleepNotification, [&](const Notification& n) { seen.push_back(n.name); });
    auto didWake = workspaceNotificationCenter().observe(
        kWorkspaceDidWakeNotification, [&](const Notification& n) { seen.push_back(n.name); });
    SleepWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.isWatching());
    EXPECT_TRUE(watcher.holdsDelayLock());
    // Inhibit's arguments are what, who, why and mode. A "delay" lock only postpones the sleep,
    // where "block" would forbid it.
    const auto inhibit = login.calls().back();
    EXPECT_EQ(inhibit.arguments().value(0).toString(), "sleep");
    EXPECT_EQ(inhibit.arguments().value(3).toString(), "delay");

    // The signal's argument is true just before the system sleeps and false after it has woken.
    login.emitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", {true});
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], kWorkspaceWillSleepNotification);
    // The lock goes shortly after the observers have run, so the system can sleep.
    EXPECT_TRUE(pumpUntil([&] { return !watcher.holdsDelayLock(); }, 3000));
    login.emitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", {false});
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], kWorkspaceDidWakeNotification);
    // The lock was given up for the sleep, so holding one now means that the watcher took a new
    // lock on waking, ready for the next sleep.
    EXPECT_TRUE(watcher.holdsDelayLock());
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(SleepWatcher, WithoutABusItWatchesNothing) {
    // The constructor has to cope with a bus it cannot reach and leave an object that reports
    // neither a watch nor a lock.
    SleepWatcher watcher("unix:path=/nonexistent/kelvra-bus");
    EXPECT_FALSE(watcher.isWatching());
    EXPECT_FALSE(watcher.holdsDelayLock());
}
