#pragma once
// Trimming by the Unicode White_Space property, for the texts the configuration trims.

#include <string_view>

namespace quilmet::core::binding::detail {

// The text without White_Space characters at either end. Works on the UTF-8 bytes: every
// White_Space character is matched by its whole encoding, so nothing is cut mid-character.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quilmet::core::binding::detail
