// Writes bit fields most significant bit first into a byte buffer of fixed capacity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::aaceld {

class BitWriter {
public:
    BitWriter(uint8_t* buffer, size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}

    // Appends the low `bits` bits of `value` (bits <= 32). Bits past the capacity are dropped and counted
    // as an overflow, so a writer never touches memory outside its buffer.
    void put(uint32_t value, int bits) {
        m_bitCount += static_cast<size_t>(bits);
        m_acc = (m_acc << bits) | (bits == 32 ? value : value & ((1u << bits) - 1u));
        m_accBits += bits;
        while (m_accBits >= 8) {
            m_accBits -= 8;
            emit(static_cast<uint8_t>(m_acc >> m_accBits));
        }
    }

    // Pads with zero bits to the next byte boundary; returns the number of bytes written.
    size_t finish() {
        if (m_accBits > 0) {
            m_bitCount += static_cast<size_t>(8 - m_accBits);
            emit(static_cast<uint8_t>(m_acc << (8 - m_accBits)));
            m_accBits = 0;
        }
        return m_pos;
    }

    size_t bitCount() const { return m_bitCount; }
    bool overflowed() const { return m_overflow; }

private:
    void emit(uint8_t byte) {
        if (m_pos < m_capacity)
            m_buffer[m_pos++] = byte;
        else
            m_overflow = true;
    }

    uint8_t* m_buffer;
    size_t m_capacity;
    size_t m_pos = 0;
    size_t m_bitCount = 0;
    uint64_t m_acc = 0;
    int m_accBits = 0;
    bool m_overflow = false;
};

}  // namespace kelvra::aaceld
