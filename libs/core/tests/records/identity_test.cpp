/*
 * Checks how device identity records are read from TOML: the identity itself, model info, kinds,
 * capability flags and light ranges. Most tests feed small documents to a deserializer through
 * expect_doc_messages, which compares the error text, or "<ok>" for success, and then look at
 * single results in detail. Records can be written as tables or as arrays, and the two forms treat
 * absent fields differently, so both are covered. The shared strings below are pieces of valid
 * documents and the name lists that error texts quote in a fixed order.
 */
#include "quilmet/core/config/identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "records_doc.hpp"

namespace quilmet::core::config {
namespace {

using records_testing::message_of;
using records_testing::read_doc;
using records_testing::read_value;

// Holds just the four flags that a table must have; the other six are left out and read as false.
const std::string CAPS = "{ buttons = true, pointer = true, lighting = false, scroll_inversion = true }";
const std::string TRANSPORTS = "{ usb = true, equad = false, btle = true, bluetooth = false }";
// Has to stay below TRANSPORTS, since strings at this level are built in order of definition and
// this one copies it. The 65535 is the largest value a u16 model id can take.
const std::string MODEL_INFO =
    "{ entity_count = 2, serial_number = \"SN\", unit_id = [1, 2, 3, 4], transports = " + TRANSPORTS +
    ", model_ids = [1, 2, 65535], extended_model_id = 7 }";
const std::string IDENTITY_KEYS =
    "`display_name`, `model_info`, `codename`, `kind`, `capabilities`, `light_capabilities`, `driver_id`, "
    "`registry_model_id`";
// Same order as the enumerators of DeviceKind, so a new kind has to be added in the matching
// place.
const std::string KIND_WORDS =
    "`mouse`, `keyboard`, `numpad`, `presenter`, `remote`, `trackball`, `touchpad`, `tablet`, `gamepad`, "
    "`joystick`, `headset`, `camera`, `unknown`, `light`";

// An empty key list means that the path is not checked, not that it is expected to be empty.
struct DocCase {
    std::string doc;  // a document with the key `v`
    std::string message;
    std::vector<std::string> keys = {};  // the error's key path, when checked
};

// The reader is passed as a plain function, so one helper serves every record type. A case that
// reads well when an error was expected fails on the message comparison, and the error is touched
// only when there is one.
template <class R>
void expect_doc_messages(const R& reader, const std::vector<DocCase>& cases) {
    for (const auto& c : cases) {
        auto r = read_doc(c.doc, reader);
        EXPECT_EQ(message_of(r), c.message) << c.doc;
        if (!r) {
            if (!c.keys.empty()) {
                EXPECT_EQ(r.error().keys(), c.keys) << c.doc;
            }
            // Every failure must carry a position in the document, missing fields included.
            EXPECT_TRUE(r.error().position()) << c.doc;
        }
    }
}

TEST(DeviceIdentityTest, RequiredKeysAndTheRecordRules) {
    // Ends inside the [v] table, so a case can append further keys to it.
    const std::string base = "[v]\ndisplay_name = \"MX\"\nkind = \"mouse\"\ncapabilities = " + CAPS + "\n";
    // Missing fields are reported in field order, and just the first one: with codename alone,
    // kind and capabilities are missing too, but display_name is named. Errors met while reading
    // the entries come before that check, so kind = "Mouse" is reported although capabilities is
    // absent. An empty display_name is accepted.
    expect_doc_messages(
        deserialize_device_identity,
        {
            {base, "<ok>"},
            {"[v]\ndisplay_name = \"\"\nkind = \"light\"\ncapabilities = " + CAPS + "\n", "<ok>"},
            {"[v]\ndisplay_name = \"MX\"\nmodel_info = " + MODEL_INFO +
                 "\ncodename = \"c\"\nkind = \"mouse\"\nlight_capabilities = { power = true }\ndriver_id = "
                 "\"d\"\n"
                 "registry_model_id = \"r\"\n",
             "missing field `capabilities`"},
            {"[v]\ndisplay_name = \"MX\"\n", "missing field `kind`"},
            {"[v]\ncodename = \"c\"\n", "missing field `display_name`"},
            {"[v]\ndisplay_name = \"MX\"\nkind = \"Mouse\"\n",
             "unknown variant `Mouse`, expected one of " + KIND_WORDS,
             {"kind"}},
            {"[v]\ndisplay_name = \"MX\"\nkind = 3\n", "wanted string or table", {"kind"}},
            {"v = \"MX\"\n", "invalid type: string \"MX\", expected struct DeviceIdentity"},
            {base + "codenam = \"x\"\n", "unknown field `codenam`, expected one of " + IDENTITY_KEYS},
            // Document order: a bad value before an unknown key is what is reported, and the other way round.
            {"[v]\ndisplay_name = 1\nzzz = 1\n",
             "invalid type: integer `1`, expected a string",
             {"display_name"}},
            {"[v]\nzzz = 1\ndisplay_name = 1\n", "unknown field `zzz`, expected one of " + IDENTITY_KEYS},
            {base + "model_info = { entity_count = 1, unit_id = [1, 2, 3], transports = " + TRANSPORTS +
                 ", model_ids = [1, 2, 3], extended_model_id = 0 }\n",
             "invalid length 3, expected an array of length 4",
             {"model_info", "unit_id"}},
            {"[v]\ndisplay_name = \"MX\"\nkind = \"mouse\"\n[v.capabilities]\nbuttons = true\nextra = 1\n",
             "unknown field `extra`, expected one of `buttons`, `pointer`, `lighting`, `scroll_inversion`, "
             "`hires_wheel`, `thumbwheel`, `haptic_feedback`, `haptic_panel`, `dpi_gestures`, `fn_lock`",
             {"capabilities"}},
        });

    auto minimal = read_doc(base, deserialize_device_identity);
    ASSERT_TRUE(minimal);
    // Optional fields that are absent stay nullopt, and capability flags that are not written are
    // false.
    EXPECT_EQ(*minimal,
              (DeviceIdentity{"MX", std::nullopt, std::nullopt, DeviceKind::Mouse,
                              Capabilities{.buttons = true, .pointer = true, .scroll_inversion = true},
                              std::nullopt, std::nullopt, std::nullopt}));
}

TEST(DeviceIdentityTest, PositionalForm) {
    // The flags by place: buttons, pointer, lighting and scroll_inversion.
    const std::string caps_array = "[true, true, false, true]";
    // The reported length is the index of the first required field without an element, not the
    // number of elements. With "MX" alone, model_info and codename may be absent, so reading gets
    // as far as kind at index 3 and reports 3. Five elements are enough, as the three after
    // capabilities are optional.
    expect_doc_messages(
        deserialize_device_identity,
        {
            {"v = []\n", "invalid length 0, expected struct DeviceIdentity with 8 elements"},
            {"v = [\"MX\"]\n", "invalid length 3, expected struct DeviceIdentity with 8 elements"},
            {"v = [\"MX\", " + MODEL_INFO + "]\n",
             "invalid length 3, expected struct DeviceIdentity with 8 elements"},
            {"v = [\"MX\", " + MODEL_INFO + ", \"c\"]\n",
             "invalid length 3, expected struct DeviceIdentity with 8 elements"},
            {"v = [\"MX\", " + MODEL_INFO + ", \"c\", \"mouse\"]\n",
             "invalid length 4, expected struct DeviceIdentity with 8 elements"},
            {"v = [\"MX\", " + MODEL_INFO + ", \"c\", \"mouse\", " + caps_array + "]\n", "<ok>"},
        });
    // Nine elements for eight fields: the surplus one is ignored and is no error.
    auto full = read_doc("v = [\"MX\", " + MODEL_INFO + ", \"c\", \"keyboard\", " + caps_array +
                             ", { power = true }, \"drv\", \"reg\", \"ignored\"]\n",
                         deserialize_device_identity);
    ASSERT_TRUE(full) << full.error().render();
    EXPECT_EQ(full->codename, "c");
    EXPECT_EQ(full->kind, DeviceKind::Keyboard);
    ASSERT_TRUE(full->light_capabilities);
    EXPECT_TRUE(full->light_capabilities->power);
    EXPECT_EQ(full->registry_model_id, "reg");
    ASSERT_TRUE(full->model_info);
    EXPECT_EQ(full->model_info->model_ids, (std::array<std::uint16_t, 3>{1, 2, 65535}));
}

TEST(DeviceModelInfoTest, FieldsArraysAndTransports) {
    // Builds a complete record with one field changed. An empty value drops the field, and an
    // empty key matches nothing, so with("", "") gives the unchanged record.
    auto with = [](std::string_view replace_key, std::string_view value) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {"entity_count", "2"},      {"serial_number", "\"SN\""}, {"unit_id", "[1, 2, 3, 4]"},
            {"transports", TRANSPORTS}, {"model_ids", "[1, 2, 3]"},  {"extended_model_id", "7"}};
        std::string doc = "v = { ";
        bool first = true;
        for (auto& [k, v] : fields) {
            if (k == replace_key && value.empty()) continue;
            // The comma depends on what has been written so far and not on the loop position, so
            // dropping the first field leaves no stray comma.
            if (!first) doc += ", ";
            first = false;
            doc += k + " = " + (k == replace_key ? std::string(value) : v);
        }
        return doc + " }\n";
    };
    // A table may leave out serial_number, but an array may not: in [2, [1, 2, 3, 4]] the second
    // element is taken as the serial number and fails as a sequence. Numbers are checked against
    // the width of their field, so 256 is refused in unit_id while model_ids accepts values up to
    // 65535.
    expect_doc_messages(
        deserialize_device_model_info,
        {
            {with("", ""), "<ok>"},
            {with("serial_number", ""), "<ok>"},
            {with("unit_id", ""), "missing field `unit_id`"},
            {with("unit_id", "[1, 2, 3]"), "invalid length 3, expected an array of length 4"},
            {with("unit_id", "[1, 2, 3, 256]"), "invalid value: integer `256`, expected u8"},
            {with("unit_id", "{ a = 1 }"), "invalid type: map, expected an array of length 4"},
            {with("model_ids", "[1, 2]"), "invalid length 2, expected an array of length 3"},
            {with("model_ids", "[1, 65536, 3]"), "invalid value: integer `65536`, expected u16"},
            {with("entity_count", "-1"), "invalid value: integer `-1`, expected u8"},
            {with("extended_model_id", "1.0"), "invalid type: floating point `1.0`, expected u8"},
            {with("transports", "{ usb = true, equad = false, btle = true }"), "missing field `bluetooth`"},
            {with("transports", "[true, false, true]"),
             "invalid length 3, expected struct DeviceTransports with 4 elements"},
            {with("transports", "{ usb = true, equad = false, btle = true, bluetooth = 0 }"),
             "invalid type: integer `0`, expected a boolean"},
            // The array form must hold every field, serial_number included.
            {"v = [2, \"SN\", [1, 2, 3, 4], " + TRANSPORTS + ", [1, 2, 3]]\n",
             "invalid length 5, expected struct DeviceModelInfo with 6 elements"},
            {"v = [2, [1, 2, 3, 4]]\n", "invalid type: sequence, expected a string"},
            {"v = [2, \"SN\", [1, 2, 3, 4], [false, false, false, false], [1, 2, 3], 0]\n", "<ok>"},
        });

