/*
 * Pins down the JSON form of the probe cache: what the writer produces, what the reader accepts
 * and what it refuses. Most cases start from one example document or from a minimal entry and
 * change a single detail, so a failure points at one rule. The reader is strict about numbers,
 * duplicates and some of the nested records, and lenient about key order, unknown keys at the
 * other levels and records written as arrays. Accepted variants are compared with the parsed
 * example, not just checked for success.
 */
#include "quilmet/hid/probe_cache/format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilmet::hid {
namespace {

// The writer's form of one entry, as the file holds it.
const std::string kExample =
    R"({"version":4,"entries":[{"key":{"Bolt":{"unit_id":[18,52,86,120]}},"probe":{"battery":null,"model_info":{"entity_count":3,"serial_number":null,"unit_id":[18,52,86,120],"transports":{"usb":false,"equad":true,"btle":true,"bluetooth":false},"model_ids":[0,45080,0],"extended_model_id":0},"kind":"mouse","marketing_name":null,"capabilities":{"buttons":true,"pointer":true,"lighting":false,"scroll_inversion":true,"hires_wheel":true,"thumbwheel":false,"haptic_feedback":false,"haptic_panel":false,"dpi_gestures":false,"fn_lock":false},"identity_incomplete":false,"capabilities_incomplete":false},"battery":{"Unified":6},"events":{"wireless_status":5,"unified_battery":6,"adc_measurement":null}}]})";

// kExample with `from` replaced by `to` (once).
std::string edited(std::string_view from, std::string_view to) {
    // Only the first match is replaced, so `from` must be long enough to hit the right place:
    // "battery" occurs both in the probe and in the entry, and the value after it tells them
    // apart. Text that is not found fails the test, since the unedited example would prove
    // nothing.
    std::string s = kExample;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// A document with one entry whose "probe" (or other part) is given.
std::string entry_doc(std::string_view key, std::string_view probe, std::string_view rest = R"("events":{})") {
    // Doubled braces are literal ones for fmt. The default `rest` leaves out the entry's battery,
    // which is optional, but keeps events, which is not.
    return fmt::format(R"({{"version":4,"entries":[{{"key":{},"probe":{},{}}}]}})", key, probe, rest);
}
constexpr std::string_view kKey = R"({"Bolt":{"unit_id":[1,2,3,4]}})";
// The two flags are the only parts of a probe that must be present; everything else may be
// missing.
constexpr std::string_view kProbe = R"({"identity_incomplete":false,"capabilities_incomplete":false})";

// Goes both ways: the example is read and written back to the same bytes, then a fuller snapshot
// is written and read back to an equal value.
TEST(ProbeCacheFormat, TheWritersDocumentRoundTripsByteForByte) {
    auto read = read_probe_cache_document(kExample);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->entries.size(), 1U);
    const auto& e = read->entries[0];
    EXPECT_EQ(read->version, 4U);
    EXPECT_EQ(e.key.bolt.unit_id, (std::array<std::uint8_t, 4>{18, 52, 86, 120}));
    EXPECT_EQ(e.battery, (BatteryFeatureKind{BatteryFeatureKind::Kind::Unified, 6}));
    EXPECT_EQ(e.probe.model_info->model_ids, (std::array<std::uint16_t, 3>{0, 45080, 0}));
    // Comparing bytes also fixes the key order, the lack of spaces and the writing of absent
    // values as null.
    EXPECT_EQ(write_probe_cache_document(*read), kExample);

    // Every optional present, texts that need escaping, and the empty list.
    ProbeCacheSnapshot full{4, {e, e}};
    full.entries[1].probe.battery = core::hid::BatteryInfo{57, core::hid::BatteryLevel::Good,
                                                           core::hid::BatteryStatus::ChargingSlow};
    full.entries[1].probe.marketing_name = "Quote \" back\\slash \x01 tab\t \xC3\xA9";
    full.entries[1].probe.model_info->serial_number = "A1";
    full.entries[1].probe.kind = core::config::DeviceKind::Light;
    // 255 is the largest index that fits; the rejection table tries 256.
    full.entries[1].battery = BatteryFeatureKind{BatteryFeatureKind::Kind::Adc, 255};
    full.entries[1].events = {1, 2, 3};
    const auto text = write_probe_cache_document(full);
    EXPECT_NE(text.find(R"("marketing_name":"Quote \" back\\slash \u0001 tab\t é")"), std::string::npos) << text;
    auto again = read_probe_cache_document(text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, full);
    EXPECT_EQ(write_probe_cache_document(ProbeCacheSnapshot{4, {}}), R"({"version":4,"entries":[]})");
}

TEST(ProbeCacheFormat, Rejections) {
    // Several rows sit just past a limit: 256 for a byte, 4294967296 for a 32-bit version, three
    // or five unit id bytes in place of four. 80.0 and 8e1 both equal 80 but are refused, since an
    // integer has to be written as one. A probe in array form has seven elements, so six and eight
    // both fail. Duplicate keys are refused even after a null and even inside an unknown value
    // that is otherwise skipped.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"whitespace only", " \n\t"},
        {"trailing text", kExample + " x"},
        {"a second root", kExample + "{}"},
        {"percentage 256", entry_doc(kKey, R"({"battery":{"percentage":256,"level":"good","status":"full"},"identity_incomplete":false,"capabilities_incomplete":false})")},
        {"percentage -1", entry_doc(kKey, R"({"battery":{"percentage":-1,"level":"good","status":"full"},"identity_incomplete":false,"capabilities_incomplete":false})")},
        {"percentage 80.0", entry_doc(kKey, R"({"battery":{"percentage":80.0,"level":"good","status":"full"},"identity_incomplete":false,"capabilities_incomplete":false})")},
        {"percentage 8e1", entry_doc(kKey, R"({"battery":{"percentage":8e1,"level":"good","status":"full"},"identity_incomplete":false,"capabilities_incomplete":false})")},
        {"percentage null", entry_doc(kKey, R"({"battery":{"percentage":null,"level":"good","status":"full"},"identity_incomplete":false,"capabilities_incomplete":false})")},
        {"percentage quoted", entry_doc(kKey, R"({"battery":{"percentage":"80","level":"good","status":"full"},"identity_incomplete":false,"capabilities_incomplete":false})")},
        {"unit_id of 3", entry_doc(R"({"Bolt":{"unit_id":[1,2,3]}})", kProbe)},
        {"unit_id of 5", entry_doc(R"({"Bolt":{"unit_id":[1,2,3,4,5]}})", kProbe)},
        {"a unit id byte of 256", entry_doc(R"({"Bolt":{"unit_id":[1,2,3,256]}})", kProbe)},
        {"Mouse", edited(R"("kind":"mouse")", R"("kind":"Mouse")")},
        {"battery as a bare word", edited(R"("battery":{"Unified":6})", R"("battery":"Unified")")},
        {"battery kind of 256", edited(R"("battery":{"Unified":6})", R"("battery":{"Unified":256})")},
        {"battery with two keys", edited(R"("battery":{"Unified":6})", R"("battery":{"Unified":6,"Adc":1})")},
        {"key as a bare word", entry_doc(R"("Bolt")", kProbe)},
        {"an unknown key word", entry_doc(R"({"Unifying":{"unit_id":[1,2,3,4]}})", kProbe)},
        {"unknown key in model_info", edited(R"("entity_count":3)", R"("entity_count":3,"x":1)")},
        {"unknown key in transports", edited(R"("usb":false)", R"("usb":false,"firewire":true)")},
        {"unknown key in capabilities", edited(R"("fn_lock":false)", R"("fn_lock":false,"x":false)")},
        {"capabilities without lighting", edited(R"("lighting":false,)", "")},
        {"a duplicate version", edited(R"({"version":4)", R"({"version":4,"version":4)")},
        {"a duplicate after null", edited(R"("marketing_name":null)", R"("marketing_name":null,"marketing_name":"x")")},
        {"a duplicate in a skipped value", edited(R"({"version":4)", R"({"x":{"a":1,"a":2},"version":4)")},
        {"missing version", R"({"entries":[]})"},
        {"missing events", entry_doc(kKey, kProbe, R"("battery":null)")},
        {"missing identity_incomplete", entry_doc(kKey, R"({"capabilities_incomplete":false})")},
        {"model_ids of 2", edited("[0,45080,0]", "[0,45080]")},
        {"a boolean as a number", edited(R"("identity_incomplete":false)", R"("identity_incomplete":0)")},
        {"version above u32", R"({"version":4294967296,"entries":[]})"},
        {"entries not a list", R"({"version":4,"entries":{}})"},
        {"an array form too short", entry_doc(kKey, "[null,null,null,null,null,false]")},
        {"an array form too long", entry_doc(kKey, "[null,null,null,null,null,false,false,1]")},
        {"capabilities of 3 flags", edited(R"("capabilities":{"buttons":true,"pointer":true,"lighting":false,"scroll_inversion":true,"hires_wheel":true,"thumbwheel":false,"haptic_feedback":false,"haptic_panel":false,"dpi_gestures":false,"fn_lock":false})", R"("capabilities":[true,true,false])")},
        {"invalid UTF-8 in a string", edited(R"("marketing_name":null)", "\"marketing_name\":\"\xFF\"")},
        {"a level word with a value", entry_doc(kKey, R"({"battery":{"percentage":5,"level":{"good":1},"status":"full"},"identity_incomplete":false,"capabilities_incomplete":false})")},
        {"a root that is a list", "[4,[]]x"},
    };
    // Only the refusal is checked here; the wording is left to the next test.
    for (const auto& [what, doc] : cases) {
        auto r = read_probe_cache_document(doc);
        EXPECT_FALSE(r) << what;
    }
}

TEST(ProbeCacheFormat, RejectionTextsNameWhatWasExpected) {
    // Each expected text is a part of the message, so the reader may add more around it. The
    // `Mouse` row stops after the first allowed word, so the list of kinds can grow without
    // breaking it. Lengths are reported as found: [0,45080] gives "invalid length 2" where three
    // were expected.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"version":4,"entries":[1]})", "invalid type: integer `1`, expected struct PersistedEntry"},
        {"[4]", "invalid length 1, expected struct ProbeCacheSnapshot with 2 elements"},
        {edited(R"("kind":"mouse")", R"("kind":"Mouse")"), "unknown variant `Mouse`, expected one of `mouse`,"},
        {edited(R"("usb":false)", R"("usb":false,"firewire":true)"), "unknown field `firewire`"},
        {edited(R"({"version":4)", R"({"version":4,"version":4)"), "duplicate field `version`"},
        {R"({"entries":[]})", "missing field `version`"},
        {entry_doc(R"({"Bolt":[]})", kProbe), "invalid length 0, expected struct variant PersistedKey::Bolt with 1 element"},
        {edited("[0,45080,0]", "[0,45080]"), "invalid length 2, expected an array of length 3"},
        {edited(R"("extended_model_id":0)", R"("extended_model_id":-3)"), "invalid value: integer `-3`, expected u8"},
    };
    for (const auto& [doc, text] : cases) {
        auto r = read_probe_cache_document(doc);
        // Stops at the first document that is wrongly accepted, because there is no error text to
        // look at in that case.
        ASSERT_FALSE(r) << doc;
        EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
    }
}

