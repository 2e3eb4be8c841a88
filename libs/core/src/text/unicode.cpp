/*
 * Trims Unicode white space from UTF-8 text, at both ends or at the end only. Nothing is copied:
 * the result is a view into the caller's buffer and is valid only as long as that buffer.
 */
#include "quilmet/core/text/unicode.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace quilmet::core::text {

namespace {

// The 25 White_Space code points in UTF-8.
constexpr std::array<std::string_view, 25> SPACES = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    bool changed = true;
    // Each pass removes one space and starts the table again, until a full pass finds none. A
    // no-break space followed by a blank takes two passes, removing two bytes and then one.
    while (changed && !text.empty()) {
        changed = false;
        for (auto space : SPACES) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
                break;
            }
        }
    }
    return trim_unicode_space_end(text);
}

std::string_view trim_unicode_space_end(std::string_view text) {
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        for (auto space : SPACES) {
            // Entries are compared as whole byte sequences, so a final \xA0 byte is removed only
            // together with the \xC2 before it.
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
                break;
            }
        }
    }
    return text;
}

}  // namespace quilmet::core::text
