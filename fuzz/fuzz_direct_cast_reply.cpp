// Replies on the direct-cast heartbeat socket (TCP 51060): the command a receiver asks for.
#include <cstddef>
#include <cstdint>

#include "ConnectSucceedView/DirectCastHeartbeat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const kelvra::DirectCastHeartbeat::ReplyCommand reply =
        kelvra::DirectCastHeartbeat::parseReply(text);
    if (reply.command != 0 && !reply.jsonFound) __builtin_trap();
    return 0;
}