// Shows how much a document may differ from the writer's form and still be read, first with
// variants equal to the example and then with documents that have their own expected values.
TEST(ProbeCacheFormat, Acceptances) {
    const auto base = read_probe_cache_document(kExample);
    ASSERT_TRUE(base);
    const auto& entry = base->entries[0];
    struct Case {
        const char* what;
        std::string doc;
    };
    // Unknown keys are ignored in the root, the entry, the probe, the events and the Bolt body,
    // whereas model_info, transports and capabilities refuse them in the rejection table. A record
    // may also be an array of its values in field order: transports [false,true,true,false] means
    // usb off, equad and btle on, bluetooth off. A missing adc_measurement reads the same as null.
    const Case same[] = {
        {"unknown keys at every loose level",
         edited(R"({"version":4)", R"({"extra":{"a":[1,{"b":null}]},"version":4)")},
        {"unknown key in an entry", edited(R"("battery":{"Unified":6})", R"("battery":{"Unified":6},"note":[[]])")},
        {"unknown key in probe", edited(R"("kind":"mouse")", R"("kind":"mouse","colour":"red")")},
        {"unknown key in events", edited(R"("wireless_status":5)", R"("wireless_status":5,"later":7)")},
        {"unknown key in the Bolt body", edited(R"({"unit_id":[18,52,86,120]}})", R"({"unit_id":[18,52,86,120],"x":0}})")},
        {"a unit word in object form", edited(R"("kind":"mouse")", R"("kind":{"mouse":null})")},
        {"the Bolt body as an array", edited(R"({"Bolt":{"unit_id":[18,52,86,120]}})", R"({"Bolt":[[18,52,86,120]]})")},
        {"a trailing line break", kExample + "\n"},
        {"the capabilities as an array of ten", edited(R"({"buttons":true,"pointer":true,"lighting":false,"scroll_inversion":true,"hires_wheel":true,"thumbwheel":false,"haptic_feedback":false,"haptic_panel":false,"dpi_gestures":false,"fn_lock":false})", "[true,true,false,true,true,false,false,false,false,false]")},
        {"the transports as an array", edited(R"({"usb":false,"equad":true,"btle":true,"bluetooth":false})", "[false,true,true,false]")},
        {"events missing keys", edited(R"("events":{"wireless_status":5,"unified_battery":6,"adc_measurement":null})", R"("events":{"unified_battery":6,"wireless_status":5})")},
    };
    for (const auto& c : same) {
        auto r = read_probe_cache_document(c.doc);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(*r, *base) << c.what;
    }
    // Keys may come in any order, and version 3 is returned as 3, so code that depends on the
    // version has to compare it after reading.
    auto reordered = read_probe_cache_document(R"({"entries":[],"version":3})");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, (ProbeCacheSnapshot{3, {}}));  // any version is read

    // Four flags of capabilities; battery null or missing; a whole record as an array; duplicates.
    auto four = read_probe_cache_document(entry_doc(kKey, R"({"capabilities":{"buttons":true,"pointer":false,"lighting":false,"scroll_inversion":false},"identity_incomplete":false,"capabilities_incomplete":false})"));
    ASSERT_TRUE(four) << four.error();
    core::config::Capabilities buttons_only;
    buttons_only.buttons = true;
    EXPECT_EQ(four->entries[0].probe.capabilities, buttons_only);
    // The same short form works as an array, where position alone decides that the leading true
    // means buttons.
    auto four_array = read_probe_cache_document(entry_doc(kKey, R"({"capabilities":[true,false,false,false],"identity_incomplete":false,"capabilities_incomplete":false})"));
    ASSERT_TRUE(four_array) << four_array.error();
    EXPECT_EQ(four_array->entries[0].probe.capabilities, buttons_only);

    // An explicit null and a missing key both mean no battery, so the two snapshots must be equal.
    auto null_battery = read_probe_cache_document(entry_doc(kKey, kProbe, R"("battery":null,"events":{})"));
    auto no_battery = read_probe_cache_document(entry_doc(kKey, kProbe));
    ASSERT_TRUE(null_battery && no_battery);
    EXPECT_EQ(*null_battery, *no_battery);
    EXPECT_FALSE(no_battery->entries[0].battery);

    // Every record here is an array. The root is version then entries, and an entry is key, probe,
    // battery, events. In the probe the third value is the kind, "keyboard", and the sixth is
    // identity_incomplete, true. The events [1,null,null] set only the first index.
    auto as_arrays = read_probe_cache_document(
        R"([4,[[{"Bolt":[[1,2,3,4]]},[null,null,"keyboard",null,null,true,false],{"Legacy":2},[1,null,null]]]])");
    ASSERT_TRUE(as_arrays) << as_arrays.error();
    EXPECT_EQ(as_arrays->entries[0].probe.kind, core::config::DeviceKind::Keyboard);
    EXPECT_TRUE(as_arrays->entries[0].probe.identity_incomplete);
    EXPECT_EQ(as_arrays->entries[0].events, (EventFeatureIndices{1, std::nullopt, std::nullopt}));

    // Cuts the single entry out of the example. The first '[' opens the entries list, so the entry
    // starts one character later, and taking 2 off the length drops the closing "]}".
    const auto start = kExample.find('[') + 1;
    const auto one = kExample.substr(start, kExample.size() - start - 2);
    auto twice = read_probe_cache_document(R"({"version":4,"entries":[)" + one + "," + one + "]}");
    ASSERT_TRUE(twice) << twice.error();
    // Entries with equal keys are both kept, so the reader does not merge them and code that
    // builds a lookup from the list has to expect repeats.
    ASSERT_EQ(twice->entries.size(), 2U);
    EXPECT_EQ(twice->entries[0], entry);
    EXPECT_EQ(twice->entries[1], entry);
}

TEST(ProbeCacheFormat, DeepNestingInASkippedValueIsNoCrash) {
    // A reader that called itself once per bracket could run out of stack at 100000 levels. The
    // required keys come after the deep value, so success also shows that the skip ended at the
    // right bracket.
    std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"version":4,"entries":[]})";
    auto r = read_probe_cache_document(deep);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->entries.empty());
}

}  // namespace
}  // namespace quilmet::hid
