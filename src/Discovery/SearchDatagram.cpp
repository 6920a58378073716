/*
 * Builds the search datagram and turns a receiver's text reply into a Device. The two directions
 * share no state: build lays out its words through write_be32, while parse splits the reply at the
 * colons and reads the number fields with leadingInteger and hexField. Neither of these readers
 * reports an error; a field without a number in it counts as 0.
 */
#include "Discovery/SearchDatagram.h"

#include <QStringDecoder>
#include <QStringList>

#include <limits>

namespace kelvra {

void write_be32(uint8_t* buffer, size_t offset, uint32_t value) {
    buffer[offset] = static_cast<uint8_t>(value >> 24);
    buffer[offset + 1] = static_cast<uint8_t>(value >> 16);
    buffer[offset + 2] = static_cast<uint8_t>(value >> 8);
    buffer[offset + 3] = static_cast<uint8_t>(value);
}

QByteArray SearchDatagram::build(uint32_t command, const QByteArray& text) {
    // Cut before anything is written, so the length word holds the cut size and the copy ends
    // within the buffer: 20 + 30 = 50.
    const QByteArray body = text.left(kMaxTextLength);
    QByteArray datagram(kLength, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(datagram.data());
    write_be32(bytes, 0, command);
    write_be32(bytes, 4, 0);
    write_be32(bytes, 8, 0);
    write_be32(bytes, 12, static_cast<uint32_t>(body.size()));
    write_be32(bytes, 16, 0);
    std::copy(body.begin(), body.end(), datagram.begin() + kTextOffset);
    return datagram;
}

int64_t SearchReply::hexField(const QString& field) {
    uint32_t value = 0;
    uint32_t digit = 0;
    for (const QChar c : field) {
        const char16_t u = c.unicode();
        if (u > 0x7F) return 0;
        if (u >= '0' && u <= '9')
            digit = u - '0';
        else if (u >= 'a' && u <= 'f')
            digit = u - 'a' + 10;
        else if (u >= 'A' && u <= 'F')
            digit = u - 'A' + 10;
        value = value * 16 + digit;  // unsigned: wraps to 32 bits
    }
    // The cast makes bit 31 the sign: "ffffffff" gives -1.
    return static_cast<int32_t>(value);
}

int64_t SearchReply::leadingInteger(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // The cap on each digit keeps a long run from overflowing, yet leaves room for the lowest
        // negative: "-99999999999" gives -2147483648, and without the sign 2147483647.
        value = std::min<int64_t>(value * 10 + (text[i].unicode() - '0'), kMax + 1);
        ++i;
    }
    if (negative) return -value;
    return std::min(value, kMax);
}

std::optional<Device> SearchReply::parse(const QByteArray& datagram, const QString& senderHost) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(datagram);
    // Asked only after the QString is made, since the decoder converts on that assignment. Being
    // stateless, it also counts a sequence cut off at the end as an error.
    if (decoder.hasError()) return std::nullopt;
    const QStringList fields = text.split(QLatin1Char(':'));
    // Fields 1 and 2 are read below without a further check.
    if (fields.size() < 3) return std::nullopt;

    Device device;
    device.setMDevicename(fields[1]);
    device.setMPort(leadingInteger(fields[2]));
    device.setMHostIp(senderHost);
    if (fields.size() >= 6) device.setMServer_features(hexField(fields[5]));
    if (fields.size() >= 7) device.setMFps(hexField(fields[6]));
    return device;
}

}  // namespace kelvra
