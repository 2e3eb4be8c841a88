#pragma once

#include <unicode/ustring.h>

#include <cstdint>
#include <string_view>

namespace quilmet::hidpp::detail {

// Device-supplied text (receiver uid, device names, passkeys) must be whole UTF-8.
inline bool is_valid_utf8(std::string_view bytes) {
    if (bytes.empty()) return true;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Preflight only: an overflow means the whole input converted.
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

}  // namespace quilmet::hidpp::detail
