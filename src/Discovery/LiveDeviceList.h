#pragma once
// The live list of the device-list view: the receivers that answer the search, one per address,
// the replies since the last compare, and the table rows made from them. No widgets here; the
// view reloads its table when rebuildRows() reports a change.
#include <optional>
#include <vector>

#include "Global/Device.h"

namespace kelvra {

class LiveDeviceList {
public:
    // At most this many receivers are listed; beyond it the oldest goes (a flood of replies from
    // many addresses cannot grow the list, or the table, without bound).
    static constexpr size_t kMaxDevices = 256;
    // At most this many distinct reports are kept between two compares; beyond it the oldest goes.
    static constexpr size_t kMaxUpdates = 4 * kMaxDevices;

    // device_list: one Device per address, in the order of arrival.
    const std::vector<Device>& devices() const { return device_list_; }
    // device_update_list: the Devices reported since the last compare, each distinct report once.
    const std::vector<Device>& updates() const { return device_update_list_; }
    // The device list sorts its rows by name; the history view keeps them in the list's order.
    void setRowsSortedByName(bool sorted) { sortRowsByName_ = sorted; }

    // deviceListArray: the rows, sorted by name (unless switched off above).
    const std::vector<DeviceInformation>& rows() const { return deviceListArray_; }

    // addDevices: a receiver with a known address and the same name and features changes nothing;
    // one that differs in name or features is removed and the new one appended; an unknown one is
    // appended. The Device goes to the updates unless an identical report is there. A new receiver
    // beyond kMaxDevices pushes out the oldest (logged once per burst of drops).
    void addDevices(const Device& device);
    // deviceListConverToInformationDevice: keeps the rows as the old rows and rebuilds them from
    // the devices, sorted by name (plain case-sensitive comparison). Nothing changes while the
    // device list is empty.
    void deviceListConverToInformationDevice();
    // compareDeviceArray: true when the rows did not change in the last rebuild (same number, same
    // address and name at each place).
    bool compareDeviceArray() const;
    // Adds a result and rebuilds; true when the table must be reloaded.
    bool addResult(const Device& device);

    // compareDeviceList, every 9.0 s. When nothing was reported since the last compare, the devices
    // and rows are emptied and true is returned (the table is reloaded and no receiver is left).
    // Otherwise every Device without an identical report (address, name, features) leaves the
    // devices and the reports are cleared; the rows follow at the next result.
    bool compareDeviceList();

    // Rebuilds the rows from the devices as they are now, also when none is left.
    void rebuildRows();

    // Empties the devices, the reports and the rows (the search stopped).
    void clear();

    // tryGetFeatureFromDeviceList: the first Device with this address.
    std::optional<Device> deviceWithAddress(const QString& address) const;

private:
    void addUpdate(const Device& device);

    std::vector<Device> device_list_;
    std::vector<Device> device_update_list_;
    std::vector<DeviceInformation> deviceListArray_;
    std::vector<DeviceInformation> oldDeviceListArray_;
    std::vector<DeviceInformation> tempDeviceListArray_;
    bool sortRowsByName_ = true;
    bool dropLogged_ = false;  // a drop was logged since the list last had room
};

}  // namespace kelvra
