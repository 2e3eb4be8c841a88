#pragma once
// Byte-text helpers shared by the configuration sources.

#include <string>
#include <string_view>

namespace quilmet::core::config::detail {

// 0 to 15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);
inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace quilmet::core::config::detail
