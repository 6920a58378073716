#pragma once
// The receiver a test or benchmark casts its video to: the cast's video port set to `videoPort`
// (a test sink's) in the runtime configuration, and a receiver at `address` to make a sender for.
//
// Main thread, before the sender is made (the configuration is read when it connects).
#include <QString>

#include "Global/Device.h"
#include "Global/RuntimeConfig.h"
#include "support/TestUtil.h"

namespace kelvra::test {

inline DeviceRef castVideoTarget(quint16 videoPort,
                                 const QString& address = QStringLiteral("127.0.0.1")) {
    CastPorts ports;
    ports.video = videoPort;
    changeConfig([&](RuntimeConfig& c) { c.cast = ports; });
    Device d;
    d.setMHostIp(address);
    return makeDevice(d);
}

}  // namespace kelvra::test
