/*
 * Serializes numbers, text and byte strings into a QByteArray and reads them back. Multi-byte
 * numbers go through writeLittleEndian and readLittleEndian, so the byte order is settled in those
 * two places. DataWriter appends through a pointer to the caller's byte string, which must outlive
 * it; DataReader holds its own QByteArray and moves poz_ along it.
 */
#include "HostPreview/PreviewVersionTwo/DecodeH264/DataWriter.h"

#include <algorithm>
#include <cstring>

namespace kelvra {

std::optional<DataWriter> DataWriter::writerWithData(QByteArray* data) {
    if (!data) return std::nullopt;
    return DataWriter(*data);
}

void DataWriter::writeBytes(const QByteArray& bytes) {
    if (!bytes.isEmpty()) data_->append(bytes);
}

void DataWriter::writeBytes(const void* bytes, uint32_t length) {
    if (bytes && length > 0) data_->append(static_cast<const char*>(bytes), qsizetype(length));
}

void DataWriter::writePrefixedBytes(const QByteArray& bytes) {
    writeUInt32(uint32_t(bytes.size()));
    writeBytes(bytes);
}

void DataWriter::writeString(const QString& text) { writePrefixedBytes(text.toUtf8()); }

void DataWriter::writeFloat(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    writeUInt32(bits);
}

void DataWriter::writeDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    writeUInt64(bits);
}

void DataWriter::writeLittleEndian(uint64_t v, int bytes) {
    char out[8];
    // Lowest byte first: 0x0102 in two bytes becomes 02 01. bytes must not exceed 8, the size of
    // out.
    for (int i = 0; i < bytes; ++i) out[i] = char((v >> (8 * i)) & 0xff);
    data_->append(QByteArrayView(out, bytes));
}

std::optional<DataReader> DataReader::readerWithData(const QByteArray* data) {
    if (!data) return std::nullopt;
    return DataReader(*data);
}

uint64_t DataReader::remaining() const {
    const uint64_t size = uint64_t(data_.size());
    // setPoz accepts a position beyond the data; the comparison keeps the unsigned subtraction
    // from wrapping to a huge count.
    return poz_ < size ? size - poz_ : 0;
}

QByteArray DataReader::readBytes(uint64_t n) {
    if (n == 0) return {};
    if (n > remaining()) {
        // max leaves a position that setPoz put past the end where it is instead of pulling it
        // back.
        poz_ = std::max<uint64_t>(poz_, uint64_t(data_.size()));
        return {};
    }
    QByteArray out = data_.mid(qsizetype(poz_), qsizetype(n));
    poz_ += n;
    return out;
}

// A count larger than what is left, say 10 with 4 bytes remaining, gives an empty result and uses
// up those 4 bytes.
QByteArray DataReader::readPrefixedBytes() { return readBytes(readUInt32()); }

QString DataReader::readString() { return QString::fromUtf8(readPrefixedBytes()); }

float DataReader::readFloat() {
    const uint32_t bits = readUInt32();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

double DataReader::readDouble() {
    const uint64_t bits = readUInt64();
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

uint64_t DataReader::readLittleEndian(int bytes) {
    if (uint64_t(bytes) > remaining()) {
        poz_ = std::max<uint64_t>(poz_, uint64_t(data_.size()));
        return 0;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(data_.constData()) + poz_;
    uint64_t v = 0;
    // Widened before the shift, because shifting a 32-bit int by 32 or more is undefined.
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    poz_ += uint64_t(bytes);
    return v;
}

}  // namespace kelvra
