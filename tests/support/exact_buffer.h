// A heap copy of some bytes with nothing after them, so that a read past the
// end is caught by the address sanitizer rather than landing in a neighbour.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

struct ExactBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t len = 0;

    [[nodiscard]] const std::uint8_t* data() const { return bytes.get(); }
};

inline ExactBuffer exact_copy(const std::uint8_t* src, std::uint32_t len)
{
    ExactBuffer buffer;
    buffer.len = len;
    if (len > 0) {
        buffer.bytes = std::make_unique<std::uint8_t[]>(len);
        std::memcpy(buffer.bytes.get(), src, len);
    }
    return buffer;
}

inline ExactBuffer exact_copy(const std::vector<std::uint8_t>& src, std::uint32_t len)
{
    return exact_copy(src.data(), len);
}
