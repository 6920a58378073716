#pragma once
// The receiver a view test chooses when the views must not contact it: a Windows receiver (no
// heartbeat, no master control) named `name` at an address that is never reached.
//
// Main thread only, as KelvraGlobal's view state.
#include <QString>

#include "Global/Device.h"
#include "Global/KelvraGlobal.h"

namespace kelvra::test {

inline void chooseUncontactedReceiver(const QString& name) {
    KelvraGlobal::setIsWindowReceiver(true);
    Device d;
    d.setMDevicename(name);
    d.setMHostIp(QStringLiteral("192.168.10.24"));
    d.setMServer_features(0x100);
    KelvraGlobal::setChoseDevice(makeDevice(d));
}

}  // namespace kelvra::test
