#pragma once

#include "quilmet/core/text/unicode.hpp"

namespace quilmet::hidpp::detail {

// Device-supplied text (receiver uid, device names, passkeys) must be whole UTF-8.
using core::text::is_valid_utf8;

}  // namespace quilmet::hidpp::detail
