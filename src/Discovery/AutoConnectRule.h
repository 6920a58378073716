#pragma once
// Whether the device list connects its one receiver by itself at start, and why.
//
// The automatic connect is meant for one case: this computer has joined the receiver's own
// network, where the receiver is the router at ".1". So the one listed receiver is connected
// without the user's choice only when, on a run that is not the first after installation, the
// list holds exactly that one row, its address ends in ".1", and it is a default gateway of the
// interface its reply arrived on (Gateway). An address is no identity: any other host that answers
// the search stays a row for the user to choose (NotTheGateway), a receiver the user connected to
// before at that same address included, since on another network a stranger may hold it.
//
// Pure rule, any thread.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>

namespace kelvra {

enum class AutoConnectReason {
    FirstRun,       // the first run after installation
    NotOneRow,      // the list does not hold exactly one row
    NotDotOne,      // the row's address does not end in ".1"
    Gateway,        // connected: the row is the gateway of the interface its reply came in on
    NotTheGateway,  // not that gateway (or the interface is not known): left to the user
};

struct AutoConnectFacts {
    bool firstRun = false;
    size_t rows = 0;
    QString rowAddress;  // the one row's address
    // The default gateways of the interface the row's reply arrived on; nothing when that
    // interface is not known.
    std::optional<QStringList> arrivalGateways;
};

struct AutoConnectDecision {
    bool connect = false;
    AutoConnectReason reason = AutoConnectReason::NotTheGateway;
};

AutoConnectDecision decideAutoConnect(const AutoConnectFacts& facts);

// "first run", "not one row", "not .1", "gateway", "not the gateway".
const char* autoConnectReasonText(AutoConnectReason reason);

}  // namespace kelvra
