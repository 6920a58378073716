#pragma once
// Whether the device list connects its one receiver by itself at start, and why.
//
// The automatic connect is meant for one case: this computer has joined the receiver's own
// network, where the receiver is the router at ".1". So the one listed receiver is connected
// without the user's choice only when, on a run that is not the first after installation, the
// list holds exactly that one row, its address ends in ".1", and either
//   - it is a default gateway of the interface its reply arrived on (Gateway), or
//   - the history holds a record at that address: the user connected to it there before (History).
// Any other host that takes a free ".1" address and answers the search stays a row for the user
// to choose (Neither). Gateway is tried before History.
//
// Pure rule, any thread.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>

namespace kelvra {

enum class AutoConnectReason {
    FirstRun,   // the first run after installation
    NotOneRow,  // the list does not hold exactly one row
    NotDotOne,  // the row's address does not end in ".1"
    Gateway,    // connected: the row is the gateway of the interface its reply came in on
    History,    // connected: the user connected to this address before
    Neither,    // neither gateway nor history: left to the user
};

struct AutoConnectFacts {
    bool firstRun = false;
    size_t rows = 0;
    QString rowAddress;  // the one row's address
    // The default gateways of the interface the row's reply arrived on; nothing when that
    // interface is not known.
    std::optional<QStringList> arrivalGateways;
    bool inHistory = false;  // a history record has the row's address
};

struct AutoConnectDecision {
    bool connect = false;
    AutoConnectReason reason = AutoConnectReason::Neither;
};

AutoConnectDecision decideAutoConnect(const AutoConnectFacts& facts);

// "first run", "not one row", "not .1", "gateway", "history", "neither gateway nor history".
const char* autoConnectReasonText(AutoConnectReason reason);

}  // namespace kelvra
