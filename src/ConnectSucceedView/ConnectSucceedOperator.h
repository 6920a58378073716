#pragma once
// What the connected session hands back to receiver discovery at the end of a connection.
#include "Others/WeakDelegate.h"

namespace kelvra {

class ConnectSucceedOperator : public WeakDelegateTarget {
public:
    ~ConnectSucceedOperator() override = default;
    // The last step of ending a connection, on the main thread: discovery clears the connect state,
    // detaches the control sockets from their delegates, writes the history record, shows the
    // device list and restarts the search.
    virtual void disConnectOperator() = 0;
};

}  // namespace kelvra
