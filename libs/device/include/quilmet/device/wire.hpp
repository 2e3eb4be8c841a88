/*
 * Packs and unpacks a value at a caller-chosen offset, high byte first; both directions need at +
 * 1 to lie inside the span.
 */
#pragma once
// Big-endian 16-bit fields of HID++ parameter bytes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quilmet::device {

inline std::uint16_t read_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Bytes 0x12, 0x34 give 0x1200 | 0x34 = 0x1234.
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

inline void write_be16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace quilmet::device
