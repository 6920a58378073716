// The version 1 preview's reply datagrams: the input is cut into datagrams (each behind a 2-byte
// big-endian length) and handed in turn to one assembler. A picture never grows past the bound,
// and what comes out is a JPEG-shaped picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HostPreview/ScreenCapChunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvra::ScreenCapAssembler assembler;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        // A copy of exactly the datagram's bytes, so that a read past its end is caught.
        const QByteArray datagram(reinterpret_cast<const char*>(data + at), qsizetype(take));
        at += take;
        if (const auto picture = assembler.unpack(datagram)) {
            if (kelvra::isJPEGValid(*picture) != 0) std::abort();
        }
        if (assembler.gathered().size() > kelvra::ScreenCapAssembler::kMaxPictureBytes)
            std::abort();
    }
    return 0;
}
