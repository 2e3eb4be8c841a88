#include "config/text.hpp"

#include <unicode/ustring.h>

#include <vector>

namespace quilmet::core::config::detail {

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    const auto n = static_cast<int32_t>(bytes.size());
    u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), n, 0xFFFD, nullptr, &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> utf16(static_cast<std::size_t>(units) + 1);
    u_strFromUTF8WithSub(utf16.data(), units + 1, &units, bytes.data(), n, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &out_len, utf16.data(), units, &status);
    status = U_ZERO_ERROR;
    std::string out(static_cast<std::size_t>(out_len), '\0');
    u_strToUTF8(out.data(), out_len, &out_len, utf16.data(), units, &status);
    return U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING ? std::string() : out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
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
