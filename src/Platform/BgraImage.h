#pragma once
// A view of a 32-bit BGRA picture in memory (byte order B, G, R, A; the alpha byte may be
// undefined and is ignored by the consumers). Rows run top to bottom, `stride` bytes apart.
// The view does not own the pixels.
#include <cstddef>
#include <cstdint>

namespace kelvra {

struct BgraImage {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next

    bool isValid() const { return data && width > 0 && height > 0 && stride >= width * 4; }
    const uint8_t* pixel(int x, int y) const {
        return data + size_t(y) * size_t(stride) + size_t(x) * 4;
    }
};

}  // namespace kelvra
