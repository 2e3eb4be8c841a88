/*
 * Checks how a second entry for the same device is merged into the canonical one. Both entries and
 * the expected result are written as TOML, read without migrations, and compared as whole structs,
 * so a field changed by accident shows up. Differences end in one of two ways: some move to the
 * link of the duplicate's route as overrides, and others are dropped with a warning. A log capture
 * set up before the merge collects those warnings, whose order is checked too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quilmet/core/config/migrate.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "tests/config/config_doc.hpp"

namespace quilmet::core::config {
namespace {

using namespace config_testing;

// One route serves all merges here, so the warnings helper can compare the logged route with it.
constexpr std::string_view LINK = "direct:046d:c08b";

// Returns a copy on purpose: the reference from entry points into the config that read_root
// returned, which is gone once this statement ends.
RawDeviceConfig entry_of(const std::string& body) {
    return entry(read_root("[devices.m]\n" + body + "\n"), "m");
}

// "kind field key" per warning of the identity target, in order; kind is the message's first word.
std::vector<std::string> warnings(const testing::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.target != "quilmet_core::config::identity") continue;
        EXPECT_EQ(r.level, log::Level::Warn);
        // Checked for each record while collecting, so the shortened lines need not repeat the
        // level and the route.
        EXPECT_EQ(*r.field("route_key"), LINK);
        // The message "value differs between merged entries; ..." with the field light becomes
        // "value light".
        std::string line = r.message.substr(0, r.message.find(' ')) + " " + *r.field("field");
        // Differences inside a keyed table also name the key, giving "entry bindings Back"; a
        // single value has none.
        if (const auto* key = r.field("key")) line += " " + *key;
        out.push_back(line);
    }
    return out;
}

// The pointer capability is the one that varies, which lets a case tell whose capabilities reached
// the link. Doubled braces are how fmt writes a literal brace.
std::string identity(const std::string& name, bool pointer) {
    return fmt::format(
        "identity = {{ display_name = \"{}\", kind = \"mouse\", capabilities = {{ buttons = true, pointer = "
        "{}, "
        "lighting = false, scroll_inversion = false }} }}",
        name, pointer ? "true" : "false");
}

TEST(MergeDuplicateEntriesTest, FieldRules) {
    struct Case {
        std::string name;
        std::string canonical;
        std::string duplicate;
        std::string merged;  // the whole canonical entry afterwards
        std::vector<std::string> warnings;
    };
    const std::string link = "\"direct:046d:c08b\"";
    // The merge leaves a link for the route even when nothing differed, so an expected result
    // without overrides still needs this empty one.
    const std::string bare_link = "links = { " + link + " = {} }";
    auto with_link = [&](const std::string& overrides) {
        return "links = { " + link + " = { overrides = { " + overrides + " } } }";
    };
    // All three rings must differ from the default ring. A default ring on either side gives way
    // to the other without a warning, and the case of two differing rings needs both sides to be
    // set.
    const std::string ring_off = "action_ring = { enabled = false }";
    const std::string ring_a = "action_ring = { haptics = false }";
    const std::string ring_b = "action_ring = { default = { slots = {} } }";
    // Serves as both sides of one case, to show that equality is tested before any warning is
    // given. It has no final newline, so text added after it must bring one.
    const std::string same_everywhere =
        "bindings = { Back = { short = \"Copy\", long = \"Paste\" }, GestureButton = { Up = \"Copy\", Click = "
        "\"Cut\" }, Forward = \"Undo\" }\n"
        "disabled_gestures = { Forward = { Up = \"Copy\", Down = \"Paste\" } }\n"
        "per_app_bindings = { \"com.x\" = { Back = \"Copy\", Forward = \"Cut\" } }\n"
        "camera_profiles = { day = { zoom = 1, focus = 2 } }\n"
        "camera_controls = { zoom = 3 }\ncamera_profile = \"day\"\nlight = { brightness_percent = 10 }\n"
        "thumbwheel_sensitivity = 5\nfn_lock = true\n"
        "dpi_presets = [800, 1600]\nhost_switch_targets = [\"a\", \"b\"]\n" +
        ring_a;
    // With dpi 800 against 1600, the entry keeps 800 and the link gets 1600, replacing an earlier
    // override of 1200. Inversion on one side goes to the link as well, but an entry is off if
    // either side was off. Bindings are merged per button, while an application's table is kept or
    // taken whole: com.x keeps Copy and does not gain Forward. The duplicate's capabilities go to
    // the link even if the canonical identity stays; without an identity in the duplicate, the
    // link gets none.
    const std::vector<Case> cases = {
        {"identical",
         "dpi = 800\ncustom_name = \"x\"",
         "dpi = 800\ncustom_name = \"x\"",
         "dpi = 800\ncustom_name = \"x\"\n" + bare_link,
         {}},
        // Equal tables and lists, compared whole, are dropped without a word.
        {"identical tables and lists", same_everywhere, same_everywhere, same_everywhere + "\n" + bare_link, {}},
        {"dpi taken over", "", "dpi = 1600", "dpi = 1600\n" + bare_link, {}},
        {"dpi differs", "dpi = 800", "dpi = 1600", "dpi = 800\n" + with_link("dpi = 1600"), {}},
        {"dpi override replaced",
         "dpi = 800\n" + with_link("dpi = 1200"),
         "dpi = 1600",
         "dpi = 800\n" + with_link("dpi = 1600"),
         {}},
        {"scroll resolution differs",
         "scroll_resolution = \"low\"",
         "scroll_resolution = \"high\"",
         "scroll_resolution = \"low\"\n" + with_link("scroll_resolution = \"high\""),
         {}},
        {"inverted duplicate", "", "invert_scroll = true", with_link("invert_scroll = true"), {}},
        {"inverted canonical",
         "invert_scroll = true\n" + with_link("invert_scroll = false"),
         "",
         "invert_scroll = true\n" + with_link("invert_scroll = false"),
         {}},
        {"duplicate off", "", "enabled = false", "enabled = false\n" + bare_link, {}},
        {"canonical off", "enabled = false", "", "enabled = false\n" + bare_link, {}},
        {"light differs",
         "light = { brightness_percent = 10 }",
         "light = { brightness_percent = 20 }",
         "light = { brightness_percent = 10 }\n" + bare_link,
         {"value light"}},
        {"name taken over", "", "custom_name = \"Desk\"", "custom_name = \"Desk\"\n" + bare_link, {}},
        {"plain action against long press",
         "bindings = { Back = \"Copy\" }",
         "bindings = { Back = { short = \"Copy\", long = \"Paste\" }, Forward = \"Cut\" }",
         "bindings = { Back = \"Copy\", Forward = \"Cut\" }\n" + bare_link,
         {"entry bindings Back"}},
        {"per-app table compared whole",
         "per_app_bindings = { \"com.x\" = { Back = \"Copy\" } }",
         "per_app_bindings = { \"com.x\" = { Back = \"Paste\", Forward = \"Cut\" }, \"com.y\" = { Back = "
         "\"Undo\" } }",
         "per_app_bindings = { \"com.x\" = { Back = \"Copy\" }, \"com.y\" = { Back = \"Undo\" } }\n" +
             bare_link,
         {"entry per_app_bindings \"com.x\""}},
        {"lists in order",
         "dpi_presets = [800, 1600]",
         "dpi_presets = [1600, 800]",
         "dpi_presets = [800, 1600]\n" + bare_link,
         {"list dpi_presets"}},
        {"empty list replaced",
         "",
         "host_switch_targets = [\"a\"]",
         "host_switch_targets = [\"a\"]\n" + bare_link,
         {}},
        {"default ring takes the duplicate's", "", ring_off, ring_off + "\n" + bare_link, {}},
        {"default duplicate ring", ring_a, "", ring_a + "\n" + bare_link, {}},
        {"rings differ", ring_a, ring_b, ring_a + "\n" + bare_link, {"ring action_ring"}},
        {"identity taken over with its capabilities",
         "",
         identity("B", true),
         identity("B", true) + "\nlinks = { " + link +
             " = { capabilities = { buttons = true, pointer = true, lighting = false, scroll_inversion = "
             "false } } }",
         {}},
        {"canonical identity stays",
         identity("A", false),
         identity("B", true),
         identity("A", false) + "\nlinks = { " + link +
             " = { capabilities = { buttons = true, pointer = true, lighting = false, scroll_inversion = "
             "false } } }",
         {}},
        {"link capabilities kept",
         identity("A", false) + "\n" + bare_link,
         "",
         identity("A", false) + "\n" + bare_link,
         {}},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case starts with an empty record.
        testing::LogCapture capture;
        RawDeviceConfig canonical = entry_of(c.canonical);
        // The canonical entry is changed in place, and the duplicate is a temporary that is used
        // up by the merge.
        merge_duplicate_device_entries(canonical, entry_of(c.duplicate), LINK);
        // The expected text goes through the same reader, so defaults and cleared fields match on
        // both sides.
        EXPECT_EQ(canonical, entry_of(c.merged)) << c.name;
        EXPECT_EQ(warnings(capture), c.warnings) << c.name;
    }
}

TEST(MergeDuplicateEntriesTest, WarningsComeInFieldOrder) {
    testing::LogCapture capture;
    // The fields are written here in nearly the reverse of the reported order, and Forward stands
    // before Back. The duplicate uses another order, so the expected sequence can come only from
    // the merge itself.
    RawDeviceConfig canonical = entry_of(
        "action_ring = { haptics = false }\ndpi_presets = [800]\nhost_switch_targets = [\"a\"]\ncustom_name "
        "= \"a\"\n"
        "fn_lock = true\nthumbwheel_sensitivity = 5\ncamera_profile = \"a\"\ncamera_controls = { z = 1 }\n"
        "light = { enabled = false }\ncamera_profiles = { \"day\\n\" = { z = 1 } }\n"
        "per_app_bindings = { app = { Back = \"Copy\" } }\ndisabled_gestures = { Forward = { Up = \"Copy\" } "
        "}\n"
        "bindings = { Forward = \"Copy\", Back = \"Copy\" }");
    RawDeviceConfig duplicate = entry_of(
        "bindings = { Back = \"Paste\", Forward = \"Paste\" }\ndisabled_gestures = { Forward = { Up = "
        "\"Cut\" } }\n"
        "per_app_bindings = { app = { Back = \"Cut\" } }\ncamera_profiles = { \"day\\n\" = { z = 2 } }\n"
        "light = { enabled = true }\ncamera_controls = { z = 2 }\ncamera_profile = \"b\"\n"
        "thumbwheel_sensitivity = 6\nfn_lock = false\ncustom_name = \"b\"\nhost_switch_targets = [\"b\"]\n"
        "dpi_presets = [1600]\naction_ring = { enabled = false }");
    merge_duplicate_device_entries(canonical, std::move(duplicate), LINK);
    // Free-text keys are quoted and escaped: the newline inside the profile name is logged as a
    // backslash and an n, which keeps the warning on one line. Button names appear bare.
    EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                     "entry bindings Back",
                                     "entry bindings Forward",
                                     "entry disabled_gestures Forward",
                                     "entry per_app_bindings \"app\"",
                                     "entry camera_profiles \"day\\n\"",
                                     "value light",
                                     "value camera_controls",
                                     "value camera_profile",
                                     "value thumbwheel_sensitivity",
                                     "value fn_lock",
                                     "value custom_name",
                                     "list dpi_presets",
                                     "list host_switch_targets",
                                     "ring action_ring",
                                 }));
    const auto texts = capture.records();
    // Stops here if nothing was logged, since front and back need at least one record.
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front().message, "entry differs between merged entries; keeping the canonical one");
    EXPECT_EQ(texts.back().message, "ring differs between merged entries; keeping the canonical one");
    // Index 5 is the light warning and index 11 the one for dpi_presets. These count the
    // unfiltered records, so an extra message from another target would shift them.
    EXPECT_EQ(texts[5].message, "value differs between merged entries; keeping the canonical one");
    EXPECT_EQ(texts[11].message, "list differs between merged entries; keeping the canonical one");
}

// Merges run one after another into the same entry, so a value taken from the second entry counts
// as canonical when the third arrives.
TEST(MergeDuplicateEntriesTest, ThirdEntryMeetsWhatTheSecondSupplied) {
    testing::LogCapture capture;
    RawDeviceConfig canonical = entry_of("");
    // The entry is empty, so 800 and the brightness of 1 are taken over without a warning.
    merge_duplicate_device_entries(canonical, entry_of("dpi = 800\nlight = { brightness_percent = 1 }"),
                                   LINK);
    // Now 1600 meets the 800 just taken over and goes to the link, while the brightness of 2 has
    // no override to go to and is dropped with a warning.
    merge_duplicate_device_entries(canonical, entry_of("dpi = 1600\nlight = { brightness_percent = 2 }"),
                                   LINK);
    EXPECT_EQ(canonical.dpi, 800);
    EXPECT_EQ(canonical.links.at(std::string(LINK)).overrides.dpi, 1600);
    EXPECT_EQ(canonical.light->brightness_percent, 1);
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"value light"});
}

}  // namespace
}  // namespace quilmet::core::config