    auto no_serial = read_doc(with("serial_number", ""), deserialize_device_model_info);
    ASSERT_TRUE(no_serial);
    EXPECT_FALSE(no_serial->serial_number);
    // Too few elements are an error, but extra ones are dropped: from five bytes the first four
    // are kept.
    auto long_unit = read_doc(with("unit_id", "[1, 2, 3, 4, 5]"), deserialize_device_model_info);
    ASSERT_TRUE(long_unit);
    EXPECT_EQ(long_unit->unit_id, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    // The order is usb, equad, btle, bluetooth.
    EXPECT_EQ(long_unit->transports, (DeviceTransports{true, false, true, false}));
}

TEST(DeviceKindTest, WordsAndOrdinals) {
    const std::vector<std::string> words = {"mouse",     "keyboard", "numpad",  "presenter", "remote",
                                            "trackball", "touchpad", "tablet",  "gamepad",   "joystick",
                                            "headset",   "camera",   "unknown", "light"};
    // Guards the loop below, which takes the index of a word as the number of its kind.
    ASSERT_EQ(words.size(), DEVICE_KIND_COUNT);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Each word goes through the parser and back, so the parser and device_kind_word cannot
        // drift apart.
        auto kind = read_value("\"" + words[i] + "\"", parse_device_kind);
        ASSERT_TRUE(kind) << words[i];
        EXPECT_EQ(static_cast<std::size_t>(*kind), i);
        EXPECT_EQ(device_kind_word(*kind), words[i]);
    }
    EXPECT_EQ(message_of(read_value("\"Light\"", parse_device_kind)),
              "unknown variant `Light`, expected one of " + KIND_WORDS);
    EXPECT_EQ(light_value_unit_word(LightValueUnit::Kelvin), "kelvin");
    // The numeric values of the units are pinned as well, not just their words.
    EXPECT_EQ(static_cast<int>(LightValueUnit::Lumens), 1);
}

