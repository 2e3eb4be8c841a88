/*
 * Copies a Core Foundation string into UTF-8 in two passes: the first measures, the second fills a
 * buffer of that size. A string that can't be converted whole gives nullopt, never a shortened
 * text.
 */
#include "quilmet/platform/core_foundation.hpp"

#include <algorithm>

namespace quilmet::platform {

std::optional<std::string> string_to_utf8(CoreFoundation& cf, CFStringRef string) {
    const CFRange range{0, cf.string_get_length(string)};
    // Without this, an empty string would need zero bytes and be rejected below as a failure.
    if (range.length == 0) return std::string();
    const auto needed = cf.string_get_bytes(string, range, kCFStringEncodingUTF8, 0, false, nullptr, 0);
    if (needed.converted != range.length || needed.used_buffer_length <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(needed.used_buffer_length), '\0');
    const auto filled = cf.string_get_bytes(string, range, kCFStringEncodingUTF8, 0, false,
                                            reinterpret_cast<std::uint8_t*>(text.data()), needed.used_buffer_length);
    if (filled.converted != range.length) return std::nullopt;
    // Never trust a count beyond what was asked for.
    text.resize(static_cast<std::size_t>(std::clamp<CFIndex>(filled.used_buffer_length, 0, needed.used_buffer_length)));
    return text;
}

}  // namespace quilmet::platform
