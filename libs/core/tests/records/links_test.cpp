/*
 * Checks how a link's capabilities and overrides are read from TOML, and how an override is laid
 * over a base setting. Short value texts go through `read_value`, which wraps them as `v = ...`,
 * parses them and hands the value to the reader under test. Results are compared as whole
 * messages, as error key paths or as read structs. The last test reads a map of links, looks one
 * up by its key and feeds its overrides to `effective_setting`.
 */
#include "quilmet/core/config/links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "records_doc.hpp"

namespace quilmet::core::config {
namespace {

using records_testing::message_of;
using records_testing::read_value;

// Lighting is written out as false, so the result equals a `Capabilities` that leaves lighting at
// its default.
const std::string CAPS = "{ buttons = true, pointer = true, lighting = false, scroll_inversion = true }";

TEST(LinkConfigTest, SkipsUndeclaredKeysAndReadsOverrides) {
    // Pairs a value text with the exact message expected. The dpi rows sit on both sides of the
    // u16 range: 0 and 65535 pass, 65536 and -1 fail, and 800.0 fails because a float is not
    // converted. An empty array and a date pass where a table is expected, while a string does
    // not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "<ok>"},
        {"{ foo = 1, bar = { x = [1, \"a\"] }, overrides = { zzz = \"q\" } }", "<ok>"},
        {"{ overrides = { dpi = 0 } }", "<ok>"},
        {"{ overrides = { dpi = 65535 } }", "<ok>"},
        {"{ overrides = { dpi = 65536 } }", "invalid value: integer `65536`, expected u16"},
        {"{ overrides = { dpi = -1 } }", "invalid value: integer `-1`, expected u16"},
        {"{ overrides = { dpi = 800.0 } }", "invalid type: floating point `800.0`, expected u16"},
        {"{ overrides = { invert_scroll = \"yes\" } }", "invalid type: string \"yes\", expected a boolean"},
        {"{ overrides = { scroll_resolution = \"Low\" } }",
         "unknown variant `Low`, expected `low` or `high`"},
        {"{ overrides = { lighting = { brightness = 101 } } }",
         "brightness must be between 0 and 100, got 101"},
        {"{ overrides = { smartshift = { mode = \"free\", auto_disengage = 9 } } }",
         "missing field `tunable_torque`"},
        {"{ overrides = \"x\" }", "invalid type: string \"x\", expected struct LinkOverrides"},
        {"{ capabilities = { buttons = true } }", "missing field `pointer`"},
        {"\"x\"", "invalid type: string \"x\", expected struct LinkConfig"},
        {"[]", "<ok>"},
        {"1979-05-27T07:32:00Z", "<ok>"},
        {"{ overrides = 1979-05-27 }", "<ok>"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(message_of(read_value(text, deserialize_link_config)), message) << text;

    // `message_of` hides the value read, so these checks look at it: an undeclared key leaves the
    // config equal to a default one.
    EXPECT_EQ(*read_value("{ foo = 1 }", deserialize_link_config), LinkConfig{});
    // The undeclared key comes first, which shows that skipping it does not end the reading of the
    // table.
    auto dpi_only = read_value("{ overrides = { zzz = true, dpi = 800 } }", deserialize_link_config);
    LinkConfig expected;
    expected.overrides.dpi = 800;
    EXPECT_EQ(*dpi_only, expected);
    // The error path runs from the outermost key to the field that failed, without the document's
    // root key `v`.
    auto nested = read_value("{ overrides = { smartshift = { mode = 1 } } }", deserialize_link_config);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().keys(), (std::vector<std::string>{"overrides", "smartshift", "mode"}));
}

TEST(LinkConfigTest, ArrayForms) {
    // In array form, fields are matched by position: capabilities first, then overrides. A missing
    // tail keeps its defaults.
    auto caps_only = read_value("[" + CAPS + "]", deserialize_link_config);
    ASSERT_TRUE(caps_only) << caps_only.error().render();
    EXPECT_EQ(caps_only->capabilities,
              (Capabilities{.buttons = true, .pointer = true, .scroll_inversion = true}));
    EXPECT_EQ(caps_only->overrides, LinkOverrides{});

    // The inner array stops after three fields, so lighting stays unset. The extra outer element
    // is dropped without an error.
    auto both = read_value("[" + CAPS + ", [1600, true, \"high\"], \"ignored\"]", deserialize_link_config);
    ASSERT_TRUE(both) << both.error().render();
    EXPECT_EQ(both->overrides.dpi, 1600);
    EXPECT_EQ(both->overrides.invert_scroll, true);
    EXPECT_EQ(both->overrides.scroll_resolution, hid::ScrollResolution::High);
    EXPECT_FALSE(both->overrides.lighting);

    // The fourth and fifth positions are lighting and smartshift. `[false]` gives only the first
    // lighting field and the rest fall back to white and 100. An auto_disengage of 255 reads as
    // permanent.
    auto overrides =
        read_value("[1, false, \"low\", [false], [\"ratchet\", 255, 0], 9]", deserialize_link_overrides);
    ASSERT_TRUE(overrides) << overrides.error().render();
    EXPECT_EQ(overrides->lighting, (Lighting{false, hid::WHITE, 100}));
    ASSERT_TRUE(overrides->smartshift);
    EXPECT_TRUE(overrides->smartshift->auto_disengage.is_permanent());
}

TEST(LinksTest, MapOrderAndErrors) {
    auto links = read_value("{ b = {}, a = { overrides = { dpi = 1 } }, B = {} }", deserialize_links);
    ASSERT_TRUE(links) << links.error().render();
    std::vector<std::string> keys;
    // Iteration follows byte order, not document order: `B` is 0x42, before `a` at 0x61 and `b` at
    // 0x62.
    for (const auto& [key, link] : *links) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));

    EXPECT_EQ(message_of(read_value("[]", deserialize_links)), "invalid type: sequence, expected a map");
    // The key is quoted because a bare TOML key cannot hold colons. The quotes are not part of the
    // reported path.
    auto bad = read_value("{ \"direct:046d:b034\" = { overrides = { dpi = -4 } } }", deserialize_links);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().keys(), (std::vector<std::string>{"direct:046d:b034", "overrides", "dpi"}));
}

TEST(LinksTest, OverridesReplaceOnlyWhatTheyHold) {
    struct Entry {
        std::optional<std::uint16_t> dpi = 1600;
        bool invert_scroll = false;
        std::optional<hid::ScrollResolution> scroll_resolution = hid::ScrollResolution::Low;
    } entry;
    auto links = read_value("{ \"receiver:abc:slot:1\" = { overrides = { invert_scroll = true } } }",
                            deserialize_links);
    ASSERT_TRUE(links);
    const auto it = links->find("receiver:abc:slot:1");
    ASSERT_NE(it, links->end());
    const auto& o = it->second.overrides;
    // Only invert_scroll is overridden, so true wins over the entry's false. The unset overrides
    // below yield the entry's 1600 and Low, and nothing when both sides are empty.
    EXPECT_EQ(effective_setting(o.invert_scroll, entry.invert_scroll), true);
    EXPECT_EQ(effective_setting(o.dpi, entry.dpi), std::optional<std::uint16_t>(1600));
    EXPECT_EQ(effective_setting(o.scroll_resolution, entry.scroll_resolution), hid::ScrollResolution::Low);
    EXPECT_EQ(effective_setting(o.lighting, std::optional<Lighting>()), std::nullopt);
    // A text that is not a key of `links` has no link; byte-wise, case counts.
    EXPECT_EQ(links->find("receiver:ABC:slot:1"), links->end());
}

}  // namespace
}  // namespace quilmet::core::config
