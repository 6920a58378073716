// The reverse-control stream as the controller takes it in: the receiver's bytes arrive in pieces
// of any size and are consumed a batch at a time, some batches while the cast is paused. Checked:
// every record reads back to the same 16 bytes, the keys the actions name go through the key
// table, a drained reader keeps less than one record, and cutting the stream differently never
// changes what it asks for.
//
// Input: byte 0 seeds the piece sizes, byte 1 the pause pattern; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "RemoteControl/MacKeyCodes.h"
#include "RemoteControl/RemoteInputEvent.h"

namespace {
using kelvra::RemoteAction;
using kelvra::RemoteInputEvent;
using kelvra::RemoteInputReader;

constexpr int kRecordsPerTurn = 256;  // the controller's batch per turn of the main loop

void check(const RemoteAction& a) {
    switch (a.kind) {
    case RemoteAction::KeyDown:
    case RemoteAction::KeyUp:
        if (a.a < 0 || a.a > 0xFFFF) std::abort();
        (void)kelvra::x11KeycodeForMacKey(uint16_t(a.a));
        break;
    case RemoteAction::KeyboardViewer:
    case RemoteAction::MouseDown:
    case RemoteAction::MouseUp:
    case RemoteAction::MoveRelative:
    case RemoteAction::MoveAbsolute:
    case RemoteAction::Scroll:
    case RemoteAction::TypeUnit:
        break;
    default:
        std::abort();
    }
}

// Feeds `stream` in pieces of sizes drawn from `seed`; `pauses` picks paused batches (0: none).
std::vector<RemoteAction> run(const uint8_t* stream, size_t size, uint8_t seed, uint8_t pauses) {
    RemoteInputReader reader;
    std::vector<RemoteAction> actions;
    const auto sink = [&](const RemoteAction& a) {
        check(a);
        actions.push_back(a);
    };
    size_t at = 0;
    unsigned turn = 0;
    uint32_t state = seed * 2654435761u + 1;
    while (at < size) {
        state = state * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(size - at, 1 + (state >> 16) % 97);
        reader.append(QByteArray(reinterpret_cast<const char*>(stream + at), qsizetype(piece)));
        at += piece;
        // As the controller drains: batches until no whole record is left.
        for (;;) {
            const int before = reader.pendingRecords();
            const bool paused = pauses && ((pauses >> (turn++ % 8)) & 1);
            const int done = reader.consume(kRecordsPerTurn, paused, sink);
            if (done != std::min(before, kRecordsPerTurn)) std::abort();
            if (reader.pendingRecords() == 0) break;
        }
        if (reader.bufferedBytes() >= RemoteInputEvent::kSize) std::abort();
    }
    if (reader.bufferedBytes() != qsizetype(size % RemoteInputEvent::kSize)) std::abort();
    return actions;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t seed = data[0], pauses = data[1];
    const uint8_t* stream = data + 2;
    size -= 2;
    for (size_t at = 0; at + RemoteInputEvent::kSize <= size; at += RemoteInputEvent::kSize) {
        const char* record = reinterpret_cast<const char*>(stream + at);
        if (RemoteInputEvent::decode(record).encode() !=
            QByteArray(record, RemoteInputEvent::kSize))
            std::abort();
    }
    run(stream, size, seed, pauses);  // with pauses: the checks alone
    if (run(stream, size, seed, 0) != run(stream, size, uint8_t(seed + 1), 0)) std::abort();
    return 0;
}
