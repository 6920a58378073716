#pragma once
// TEST-ONLY hook for the end-to-end test of the real executable, which cannot click into the
// window. It is active only when the environment variable KELVRA_TEST_TYPE_ENTRY is set; otherwise
// every function here does nothing.
//
// When active:
//   - every reload of the device list writes "kelvra-test rows NAME|ADDRESS;..." to standard output;
//   - the first time the device list shows a receiver, the list types the variable's text into its
//     entry field and connects as Return would (once per run);
//   - the hand-off writes "kelvra-test connected NAME|ADDRESS".
#include <QString>

#include <vector>

#include "Global/Device.h"

namespace kelvra::testhook {

bool active();
// The text to type, once: empty after the first call or when the hook is off.
QString takeEntryToType();
void reportRows(const std::vector<DeviceInformation>& rows);
void reportConnected(const QString& name, const QString& address);

}  // namespace kelvra::testhook
