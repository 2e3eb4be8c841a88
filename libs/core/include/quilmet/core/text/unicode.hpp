#pragma once
// Checks and trimming for text that comes from devices or the configuration.

#include <string>
#include <string_view>

namespace quilmet::core::text {

// True when the bytes are whole, well-formed UTF-8 (the empty text included).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text without Unicode White_Space characters at either end. Works on the UTF-8 bytes:
// every White_Space character is matched by its whole encoding, so nothing is cut mid-character.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quilmet::core::text
