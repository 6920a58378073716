// Writes bit fields most significant bit first into a byte buffer of fixed capacity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra::aaceld {

class BitWriter {
public:
    BitWriter(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    // Appends the low `bits` bits of `value` (bits <= 32). Bits past the capacity are dropped and counted
    // as an overflow, so a writer never touches memory outside its buffer.
    void put(uint32_t value, int bits) {
        bitCount_ += static_cast<size_t>(bits);
        acc_ = (acc_ << bits) | (bits == 32 ? value : value & ((1u << bits) - 1u));
        accBits_ += bits;
        while (accBits_ >= 8) {
            accBits_ -= 8;
            emit(static_cast<uint8_t>(acc_ >> accBits_));
        }
    }

    // Pads with zero bits to the next byte boundary; returns the number of bytes written.
    size_t finish() {
        if (accBits_ > 0) {
            bitCount_ += static_cast<size_t>(8 - accBits_);
            emit(static_cast<uint8_t>(acc_ << (8 - accBits_)));
            accBits_ = 0;
        }
        return pos_;
    }

    size_t bitCount() const { return bitCount_; }
    bool overflowed() const { return overflow_; }

private:
    void emit(uint8_t byte) {
        if (pos_ < capacity_)
            buffer_[pos_++] = byte;
        else
            overflow_ = true;
    }

    uint8_t* buffer_;
    size_t capacity_;
    size_t pos_ = 0;
    size_t bitCount_ = 0;
    uint64_t acc_ = 0;
    int accBits_ = 0;
    bool overflow_ = false;
};

}  // namespace kelvra::aaceld