TEST(CapabilitiesTest, RequiredFlagsAndArrays) {
    const std::string all_keys =
        "`buttons`, `pointer`, `lighting`, `scroll_inversion`, `hires_wheel`, `thumbwheel`, "
        "`haptic_feedback`, "
        "`haptic_panel`, `dpi_gestures`, `fn_lock`";
    // Unknown keys and wrong types are reported before missing flags: { buttons = true, x = true }
    // lacks three required flags, yet x is named. Three array elements fail because
    // scroll_inversion at index 3 is required. A date arrives as a map with one private key, which
    // is then an unknown field.
    expect_doc_messages(
        deserialize_capabilities,
        {
            {"v = " + CAPS + "\n", "<ok>"},
            {"v = { buttons = true, lighting = false, scroll_inversion = true }\n",
             "missing field `pointer`"},
            {"v = { pointer = true, lighting = false }\n", "missing field `buttons`"},
            {"v = { buttons = true, x = true }\n", "unknown field `x`, expected one of " + all_keys},
            {"v = { buttons = 1 }\n", "invalid type: integer `1`, expected a boolean"},
            {"v = [true, false, true]\n", "invalid length 3, expected struct Capabilities with 10 elements"},
            {"v = \"all\"\n", "invalid type: string \"all\", expected struct Capabilities"},
            {"v = 1979-05-27\n", "unknown field `$__toml_private_datetime`, expected one of " + all_keys},
        });
    EXPECT_EQ(*read_doc("v = " + CAPS + "\n", deserialize_capabilities),
              (Capabilities{.buttons = true, .pointer = true, .scroll_inversion = true}));
    // Four elements cover the required flags, and the six after them default to false.
    EXPECT_EQ(*read_value("[true, false, true, false]", deserialize_capabilities),
              (Capabilities{.buttons = true, .lighting = true}));
    // Twelve elements for ten flags: the last two are dropped. The tenth is false and both surplus
    // ones are true, so fn_lock would show it if a later element were used.
    auto twelve = read_value("[true, true, true, true, true, true, true, true, true, false, true, true]",
                             deserialize_capabilities);
    EXPECT_EQ(*twelve, (Capabilities{true, true, true, true, true, true, true, true, true, false}));
    // Keys may come in any order: fn_lock is written before haptic_panel, yet they land in the
    // tenth and eighth fields.
    auto flags = read_value(
        "{ buttons = false, pointer = false, lighting = false, scroll_inversion = false, "
        "fn_lock = true, haptic_panel = true }",
        deserialize_capabilities);
    EXPECT_EQ(*flags, (Capabilities{false, false, false, false, false, false, false, true, false, true}));
}

