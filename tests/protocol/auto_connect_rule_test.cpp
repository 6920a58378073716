// The automatic-connect rule: the one ".1" receiver is connected by itself only as the gateway of
// the interface its reply came in on, or as a receiver known from the history at that address.
#include <gtest/gtest.h>

#include "Discovery/AutoConnectRule.h"

using namespace kelvra;

namespace {

const QStringList kGateway{"192.168.1.1"};

TEST(AutoConnectRule, ConnectsOnlyTheGatewayOrAKnownReceiverAtDotOne) {
    using R = AutoConnectReason;
    struct Case {
        const char* what;
        AutoConnectFacts facts;
        bool connect;
        R reason;
    };
    const Case cases[] = {
        {"the gateway of the arrival interface",
         {false, 1, "192.168.1.1", kGateway, false},
         true,
         R::Gateway},
        {"one of two default routes on that interface",
         {false, 1, "10.0.0.1", QStringList{"192.168.1.1", "10.0.0.1"}, false},
         true,
         R::Gateway},
        {"known from the history", {false, 1, "10.0.5.1", QStringList{}, true}, true, R::History},
        {"known from the history, the interface unknown",
         {false, 1, "10.0.5.1", {}, true},
         true,
         R::History},
        {"a stranger at another .1", {false, 1, "192.168.7.1", kGateway, false}, false, R::Neither},
        {"a stranger on an interface without a gateway",
         {false, 1, "10.0.5.1", QStringList{}, false},
         false,
         R::Neither},
        {"the gateway's address, but the interface unknown",
         {false, 1, "192.168.1.1", {}, false},
         false,
         R::Neither},
        {"the first run, even the gateway",
         {true, 1, "192.168.1.1", kGateway, true},
         false,
         R::FirstRun},
        {"two rows", {false, 2, "192.168.1.1", kGateway, true}, false, R::NotOneRow},
        {"no row", {false, 0, "", kGateway, false}, false, R::NotOneRow},
        {"a gateway not at .1",
         {false, 1, "192.168.1.254", QStringList{"192.168.1.254"}, true},
         false,
         R::NotDotOne},
        {"ends in 11, not 1",
         {false, 1, "192.168.1.11", QStringList{"192.168.1.11"}, true},
         false,
         R::NotDotOne},
        {"not four parts", {false, 1, "1.1", QStringList{"1.1"}, true}, false, R::NotDotOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AutoConnectDecision d = decideAutoConnect(c.facts);
        EXPECT_EQ(d.connect, c.connect);
        EXPECT_EQ(d.reason, c.reason) << autoConnectReasonText(d.reason);
    }
}

}  // namespace
