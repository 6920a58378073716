#pragma once
// A small writer that appends values to a growable byte string, and its reader.
//
// Byte layouts (every multi-byte value little-endian):
//
//   writeByte / writeBool       1 byte (a bool as 1 or 0)
//   writeInt16 / writeUInt16    2 bytes
//   writeInt32 / writeUInt32    4 bytes        writeFloat   IEEE 754 single, 4 bytes
//   writeInt64 / writeUInt64    8 bytes        writeDouble  IEEE 754 double, 8 bytes
//   writePrefixedBytes          +--------------+----------------+
//                               | count u32 LE | count bytes    |
//                               +--------------+----------------+
//   writeString                 the text's UTF-8 bytes as prefixed bytes
//
// The reader reads the same layouts from a position (`poz`) that every read advances. A read that
// would run past the end takes nothing: it gives 0 or an empty byte string and leaves the position
// at the end, so no input can make it read outside its data.
//
// Plain values; one thread at a time.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace kelvra {

class DataWriter {
public:
    // No writer for a missing byte string.
    static std::optional<DataWriter> writerWithData(QByteArray* data);
    explicit DataWriter(QByteArray& data) : data_(&data) {}

    const QByteArray& data() const { return *data_; }

    void writeBytes(const QByteArray& bytes);
    void writeBytes(const void* bytes, uint32_t length);
    void writePrefixedBytes(const QByteArray& bytes);
    void writeString(const QString& text);
    void writeInt16(int16_t v) { writeLittleEndian(uint16_t(v), 2); }
    void writeUInt16(uint16_t v) { writeLittleEndian(v, 2); }
    void writeInt32(int32_t v) { writeLittleEndian(uint32_t(v), 4); }
    void writeUInt32(uint32_t v) { writeLittleEndian(v, 4); }
    void writeInt64(int64_t v) { writeLittleEndian(uint64_t(v), 8); }
    void writeUInt64(uint64_t v) { writeLittleEndian(v, 8); }
    void writeByte(uint8_t v) { data_->append(char(v)); }
    void writeBool(bool v) { writeByte(v ? 1 : 0); }
    void writeFloat(float v);
    void writeDouble(double v);

private:
    void writeLittleEndian(uint64_t v, int bytes);
    QByteArray* data_;
};

class DataReader {
public:
    static std::optional<DataReader> readerWithData(const QByteArray* data);
    explicit DataReader(const QByteArray& data) : data_(data) {}

    const QByteArray& data() const { return data_; }
    uint64_t poz() const { return poz_; }
    void setPoz(uint64_t poz) { poz_ = poz; }
    // Bytes left after the position.
    uint64_t remaining() const;

    QByteArray readBytes(uint64_t n);
    QByteArray readPrefixedBytes();
    QString readString();
    int16_t readInt16() { return int16_t(readLittleEndian(2)); }
    uint16_t readUInt16() { return uint16_t(readLittleEndian(2)); }
    int32_t readInt32() { return int32_t(readLittleEndian(4)); }
    uint32_t readUInt32() { return uint32_t(readLittleEndian(4)); }
    int64_t readInt64() { return int64_t(readLittleEndian(8)); }
    uint64_t readUInt64() { return readLittleEndian(8); }
    uint8_t readByte() { return uint8_t(readLittleEndian(1)); }
    bool readBool() { return readByte() != 0; }
    float readFloat();
    double readDouble();

private:
    uint64_t readLittleEndian(int bytes);
    QByteArray data_;  // shared with the caller's byte string (implicitly shared, never copied)
    uint64_t poz_ = 0;
};

}  // namespace kelvra
