// The automatic-connect rule: the one ".1" receiver is connected by itself only as the gateway of
// the interface its reply came in on; an address known from earlier connections counts for nothing.
#include <gtest/gtest.h>

#include "Discovery/AutoConnectRule.h"

using namespace kelvra;

namespace {

// The gateway list of the arrival interface in most cases; the address under test either is in it
// or is not.
const QStringList kGateway{"192.168.1.1"};

TEST(AutoConnectRule, ConnectsOnlyTheGatewayOfTheArrivalInterfaceAtDotOne) {
    using R = AutoConnectReason;
    struct Case {
        const char* what;
        AutoConnectFacts facts;
        bool connect;
        R reason;
    };
    const Case cases[] = {
        {"the gateway of the arrival interface",
         {false, 1, "192.168.1.1", kGateway},
         true,
         R::Gateway},
        {"one of two default routes on that interface",
         {false, 1, "10.0.0.1", QStringList{"192.168.1.1", "10.0.0.1"}},
         true,
         R::Gateway},
        {"an address used before, on a network whose router is at .254",
         {false, 1, "10.20.30.1", QStringList{"10.20.30.254"}},
         false,
         R::NotTheGateway},
        {"a stranger at another .1", {false, 1, "192.168.7.1", kGateway}, false, R::NotTheGateway},
        {"a stranger on an interface without a gateway",
         {false, 1, "10.0.5.1", QStringList{}},
         false,
         R::NotTheGateway},
        {"the gateway's address, but the interface unknown",
         {false, 1, "192.168.1.1", {}},
         false,
         R::NotTheGateway},
        {"the first run, even the gateway", {true, 1, "192.168.1.1", kGateway}, false, R::FirstRun},
        {"two rows", {false, 2, "192.168.1.1", kGateway}, false, R::NotOneRow},
        {"no row", {false, 0, "", kGateway}, false, R::NotOneRow},
        {"a gateway not at .1",
         {false, 1, "192.168.1.254", QStringList{"192.168.1.254"}},
         false,
         R::NotDotOne},
        {"ends in 11, not 1",
         {false, 1, "192.168.1.11", QStringList{"192.168.1.11"}},
         false,
         R::NotDotOne},
        {"not four parts", {false, 1, "1.1", QStringList{"1.1"}}, false, R::NotDotOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AutoConnectDecision d = decideAutoConnect(c.facts);
        // Both fields are checked, because a refusal for the wrong reason would otherwise pass
        // unnoticed.
        EXPECT_EQ(d.connect, c.connect);
        EXPECT_EQ(d.reason, c.reason) << autoConnectReasonText(d.reason);
    }
}

}  // namespace
