/*
 * Exercises an in-process model of CoreFoundation arrays and strings whose handles are plain
 * numbers, with 0 for no object. A copy call hands the caller an array to release; strings read
 * out of it are borrowed and go when the array goes. Two counters judge the calls: live_objects
 * shows what is still held, and misuses counts calls on handles that are already gone. Failures
 * are queued by function name through calls().
 */
#include "quilmet/platform/sim/core_foundation.hpp"

#include <gtest/gtest.h>

namespace quilmet::platform::sim {
namespace {

TEST(SimCoreFoundation, EachCopyIsOwnedUntilReleasedOnce) {
    SimCoreFoundation cf;
    cf.set_preferred_languages(std::vector<std::string>{"de-CH", "en"});
    const auto first = cf.copy_preferred_languages();
    const auto second = cf.copy_preferred_languages();
    ASSERT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(cf.live_objects(), 6u);  // two arrays, each with its own two strings
    EXPECT_EQ(cf.array_get_count(first), 2);
    // Borrowed from first, so the test does not release it; the count of 0 below shows that the
    // strings went with their arrays.
    const auto entry = cf.array_get_value_at_index(first, 0);
    cf.release(first);
    cf.release(second);
    EXPECT_EQ(cf.live_objects(), 0u);
    EXPECT_EQ(cf.misuses(), 0u);

    cf.release(first);            // twice
    cf.string_get_length(entry);  // borrowed from a freed array
    cf.array_get_value_at_index(second, 0);
    EXPECT_EQ(cf.misuses(), 3u);
}

TEST(SimCoreFoundation, ConvertsByUtf16RangeIntoWholeCharacters) {
    SimCoreFoundation cf;
    cf.set_preferred_languages(
        std::vector<std::string>{"d\xc3\xa9-\xf0\x9f\x98\x80"});  // "dé-" and one emoji
    const auto array = cf.copy_preferred_languages();
    const auto string = cf.array_get_value_at_index(array, 0);
    // Counted in UTF-16 units: d, é and - take one apiece and the emoji a surrogate pair, 3 + 2 =
    // 5.
    EXPECT_EQ(cf.string_get_length(string), 5);

    auto measured = cf.string_get_bytes(string, {0, 5}, kCFStringEncodingUTF8, 0, false, nullptr, 0);
    EXPECT_EQ(measured.converted, 5);
    // With a null buffer the call just measures: 1 + 2 + 1 + 4 = 8 UTF-8 bytes.
    EXPECT_EQ(measured.used_buffer_length, 8);

    std::uint8_t buffer[8] = {};
    // Room for "dé-" and half the emoji: only whole characters are written.
    auto partial = cf.string_get_bytes(string, {0, 5}, kCFStringEncodingUTF8, 0, false, buffer, 6);
    EXPECT_EQ(partial.converted, 3);
    EXPECT_EQ(
        std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(partial.used_buffer_length)),
        "d\xc3\xa9-");
    auto tail = cf.string_get_bytes(string, {1, 2}, kCFStringEncodingUTF8, 0, false, buffer, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(tail.used_buffer_length)),
              "\xc3\xa9-");
    EXPECT_EQ(cf.string_get_bytes(string, {0, 5}, 0x0600, 0, false, nullptr, 0).used_buffer_length, 0);
    cf.release(array);
    EXPECT_EQ(cf.live_objects(), 0u);
}

TEST(SimCoreFoundation, NoListAndInjectedFailures) {
    SimCoreFoundation cf;
    cf.set_preferred_languages(std::nullopt);
    EXPECT_EQ(cf.copy_preferred_languages(), 0u);
    cf.set_preferred_languages(std::vector<std::string>{"fr"});
    cf.calls().fail("CFLocaleCopyPreferredLanguages", 1);
    EXPECT_EQ(cf.copy_preferred_languages(), 0u);
    const auto array = cf.copy_preferred_languages();
    ASSERT_NE(array, 0u);
    cf.calls().fail("CFStringGetBytes", 1);
    const auto string = cf.array_get_value_at_index(array, 0);
    EXPECT_EQ(
        cf.string_get_bytes(string, {0, 2}, kCFStringEncodingUTF8, 0, false, nullptr, 0).used_buffer_length,
        0);
    EXPECT_EQ(
        cf.string_get_bytes(string, {0, 2}, kCFStringEncodingUTF8, 0, false, nullptr, 0).used_buffer_length,
        2);
    cf.release(array);
    // Counts the nullopt call, the injected failure and the success, so a call that returns 0 is
    // counted too.
    EXPECT_EQ(cf.calls().count("CFLocaleCopyPreferredLanguages"), 3u);
}

}  // namespace
}  // namespace quilmet::platform::sim
