// Search replies: UDP datagrams from anyone on the network, read into a receiver record.
#include <cstddef>
#include <cstdint>

#include "Discovery/SearchDatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const std::optional<kelvra::Device> device =
            kelvra::SearchReply::parse(datagram, QStringLiteral("192.168.1.20"))) {
        (void)device->mDevicename().size();
        (void)device->mServer_features();
    }
    return 0;
}
