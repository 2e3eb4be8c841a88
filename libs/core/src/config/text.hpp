#pragma once
// Byte-text helpers shared by the configuration sources.

#include <string>
#include <string_view>

#include "quilmet/core/text/unicode.hpp"

namespace quilmet::core::config::detail {

using core::text::is_valid_utf8;
// The text with every ill-formed sequence replaced by U+FFFD, as paths are shown in messages.
std::string lossy_utf8(std::string_view bytes);
// 0 to 15 for a hexadecimal digit of either case, else -1.
int hex_digit_value(char c);
inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace quilmet::core::config::detail
