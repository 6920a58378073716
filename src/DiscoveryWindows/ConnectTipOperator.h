#pragma once
// What the connect tip's cancel button tells the view that opened the tip: YES for a connect by
// address, NO for a connect by PIN. Both operations are optional; each view implements its own.
#include "Others/WeakDelegate.h"

namespace kelvra {

class ConnectTipOperator : public WeakDelegateTarget {
public:
    ~ConnectTipOperator() override = default;
    virtual void showDev_cancelButtonClickOperator(bool byIp) {}    // the device-list view
    virtual void searchDev_cancelButtonClickOperator(bool byIp) {}  // the address-or-PIN view
};

}  // namespace kelvra
