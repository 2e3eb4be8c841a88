/*
 * Byte-wise ASCII helpers that ignore the locale: letters A to Z are folded and other bytes,
 * including those of UTF-8 sequences, stay as they are.
 */
#include "config/text.hpp"

namespace quilmet::core::config::detail {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The offset places a at 10, so 'c' gives 2 + 10 = 12.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding never changes the length, so different sizes can't match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

}  // namespace quilmet::core::config::detail
