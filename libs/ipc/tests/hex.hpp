/*
 * Builds expected byte strings for codec tests from hex digits or plain text, and joins them end
 * to end.
 */
#pragma once
// Byte strings written as hex in tests: hex("FB 2C 01").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quilmet::ipc::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int nibble = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        // Characters that are not hex digits are skipped, even between the two digits of a byte.
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            // For "FB" the first digit waits as 15, then 15 * 16 + 11 gives 251.
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace quilmet::ipc::test
