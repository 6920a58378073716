/*
 * Turns search replies into table rows. addResult stores a reply in the device list and in the
 * update list, rebuilds the rows and compares them with the previous ones, so that the table is
 * reloaded only for a visible change. compareDeviceList uses the update list as the sign of life:
 * devices without a matching report are removed, and the update list starts empty again. No lock
 * guards the lists, so calls must not overlap.
 */
#include "Discovery/LiveDeviceList.h"

#include <algorithm>

#include "Platform/Log.h"

namespace kelvra {

namespace {

bool sameReport(const Device& a, const Device& b) {
    return a.mHostIp() == b.mHostIp() && a.mDevicename() == b.mDevicename() &&
           a.mServer_features() == b.mServer_features();
}

}  // namespace

void LiveDeviceList::addDevices(const Device& device) {
    // Comes first because a known, unchanged receiver leaves through the return below and would
    // otherwise look silent at the next compareDeviceList.
    addUpdate(device);
    for (auto it = device_list_.begin(); it != device_list_.end(); ++it) {
        if (it->mHostIp() != device.mHostIp()) continue;
        if (it->mDevicename() != device.mDevicename() ||
            it->mServer_features() != device.mServer_features()) {
            // erase invalidates the iterator, so the loop must end here. The changed receiver
            // moves to the end and counts as the newest.
            device_list_.erase(it);
            device_list_.push_back(device);
        }
        return;
    }
    if (device_list_.size() >= kMaxDevices) {
        device_list_.erase(device_list_.begin());
        if (!dropLogged_) {
            KLOG_WARN("more than {} receivers answer the search: the oldest leave the list",
                      kMaxDevices);
            dropLogged_ = true;
        }
    } else {
        dropLogged_ = false;
    }
    device_list_.push_back(device);
}

void LiveDeviceList::addUpdate(const Device& device) {
    for (const Device& u : device_update_list_)
        if (sameReport(u, device)) return;
    if (device_update_list_.size() >= kMaxUpdates)
        device_update_list_.erase(device_update_list_.begin());
    device_update_list_.push_back(device);
}

void LiveDeviceList::deviceListConverToInformationDevice() {
    if (device_list_.empty()) return;
    oldDeviceListArray_ = deviceListArray_;  // copyDeviceListArray
    deviceListArray_.clear();
    tempDeviceListArray_.clear();
    for (const Device& d : device_list_)
        tempDeviceListArray_.emplace_back(d.mHostIp(), d.mDevicename());
    deviceListArray_ = tempDeviceListArray_;
    if (sortRowsByName_ && deviceListArray_.size() > 1) {
        // The stable sort keeps receivers of the same name in list order, so their rows do not
        // swap places between rebuilds.
        std::stable_sort(deviceListArray_.begin(), deviceListArray_.end(),
                         [](const DeviceInformation& a, const DeviceInformation& b) {
                             return QString::compare(a.deviceName(), b.deviceName(),
                                                     Qt::CaseSensitive) < 0;
                         });
    }
}

bool LiveDeviceList::compareDeviceArray() const {
    if (oldDeviceListArray_.size() != deviceListArray_.size()) return false;
    for (size_t i = 0; i < deviceListArray_.size(); ++i) {
        if (oldDeviceListArray_[i].deviceIP() != deviceListArray_[i].deviceIP() ||
            oldDeviceListArray_[i].deviceName() != deviceListArray_[i].deviceName())
            return false;
    }
    return true;
}

bool LiveDeviceList::addResult(const Device& device) {
    addDevices(device);
    deviceListConverToInformationDevice();
    return !compareDeviceArray();
}

bool LiveDeviceList::compareDeviceList() {
    if (device_update_list_.empty()) {
        device_list_.clear();
        deviceListArray_.clear();
        tempDeviceListArray_.clear();
        return true;
    }
    // A receiver renamed from A to B since the last compare has two reports, but only its B entry
    // is in the device list; that one matches and stays.
    std::erase_if(device_list_, [this](const Device& d) {
        return std::none_of(device_update_list_.begin(), device_update_list_.end(),
                            [&d](const Device& u) { return sameReport(u, d); });
    });
    device_update_list_.clear();
    return false;
}

void LiveDeviceList::rebuildRows() {
    if (device_list_.empty()) {
        // deviceListConverToInformationDevice returns early on an empty list and would leave the
        // last rows standing.
        oldDeviceListArray_ = deviceListArray_;
        deviceListArray_.clear();
        tempDeviceListArray_.clear();
        return;
    }
    deviceListConverToInformationDevice();
}

void LiveDeviceList::clear() {
    device_list_.clear();
    device_update_list_.clear();
    deviceListArray_.clear();
    tempDeviceListArray_.clear();
}

std::optional<Device> LiveDeviceList::deviceWithAddress(const QString& address) const {
    for (const Device& d : device_list_)
        if (d.mHostIp() == address) return d;
    return std::nullopt;
}

}  // namespace kelvra
