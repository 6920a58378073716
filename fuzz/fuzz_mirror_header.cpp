// The 128-byte header in front of every video payload.
#include <cstddef>
#include <cstdint>

#include "Mirror/MirrorPacketHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto header = kelvra::MirrorPacketHeader::parse(data, size)) {
        (void)header->serialize();
        (void)kelvra::MirrorPacketHeader::reservedBytesAreZero(data);
    }
    return 0;
}
