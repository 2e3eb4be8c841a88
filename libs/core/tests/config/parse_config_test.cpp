/*
 * Checks what parse accepts and which error it gives when a text has several faults. The checks
 * run in a fixed order: TOML syntax and nesting depth, then schema_version, then keys obsolete for
 * that version, then the full read in document order. A successful parse returns the config at the
 * current version together with the version the file had. Many cases compare one string, with
 * "<ok>" for success and the error message otherwise.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quilmet/testing/small_stack.hpp"
#include "tests/config/config_doc.hpp"

namespace quilmet::core::config {
namespace {

using namespace config_testing;

// End of the message for an unknown root key; it lists the accepted keys in declared order.
const std::string ROOT_KEYS =
    "expected one of `schema_version`, `app_settings`, `selected_device`, `devices`, `keyboard`";

// Many texts here hold two faults, and the expected message shows which check comes first.
TEST(ParseConfigTest, OrderOfChecks) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    // Opens the messages for an unsupported version and for an obsolete key, which name the file.
    // The reader's own messages come without it here.
    const std::string at = "config at /cfg/quilmet/config.toml ";
    // Versions 1 to 7 are accepted, so 0 and 8 are the nearest refused values on either side. A
    // number outside u32 is a type error, not an unsupported version: 4294967296 is one more than
    // the largest u32. Key names are case-sensitive, so Schema_Version counts as unknown.
    const std::vector<Case> cases = {
        {"", "missing field `schema_version`"},
        {"[app_settings]\nbogus = 1\n", "missing field `schema_version`"},
        {"schema_version = 0\n", at + "has unsupported schema_version 0"},
        {"schema_version = 8\n", at + "has unsupported schema_version 8"},
        {"schema_version = 1\n", "<ok>"},
        {"schema_version = 7\n", "<ok>"},
        {"schema_version = \"7\"\n", "invalid type: string \"7\", expected u32"},
        {"schema_version = -1\n", "invalid value: integer `-1`, expected u32"},
        {"schema_version = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        // The version is checked before any other key is looked at.
        {"bogus = 1\nschema_version = 9\n", at + "has unsupported schema_version 9"},
        // Obsolete keys before the full read: the unknown root key is never reached.
        {"bogus = 1\nschema_version = 7\n[devices.a]\ngesture_owner = \"Back\"\n",
         at + "uses obsolete field devices.a.gesture_owner with schema_version 7"},
        {"schema_version = 7\nbogus = 1\n", "unknown field `bogus`, " + ROOT_KEYS},
        {"schema_version = 7\nSchema_Version = 7\n", "unknown field `Schema_Version`, " + ROOT_KEYS},
        {"schema_version = 7\nselected_device = 5\n", "invalid type: integer `5`, expected a string"},
        {"schema_version = 7\ndevices = []\n", "invalid type: sequence, expected a map"},
        {"schema_version = 7\ndevices = { a = 1 }\n",
         "invalid type: integer `1`, expected struct RawDeviceConfig"},
        {"schema_version = 7\ndevices = { a = \"x\" }\n",
         "invalid type: string \"x\", expected struct RawDeviceConfig"},
        {"schema_version = 7\nkeyboard = 1\n", "invalid type: integer `1`, expected struct KeyboardConfig"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;

    // The reader sees a TOML date as a table with one special key, so the complaint is about that
    // key and not about a wrong type. Searching with rfind from position 0 tests for a prefix,
    // which leaves the rest of the long key list unchecked.
    auto date = outcome("schema_version = 7\n[devices]\na = 1979-05-27\n");
    EXPECT_EQ(date.rfind(
                  "unknown field `$__toml_private_datetime`, expected one of `gesture_owner`, `identity`", 0),
              0u)
        << date;
    // An unclosed bracket fails in the TOML parser, before any version can be read.
    EXPECT_TRUE(parse("schema_version = [").error().is<ConfigError::Parse>());
}

// button_bindings and gesture_bindings are refused from version 2 and gesture_owner from version
// 4. Below those versions they pass, and a migration can still use them.
TEST(ParseConfigTest, ObsoleteKeysByVersion) {
    struct Case {
        std::uint32_t version;
        std::string devices;
        std::optional<std::string> field;  // none: passes the scan
    };
    const std::string back_copy = "{ Back = \"Copy\" }";
    const std::vector<Case> cases = {
        {1, "[devices.m]\nbutton_bindings = " + back_copy + "\n", std::nullopt},
        {1, "[devices.m]\ngesture_bindings = { Up = \"Copy\" }\n", std::nullopt},
        {2, "[devices.m]\nbutton_bindings = " + back_copy + "\n", "devices.m.button_bindings"},
        {2, "[devices.m]\ngesture_bindings = { Up = \"Copy\" }\n", "devices.m.gesture_bindings"},
        {3, "[devices.m]\ngesture_owner = \"Back\"\n", std::nullopt},
        {4, "[devices.m]\ngesture_owner = \"Back\"\n", "devices.m.gesture_owner"},
        // button_bindings is looked for first, whatever the file's order.
        {2, "[devices.m]\ngesture_bindings = { Up = \"Copy\" }\nbutton_bindings = " + back_copy + "\n",
         "devices.m.button_bindings"},
        // Entries in byte order of their names ("B" sorts before "a").
        {5, "[devices.a]\ngesture_owner = \"Back\"\n[devices.B]\ngesture_owner = \"Back\"\n",
         "devices.B.gesture_owner"},
        {5, "[devices.\"direct:046d:c08b:serial:ab12\"]\ngesture_owner = \"Back\"\n",
         "devices.direct:046d:c08b:serial:ab12.gesture_owner"},
        // Array-form entries and plain values are not looked into here.
        {5, "[devices]\nm = [\"Back\"]\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // schema_version comes first because a root key written after a [devices.m] header would
        // belong to that table.
        auto r = parse(fmt::format("schema_version = {}\n{}", c.version, c.devices));
        // Picks out only the obsolete-key error. A text that parses, or fails for another reason,
        // counts as having passed the scan.
        const auto* obsolete = r ? nullptr : r.error().get_if<ConfigError::ObsoleteField>();
        if (c.field) {
            ASSERT_NE(obsolete, nullptr) << c.devices;
            EXPECT_EQ(obsolete->field, *c.field);
            // The error carries the version written in the file, not the one it would be migrated
            // to.
            EXPECT_EQ(obsolete->schema_version, c.version);
        } else {
            EXPECT_EQ(obsolete, nullptr) << c.devices;
        }
    }
    // The scan skips a device that is a plain number, and the full read then refuses it with an
    // ordinary parse error.
    auto plain = parse("schema_version = 5\n[devices]\nm = 3\n");
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().is<ConfigError::Parse>());
}

// After loading, config.schema_version is 7 even for an old file, while source_version keeps the
// number that was read, so a caller can tell that the file was older.
TEST(ParseConfigTest, MinimalFileAndSourceVersion) {
    auto minimal = parse("schema_version = 7\n");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->config, Config{});
    EXPECT_EQ(minimal->source_version, 7u);

    auto old = parse("schema_version = 3\n[app_settings]\nsmooth_scroll = true\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->config.schema_version, 7u);
    EXPECT_EQ(old->source_version, 3u);
    EXPECT_TRUE(old->config.app_settings.smooth_scroll);
}

// The second text also shows that schema_version is found when it is not the first key.
TEST(ParseConfigTest, RootKeysAreReadInDocumentOrder) {
    // The first failure in the file is reported, not the first in declared key order.
    EXPECT_EQ(outcome("schema_version = 7\nkeyboard = 1\nselected_device = 2\n"),
              "invalid type: integer `1`, expected struct KeyboardConfig");
    auto r = parse(
        "selected_device = \"receiver:abc:slot:1\"\nschema_version = 7\n[keyboard.bindings]\nf5 = "
        "\"Copy\"\n");
    // The message is only evaluated when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r) << fmt::format("{}", r.error());
    EXPECT_EQ(r->config.selected_device, "receiver:abc:slot:1");
    EXPECT_EQ(r->config.keyboard.bindings.size(), 1u);
}

TEST(ParseConfigTest, RenderedReaderError) {
    auto r = parse("schema_version = 7\n[app_settings]\nvertical_scroll_sensitivity = 0\n");
    ASSERT_FALSE(r);
    // Compares the whole text, including the closing line break. The key name takes 27 characters
    // and " = " three more, so the refused 0 is at column 31 and the caret stands under it.
    EXPECT_EQ(
        fmt::format("{}", r.error()),
        "could not parse config at /cfg/quilmet/config.toml: TOML parse error at line 3, column 31\n"
        "  |\n"
        "3 | vertical_scroll_sensitivity = 0\n"
        "  |                               ^\n"
        "VerticalScrollSensitivity is too small. The value must be greater or equal to 1. Expected valid "
        "VerticalScrollSensitivity\n");
}

// A device may be written as an array, whose first element is the gesture owner. The obsolete-key
// scan does not look into arrays, so such an owner gets through at versions where the named key is
// refused.
TEST(ParseConfigTest, ArrayFormEntriesCarryNoGestureOwnerAfterLoading) {
    // At schema 4 and later the positional gesture owner is still read and checked ...
    EXPECT_EQ(outcome("schema_version = 6\n[devices]\nm = [3]\n"),
              "invalid type: integer `3`, expected a string");
    // ... but dropped, since no migration consumes it there.
    auto late = parse("schema_version = 6\n[devices]\nm = [\"Back\"]\n");
    ASSERT_TRUE(late) << fmt::format("{}", late.error());
    // Equal to an empty entry, so neither the owner nor a binding derived from it is left behind.
    EXPECT_EQ(entry(late->config, "m"), RawDeviceConfig{});

    // Below schema 4 the migration takes it out and acts on it.
    auto early = parse("schema_version = 3\n[devices]\nm = [\"Off\"]\n");
    ASSERT_TRUE(early);
    const auto& m = entry(early->config, "m");
    EXPECT_FALSE(m.gesture_owner);
    // "Off" takes the gestures away from GestureButton, which had no binding, so its single
    // default action is written out.
    EXPECT_EQ(m.bindings.at(binding::ButtonKind::GestureButton),
              binding::Binding::single(binding::ActionKind::MissionControl));
}

// Joins n copies of a piece, to build deeply nested texts; zero copies give an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Text the companion could write by mistake: a few kilobytes of nesting overflowed the parser's
// stack on a secondary thread and ended the process.
TEST(ParseConfigTest, DeepNestingIsAParseErrorOnASmallStack) {
    struct Case {
        std::string text;
        std::string outcome;  // "<nesting>" for the refusal at line 2
    };
    // Depth can come from dotted keys in a header, in an array header or before a value, and from
    // inline tables or arrays. Each shape has a case because each must be refused before the
    // recursive parser runs. The two accepted texts stay near the limit: 127 brackets, and a
    // header of 122 key parts.
    const std::vector<Case> cases = {
        {"schema_version = 7\n[devices." + repeat("a.", 4000) + "a]\n", "<nesting>"},
        {"schema_version = 7\n[[" + repeat("a.", 4000) + "a]]\n", "<nesting>"},
        {"schema_version = 7\ndevices." + repeat("a.", 40000) + "a = 1\n", "<nesting>"},
        {"schema_version = 7\nx = " + repeat("{a = ", 3000) + repeat("}", 3000) + "\n", "<nesting>"},
        {"schema_version = 7\nx = " + repeat("[", 3000) + repeat("]", 3000) + "\n", "<nesting>"},
        // Below the limit the parser runs and the reader answers as usual.
        {"schema_version = 7\nx = " + repeat("[", 127) + repeat("]", 127) + "\n", "unknown field `x`, " + ROOT_KEYS},
        {"schema_version = 7\n[x." + repeat("a.", 120) + "a]\n", "unknown field `x`, " + ROOT_KEYS},
    };
    for (const auto& c : cases) {
        // Starts empty and is filled inside the lambda, so the result outlives the small stack it
        // was made on.
        std::optional<Result<ParsedConfig, ConfigError>> result;
        testing::run_on_stack(testing::SECONDARY_THREAD_STACK, [&] { result.emplace(parse(c.text)); });
        // Confirms that the lambda ran before the result is opened.
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result) << c.outcome;
        const auto* p = result->error().get_if<ConfigError::Parse>();
        ASSERT_NE(p, nullptr) << fmt::format("{}", result->error());
        // The shallow texts get past the depth limit and must fail on the unknown key x instead.
        if (c.outcome != "<nesting>") {
            EXPECT_EQ(p->error.message(), c.outcome);
            continue;
        }
        const std::string display = fmt::format("{}", result->error());
        // Only the start is compared, since the column differs from case to case. The failure
        // output is cut to 200 characters because the message quotes the source line, which can be
        // some 80000 characters long.
        EXPECT_EQ(display.rfind("could not parse config at /cfg/quilmet/config.toml: TOML parse error at line 2, "
                                "column ", 0),
                  0u)
            << display.substr(0, 200);
        EXPECT_EQ(p->error.message(), "keys and values nested more than 128 levels deep");
    }
}

}  // namespace
}  // namespace quilmet::core::config