TEST(LightValueRangeTest, ChecksInOrder) {
    using E = LightRangeError;
    // A case without an error has an empty message, which is not compared.
    struct Case {
        RawLightValueRange raw;
        std::optional<LightRangeError> error;
        std::string message;
    };
    const auto percent = LightValueUnit::Percent, lumens = LightValueUnit::Lumens,
               kelvin = LightValueUnit::Kelvin;
    // Some ranges break two rules to show which check comes first: {10, 5, 0} reports the swapped
    // ends and not the zero step, and {0, 150, 0} reports the zero step and not the percentage
    // limit. That limit applies to percent alone, so 0 to 101 is fine in lumens. Alignment looks
    // at the span, not at the ends: 1 to 65535 by 2 spans 65534 and passes, while 100 by 7 leaves
    // 2. A span of zero fits any step that is not zero.
    const std::vector<Case> cases = {
        {{0, 100, 1, percent}, std::nullopt, ""},
        {{0, 101, 1, percent},
         E::PercentOutOfRange{0, 101},
         "percentage light range 0..=101 exceeds 0..=100"},
        {{0, 101, 1, lumens}, std::nullopt, ""},
        {{10, 5, 1, percent},
         E::MinGreaterThanMax{10, 5},
         "light range minimum 10 is greater than maximum 5"},
        {{10, 5, 0, percent},
         E::MinGreaterThanMax{10, 5},
         "light range minimum 10 is greater than maximum 5"},
        {{0, 100, 0, percent}, E::ZeroStep{}, "light range step must be non-zero"},
        {{0, 150, 0, percent}, E::ZeroStep{}, "light range step must be non-zero"},
        {{0, 100, 7, percent}, E::NotAligned{0, 100, 7}, "light range 0..=100 is not aligned to step 7"},
        {{5, 5, 3, percent}, std::nullopt, ""},
        {{2700, 6500, 100, kelvin}, std::nullopt, ""},
        {{0, 65535, 65535, lumens}, std::nullopt, ""},
        {{0, 65535, 1, kelvin}, std::nullopt, ""},
        {{1, 65535, 2, lumens}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = validate_light_value_range(c.raw);
        // The same numbers are also written as a document, so the direct check and the reader must
        // reach the same verdict. Doubled braces are how fmt prints a single one.
        const std::string doc =
            fmt::format("v = {{ min = {}, max = {}, step = {}, unit = \"{}\" }}\n", c.raw.min, c.raw.max,
                        c.raw.step, light_value_unit_word(c.raw.unit));
        auto read = read_doc(doc, deserialize_light_value_range);
        if (c.error) {
            ASSERT_FALSE(r) << doc;
            EXPECT_EQ(r.error(), *c.error) << doc;
            EXPECT_EQ(fmt::format("{}", r.error()), c.message);
            EXPECT_EQ(message_of(read), c.message);
        } else {
            ASSERT_TRUE(r) << doc;
            // Validation hands the values back unchanged; nothing is rounded or clamped.
            EXPECT_EQ(r->raw(), c.raw);
            ASSERT_TRUE(read) << doc;
            EXPECT_EQ(*read, *r);
        }
    }
    // All four fields are required in both forms, so three elements or a missing unit fail before
    // the range rules are applied.
    EXPECT_EQ(message_of(read_value("[0, 100, 5, \"percent\"]", deserialize_light_value_range)), "<ok>");
    EXPECT_EQ(message_of(read_value("[0, 100, 5]", deserialize_light_value_range)),
              "invalid length 3, expected struct RawLightValueRange with 4 elements");
    EXPECT_EQ(message_of(read_value("{ min = 0, max = 100, step = 5 }", deserialize_light_value_range)),
              "missing field `unit`");
    EXPECT_EQ(message_of(read_value("{ min = 0, max = 100, step = 5, unit = \"Watts\" }",
                                    deserialize_light_value_range)),
              "unknown variant `Watts`, expected one of `percent`, `lumens`, `kelvin`");
}

TEST(LightCapabilitiesTest, PowerRequiredRangesChecked) {
    // A range that breaks its rules is reported at the key holding it, here brightness, and not at
    // its step. In a table both ranges are optional, but an array that stops after brightness
    // fails with length 2, because temperature is expected there.
    expect_doc_messages(
        deserialize_light_capabilities,
        {
            {"v = { power = true }\n", "<ok>"},
            {"v = { color = true }\n", "missing field `power`"},
            {"v = { power = true, brightness = { min = 0, max = 100, step = 0, unit = \"percent\" } }\n",
             "light range step must be non-zero",
             {"brightness"}},
            {"v = { power = true, zones = true, size = 1 }\n",
             "unknown field `size`, expected one of `power`, `brightness`, `temperature`, `color`, `zones`"},
            {"v = [true, { min = 0, max = 10, step = 1, unit = \"percent\" }]\n",
             "invalid length 2, expected struct LightCapabilities with 5 elements"},
        });
    auto only_power = read_value("{ power = true }", deserialize_light_capabilities);
    EXPECT_EQ(*only_power, (LightCapabilities{true, std::nullopt, std::nullopt, false, false}));
    // Nothing ties a unit to a field.
    auto crossed = read_value(
        "{ power = false, brightness = { min = 2700, max = 6500, step = 100, unit = \"kelvin\" }, "
        "temperature = { min = 0, max = 100, step = 1, unit = \"percent\" }, color = true }",
        deserialize_light_capabilities);
    // Brightness in kelvin and temperature in percent are accepted, as each range is checked
    // against its own unit alone.
    ASSERT_TRUE(crossed) << crossed.error().render();
    EXPECT_EQ(crossed->brightness->unit(), LightValueUnit::Kelvin);
    EXPECT_EQ(crossed->temperature->max(), 100);
    EXPECT_TRUE(crossed->color);
    EXPECT_FALSE(crossed->zones);
    // Arrays can be nested, with both ranges in positional form too. Three elements are enough,
    // since color and zones may be left off the end.
    auto positional = read_value("[true, [0, 100, 1, \"percent\"], [2700, 6500, 100, \"kelvin\"]]",
                                 deserialize_light_capabilities);
    ASSERT_TRUE(positional) << positional.error().render();
    EXPECT_EQ(positional->temperature->min(), 2700);
}

}  // namespace
}  // namespace quilmet::core::config
