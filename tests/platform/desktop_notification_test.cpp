// Desktop notifications against a fake notification service on a private bus: what the service
// is given, and the answer the caller gets when there is no service, a failing one, or no bus.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>

#include <optional>

#include "Platform/DesktopNotification.h"
#include "support/FakeBusService.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::FakeBusService;
using test::PrivateBus;
using test::pumpUntil;

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";

// Sends one notification and waits for its answer (asserting that it never comes within the call).
std::optional<bool> notifyAndWait(const QString& summary, const QString& body,
                                  const QString& bus) {
    std::optional<bool> shown;
    bool returned = false;
    showDesktopNotification(
        summary, body,
        [&](bool s) {
            EXPECT_TRUE(returned) << "answered from within the call";
            shown = s;
        },
        bus);
    returned = true;
    pumpUntil([&] { return shown.has_value(); }, 15000);
    return shown;
}

}  // namespace

TEST(DesktopNotification, TheServiceGetsTheApplicationsNotificationAndTheCallerItsAnswer) {
    PrivateBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    FakeBusService service(bus.address(), kService, kPath,
                           [](const QDBusMessage&, QString*) -> QVariantList {
                               return {QVariant::fromValue(uint(7))};
                           });
    ASSERT_TRUE(service.registered());
    const QString body =
        "This cast carries no sound: the sound server has no output named \"VoriReruv\".";
    EXPECT_EQ(notifyAndWait("Casting without sound", body, bus.address()), true);

    const std::vector<QDBusMessage> calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    const QDBusMessage& notify = calls[0];
    EXPECT_EQ(notify.interface(), kService);
    EXPECT_EQ(notify.member(), "Notify");
    EXPECT_EQ(notify.signature(), "susssasa{sv}i");
    const QVariantList a = notify.arguments();
    ASSERT_EQ(a.size(), 8);
    EXPECT_EQ(a[0].toString(), "Kelvra");  // the application's name
    EXPECT_EQ(a[1].toUInt(), 0u);          // a new notification
    EXPECT_EQ(a[2].toString(), "kelvra");  // its icon
    EXPECT_EQ(a[3].toString(), "Casting without sound");
    EXPECT_EQ(a[4].toString(), body);
    const QVariantMap hints = qdbus_cast<QVariantMap>(a[6]);
    EXPECT_EQ(hints.value("desktop-entry").toString(), "kelvra");
    EXPECT_EQ(a[7].toInt(), -1);  // as long as the desktop shows notifications
}

TEST(DesktopNotification, WithoutAServiceAFailingOneOrABusTheCallerHearsThatNothingShowed) {
    PrivateBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    EXPECT_EQ(notifyAndWait("a", "b", bus.address()), false) << "no service on the bus";
    {
        FakeBusService failing(bus.address(), kService, kPath,
                               [](const QDBusMessage&, QString* error) -> QVariantList {
                                   *error = "too many notifications";
                                   return {};
                               });
        ASSERT_TRUE(failing.registered());
        EXPECT_EQ(notifyAndWait("a", "b", bus.address()), false) << "a refusal";
        EXPECT_EQ(failing.calls().size(), 1u);
    }
    EXPECT_EQ(notifyAndWait("a", "b", "unix:path=/nonexistent/kelvra-bus"), false) << "no bus";
}
