/*
 * Checks a UTF-8 validator and a lossy decoder against one table. The validator reports the first
 * ill-formed part; the decoder puts one U+FFFD in place of each such part and keeps the rest.
 */
#include "quilmet/runtime/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilmet::runtime {
namespace {

TEST(Utf8, IllFormedPartsAreTheirMaximalSubparts) {
    // The error holds the offset of the bad part and its length; no length means the input ended
    // inside a character that more bytes could complete.
    struct Case {
        std::string bytes;
        std::optional<Utf8Error> error;
        std::string lossy;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // In a, E2, 82, 41 the bytes E2 82 could begin a character but 41 cannot continue it: the
    // error is at offset 1 with length 2, one U+FFFD replaces both, and 41 stays as A.
    const std::vector<Case> cases = {
        {"", std::nullopt, ""},
        {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt, "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", Utf8Error{1, 1}, "a" + fffd + "b"},
        {"\x80", Utf8Error{0, 1}, fffd},
        {"\xC0\xAF", Utf8Error{0, 1}, fffd + fffd},                  // overlong lead
        {"a\xE2\x82\x41", Utf8Error{1, 2}, "a" + fffd + "A"},        // bad last byte
        {"\xED\xA0\x80", Utf8Error{0, 1}, fffd + fffd + fffd},      // surrogate
        {"\xE0\x80\x80", Utf8Error{0, 1}, fffd + fffd + fffd},      // overlong three-byte form
        {"\xF4\x90\x80\x80", Utf8Error{0, 1}, fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"\xF0\x9F\x98\x41", Utf8Error{0, 3}, fffd + "A"},
        {"a\xE2\x82", Utf8Error{1, std::nullopt}, "a" + fffd},         // input ends inside
        {"\xF0\x9F", Utf8Error{0, std::nullopt}, fffd},
        {"\xC2", Utf8Error{0, std::nullopt}, fffd},
        {"ok\xF5", Utf8Error{2, 1}, "ok" + fffd},                      // never a lead, even at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_utf8(c.bytes), c.error) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), !c.error) << c.bytes;
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
    }
}

}  // namespace
}  // namespace quilmet::runtime
