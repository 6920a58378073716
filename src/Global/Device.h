#pragma once
// One receiver, found by the search or entered by address or PIN, and the name/address pair that
// list rows and address suggestions show.
#include <QString>

#include <cstdint>
#include <memory>

namespace kelvra {

class Device {
public:
    const QString& mDevicename() const { return mDevicename_; }
    void setMDevicename(const QString& v) { mDevicename_ = v; }
    const QString& mHostIp() const { return mHostIp_; }
    void setMHostIp(const QString& v) { mHostIp_ = v; }
    int64_t mPort() const { return mPort_; }
    void setMPort(int64_t v) { mPort_ = v; }
    int64_t mServer_features() const { return mServer_features_; }
    void setMServer_features(int64_t v) { mServer_features_ = v; }
    int64_t mFps() const { return mFps_; }
    void setMFps(int64_t v) { mFps_ = v; }
    int8_t mUnReg() const { return mUnReg_; }

    bool operator==(const Device&) const = default;

private:
    QString mDevicename_;
    QString mHostIp_;
    int64_t mPort_ = 0;
    int64_t mServer_features_ = 0;
    int64_t mFps_ = 0;
    int8_t mUnReg_ = 0;
};

// A published receiver is never changed in place: readers on other threads may hold it. To change
// one, copy it, change the copy and publish the copy.
using DeviceRef = std::shared_ptr<const Device>;

inline DeviceRef makeDevice(Device d) { return std::make_shared<const Device>(std::move(d)); }

class DeviceInformation {
public:
    DeviceInformation() = default;
    DeviceInformation(const QString& deviceIP, const QString& deviceName)
        : deviceIP_(deviceIP), deviceName_(deviceName) {}
    // Kept for callers of the two-argument initialiser.
    static DeviceInformation initDeviceIP(const QString& deviceIP, const QString& deviceName) {
        return DeviceInformation(deviceIP, deviceName);
    }
    const QString& deviceIP() const { return deviceIP_; }
    void setDeviceIP(const QString& v) { deviceIP_ = v; }
    const QString& deviceName() const { return deviceName_; }
    void setDeviceName(const QString& v) { deviceName_ = v; }

private:
    QString deviceIP_;
    QString deviceName_;
};

}  // namespace kelvra
