// The share server's request heads and Range values: the first 8 bytes give the offered file's
// size, the rest is what arrives on the connection. Whatever comes, an answer is one of the known
// ones, its head is complete, and the bytes it sends lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FileTransfer/ShareRequest.h"

using namespace kelvra::sharehttp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, 8);
    if (data[0] & 1) fileSize %= 4096;  // small files often, so that ranges land inside them
    const std::string_view bytes(reinterpret_cast<const char*>(data + 8), size - 8);

    const size_t length = headLength(bytes);
    if (length > bytes.size()) __builtin_trap();
    const std::string_view head = length ? bytes.substr(0, length) : bytes;
    const Answer a = answer(head, [&](const std::string&) -> std::optional<Resource> {
        return Resource{fileSize, "application/pdf"};
    });
    switch (a.status) {
    case 200: case 206: case 400: case 403: case 404: case 416: case 431:
        break;
    default:
        __builtin_trap();
    }
    if (a.head.size() < 4 || a.head.compare(a.head.size() - 4, 4, "\r\n\r\n") != 0)
        __builtin_trap();
    if (a.head.find("\r\n\r\n") != a.head.size() - 4) __builtin_trap();  // no forged fields
    if (a.body.length > 0 && (a.status != 200 && a.status != 206)) __builtin_trap();
    if (a.body.offset > fileSize || a.body.length > fileSize - a.body.offset) __builtin_trap();

    // The same bytes as a Range value.
    const RangeChoice c = chooseRange(std::string(bytes), fileSize);
    if (c.span.offset > fileSize || c.span.length > fileSize - c.span.offset) __builtin_trap();
    if (c.kind == RangeKind::Part && c.span.length == 0) __builtin_trap();
    if (c.kind == RangeKind::Whole && (c.span.offset != 0 || c.span.length != fileSize))
        __builtin_trap();
    return 0;
}
