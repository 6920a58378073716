#pragma once
// The receiver search on the wire: the 50-byte search datagram, the text reply of a receiver and
// the feature bits that receivers announce. Bytes in, values out; no sockets here.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Global/Device.h"

namespace kelvra {

// ReceiverFeatures: bits in the low 32 bits of Device::mServer_features. No other bit is read.
namespace ReceiverFeatures {
inline constexpr int64_t PasswordRequired = 0x40;  // bit 6: the receiver asks for a cast password
inline constexpr int64_t Castable = 0x100;  // bit 8: clear on a TV-only receiver, which is refused
inline constexpr int64_t WindowsReceiver = 0x200;   // bit 9
inline constexpr int64_t MasterControl = 0x100000;  // bit 20
inline constexpr int64_t HostPreviewV2 = 0x200000;  // bit 21
inline constexpr int64_t ZopiBox =
    0x1000000;  // bit 24: its product type is asked before connecting
}  // namespace ReceiverFeatures

// Stores `value` big-endian at buffer + offset.
void write_be32(uint8_t* buffer, size_t offset, uint32_t value);

// SearchDatagram, always 50 bytes, words big-endian:
//
//   0        4        8        12       16       20                    20+len         50
//   +--------+--------+--------+--------+--------+---------------------+--------------+
//   | command|   0    |   0    |  len   |   0    | ASCII text (no NUL) |  zero fill   |
//   +--------+--------+--------+--------+--------+---------------------+--------------+
//
// The search sends command 0 with the 14-byte text "FindVorquadel:". A text may be at most 30
// bytes; a longer one is cut to 30.
struct SearchDatagram {
    static constexpr int kLength = 50;
    static constexpr int kTextOffset = 20;
    static constexpr int kMaxTextLength = kLength - kTextOffset;
    static constexpr uint32_t kSearchCommand = 0;
    static constexpr const char* kSearchText = "FindVorquadel:";

    static QByteArray build(uint32_t command, const QByteArray& text);
    // The search datagram itself.
    static QByteArray search() { return build(kSearchCommand, QByteArray(kSearchText)); }
};

// SearchReply: UTF-8 text, fields separated by ":" and used by index:
//   1 name -> mDevicename, 2 port (leading decimal integer) -> mPort,
//   5 features (search-reply hex rule) -> mServer_features, 6 frames per second (same rule) -> mFps.
// Fields 0, 3 and 4, and those from 7 on, are not read. A name holding ":" shifts the later fields.
struct SearchReply {
    // The receiver a reply describes, with `senderHost` as its address; none for text that is not
    // UTF-8 or holds fewer than 3 fields. The sender's address is checked by the caller.
    static std::optional<Device> parse(const QByteArray& datagram, const QString& senderHost);

    // The search-reply hex rule: value 0 and digit 0 to start; for each character the digit becomes
    // 10-15 for A-F/a-f and 0-9 for 0-9, and stays as it was for any other character; then
    // value = value * 16 + digit, kept to 32 bits. So "40" and "0x40" give 0x40 and "4g" gives 0x44.
    // Bit 31 extends as a sign. A field holding a character outside ASCII counts as 0.
    static int64_t hexField(const QString& field);

    // The leading decimal integer of a text (blanks skipped, optional sign), 0 when there is none;
    // kept within 32 bits.
    static int64_t leadingInteger(const QString& text);
};

}  // namespace kelvra
