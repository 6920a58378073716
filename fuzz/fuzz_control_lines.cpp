// Control-channel replies (TCP 8121 and 57395) cut into lines, in reads whose sizes the input's
// first byte chooses; a held piece is handed over at the end as when no more bytes come.
#include <cstddef>
#include <cstdint>

#include "Global/ControlLineBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 64;
    const QByteArray all(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    qsizetype total = 0;
    kelvra::ControlLineBuffer buffer(nullptr, [&](const QByteArray& line, long) {
        if (line.isEmpty() || line.contains('\n')) __builtin_trap();
        total += line.size();
    });
    for (qsizetype at = 0; at < all.size(); at += qsizetype(step))
        buffer.append(all.mid(at, step), 0);
    buffer.flush();
    if (total > all.size()) __builtin_trap();  // nothing is invented
    (void)kelvra::ControlLineBuffer::cut(all);
    return 0;
}
