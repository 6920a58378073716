// RTP packets into the peer audio's reorder ring: input-given packet lengths, dequeues with and
// without waiting, resend ranges and flushes.
#include <cstddef>
#include <cstdint>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/raop_buffer.h"

// Each record is an operation byte, a length byte and up to that many payload bytes, applied in
// order to a ring made afresh per input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    raop_buffer_t* ring = raop_buffer_init(2);
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = data[at];
        const size_t length = data[at + 1];
        at += 2;
        // A final record is cut to what remains: length 200 with 10 bytes left gives 10.
        const size_t n = length < size - at ? length : size - at;
        switch (op % 4) {
        case 0:
        case 1:
            raop_buffer_queue(ring, data + at, uint16_t(n), op & 4);
            break;
        case 2: {
            int out = 0;
            while (raop_buffer_dequeue(ring, &out, op & 8)) {}
            raop_buffer_handle_resends(
                ring, [](void*, unsigned short, unsigned short) {}, nullptr);
            break;
        }
        case 3:
            // Big-endian value less one: 00 00 gives -1, as payloads under two bytes do; FF FF
            // gives 65534.
            raop_buffer_flush(ring, n > 1 ? (data[at] << 8 | data[at + 1]) - 1 : -1);
            break;
        }
        at += n;
    }
    raop_buffer_destroy(ring);
    return 0;
}
