#pragma once
// Trimming of text that comes from devices or the configuration. The UTF-8 check is the
// runtime's (quilmet/runtime/utf8.hpp).

#include <string_view>

namespace quilmet::core::text {

// The text without Unicode White_Space characters at either end. Works on the UTF-8 bytes:
// every White_Space character is matched by its whole encoding, so nothing is cut mid-character.
std::string_view trim_unicode_space(std::string_view text);
// The same at the end only; leading White_Space stays.
std::string_view trim_unicode_space_end(std::string_view text);

}  // namespace quilmet::core::text
