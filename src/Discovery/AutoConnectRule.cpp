/*
 * Decides by successive exclusion whether the single listed receiver is connected unasked, and
 * pairs each outcome with a reason that can be turned into text.
 */
#include "Discovery/AutoConnectRule.h"

namespace kelvra {

AutoConnectDecision decideAutoConnect(const AutoConnectFacts& facts) {
    if (facts.firstRun) return {false, AutoConnectReason::FirstRun};
    // The count comes before the address because rowAddress describes a row only when there is
    // exactly one.
    if (facts.rows != 1) return {false, AutoConnectReason::NotOneRow};
    const QStringList parts = facts.rowAddress.split(QLatin1Char('.'));
    // The whole last part is compared as text, so "11" or "01" fails.
    if (parts.size() != 4 || parts[3] != QLatin1String("1"))
        return {false, AutoConnectReason::NotDotOne};
    if (facts.arrivalGateways && facts.arrivalGateways->contains(facts.rowAddress))
        return {true, AutoConnectReason::Gateway};
    return {false, AutoConnectReason::NotTheGateway};
}

const char* autoConnectReasonText(AutoConnectReason reason) {
    switch (reason) {
    case AutoConnectReason::FirstRun:
        return "first run";
    case AutoConnectReason::NotOneRow:
        return "not one row";
    case AutoConnectReason::NotDotOne:
        return "not .1";
    case AutoConnectReason::Gateway:
        return "gateway";
    case AutoConnectReason::NotTheGateway:
        return "not the gateway";
    }
    return "?";
}

}  // namespace kelvra
