#pragma once
// What the history view hands to the device-list view: the receiver chosen in its live table, with
// the view's own search (which the device list stops at the hand-off, "historyDeviceStopSearch").
#include "Others/WeakDelegate.h"

namespace kelvra {

class Device;
class DevicesManager;

class HistoryDeviceOperator : public WeakDelegateTarget {
public:
    ~HistoryDeviceOperator() override = default;
    virtual void connectOperator(const Device& device, DevicesManager* deviceManager) = 0;
};

}  // namespace kelvra
