/*
 * Exercises the typed TOML reader: records are declared field by field, a document is parsed into
 * values, and the readers turn those values into structs or into errors with a message, key path
 * and position. A small Sample type with nested records stands in for real configuration and
 * passes through read_sample_doc in many tests. Others use maps, untagged values and hand-built
 * entries directly. The last group checks how errors are rendered, with a quoted source line and
 * carets, even when that line is huge.
 */
#include "quilmet/core/config/reader.hpp"

#include <gtest/gtest.h>

#include <map>

#include "quilmet/runtime/utf8.hpp"

namespace quilmet::core::config {
namespace {

enum class Unit { Percent, Lumens, Kelvin };

// The order here is the order in which the words are listed when an unknown one is refused.
const Enumeration<Unit> unit_words{{"percent", Unit::Percent}, {"lumens", Unit::Lumens}, {"kelvin", Unit::Kelvin}};

struct Transports {
    bool usb = false;
    bool btle = false;
};

struct Range {
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    Unit unit = Unit::Percent;
};

// Shaped like the device records: required, optional and defaulted keys, nested records, a word
// list and a fixed-size array.
struct Sample {
    std::string name;
    // Registered as Defaulted, though the array form cannot skip it while the required transports
    // field comes after it.
    std::optional<std::string> codename;
    Transports transports;
    // Optional but not registered as Defaulted. An absent key gives nullopt, yet the array form
    // must still supply this element.
    std::optional<Range> range;
    // The initializer is the default: a document without the key leaves 14 in place.
    std::uint8_t level = 14;
    // An array shorter than four is refused, while elements past the fourth are ignored.
    std::array<std::uint8_t, 4> unit_id{};
};

ReadResult<Transports> read_transports(const Value& v) {
    // The description is built once, on the first call, and reused by later reads; it holds only
    // field bindings and no data from a document.
    static const auto record = Record<Transports>("Transports")
                                   .field("usb", &Transports::usb)
                                   .field("btle", &Transports::btle, Presence::Defaulted);
    return record.read(v);
}

ReadResult<Range> read_range(const Value& v) {
    // The order of these calls also fixes the array form, so [0, 100, "percent"] fills min, max
    // and unit in turn.
    static const auto record = Record<Range>("Range")
                                   .field("min", &Range::min)
                                   .field("max", &Range::max)
                                   .field("unit", &Range::unit, unit_words);
    return record.read(v);
}

// Returns a reference to a function-level static, so it stays valid between calls. The field order
// sets both the array positions and the list of names in unknown-field messages; moving a field
// changes both.
const Record<Sample>& sample_record() {
    static const auto record = Record<Sample>("Sample")
                                   .field("name", &Sample::name)
                                   .field("codename", &Sample::codename, Presence::Defaulted)
                                   .field("transports", &Sample::transports, read_transports)
                                   .field("range", &Sample::range, read_range)
                                   .field("level", &Sample::level, Presence::Defaulted)
                                   .field("unit_id", &Sample::unit_id, Presence::Defaulted);
    return record;
}

// A TOML document is always a table at the top, so the sample sits under a key. That lets it be
// written as a table or an array, and gives its errors a key path starting with "sample".
struct Root {
    std::optional<Sample> sample;
};

ReadResult<Root> read_root(const Value& v) {
    static const auto record =
        Record<Root>("Root").field("sample", &Root::sample, [](const Value& s) { return sample_record().read(s); });
    return record.read(v);
}

// Parsing and reading errors pass through unchanged, with their position. A document without the
// key is valid for Root, so that case gets an error of its own here.
ReadResult<Sample> read_sample_doc(std::string_view text) {
    auto root = read_toml<Root>(text, read_root);
    if (!root) return err(std::move(root).error());
    if (!root->sample) return err(TomlError::custom("no sample"));
    return std::move(*root->sample);
}

TEST(RecordReaderTest, ReadsTheThreeForms) {
    // The same data as a header table, an inline table and an array by position. Forms may also be
    // mixed: the first document writes its range as an array, and the last writes a word as a
    // table with an empty payload. Surplus elements at the end are ignored.
    const std::vector<std::string> docs = {
        "[sample]\nname = \"MX\"\ncodename = \"m\"\ntransports = { usb = true }\nrange = [0, 100, \"percent\"]\n"
        "level = 3\nunit_id = [1, 2, 3, 4]\n",
        "sample = { name = \"MX\", codename = \"m\", transports = { usb = true }, "
        "range = { min = 0, max = 100, unit = \"percent\" }, level = 3, unit_id = [1, 2, 3, 4, 5] }\n",
        "sample = [\"MX\", \"m\", [true], [0, 100, { percent = {} }], 3, [1, 2, 3, 4], \"ignored\"]\n",
    };
    for (const auto& doc : docs) {
        auto r = read_sample_doc(doc);
        ASSERT_TRUE(r) << doc << "\n" << r.error().render();
        EXPECT_EQ(r->name, "MX");
        EXPECT_EQ(r->codename, "m");
        EXPECT_TRUE(r->transports.usb);
        // The key is absent in all three documents, and [true] stops before it, so this value
        // comes from the default.
        EXPECT_FALSE(r->transports.btle);
        ASSERT_TRUE(r->range);
        EXPECT_EQ(r->range->max, 100);
        EXPECT_EQ(r->range->unit, Unit::Percent);
        EXPECT_EQ(r->level, 3);
        EXPECT_EQ(r->unit_id, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    }
}

TEST(RecordReaderTest, AbsentKeysTakeTheirDefaults) {
    // An empty string and an explicit false count as present, so the required fields are
    // satisfied.
    auto r = read_sample_doc("[sample]\nname = \"\"\ntransports = { usb = false }\n");
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->name, "");
    EXPECT_FALSE(r->codename);
    EXPECT_FALSE(r->range);
    EXPECT_EQ(r->level, 14);
    // The positional form may stop before defaulted fields, not before optional ones.
    auto p = read_sample_doc("sample = [\"n\", \"c\", [true], [1, 2, \"kelvin\"]]\n");
    ASSERT_TRUE(p) << p.error().render();
    // Four elements reach as far as range; level and unit_id are Defaulted, so the array may end
    // there.
    EXPECT_EQ(p->level, 14);
}

// The keys run from the outermost inwards, as in sample, transports, usb.
struct ErrorCase {
    std::string doc;
    std::string message;
    std::vector<std::string> keys;
};

TEST(RecordReaderTest, ReaderTexts) {
    const std::string tr = "transports = { usb = true }\n";
    // Keys that are present are read before missing ones are looked for, so a bad level is
    // reported even though name is absent. Array elements add nothing to the key path: a range
    // that is too short inside an array sample is reported at "sample" alone. The float 1.5e300 is
    // written out in full, as 15 followed by 299 zeros and ".0".
    const std::vector<ErrorCase> cases = {
        {"[sample]\ntransports = { usb = true }\n", "missing field `name`", {"sample"}},
        {"[sample]\nname = \"a\"\n", "missing field `transports`", {"sample"}},
        {"[sample]\nname = \"a\"\ncodname = \"x\"\n" + tr,
         "unknown field `codname`, expected one of `name`, `codename`, `transports`, `range`, `level`, `unit_id`",
         {"sample"}},
        {"[sample]\nname = \"a\"\ntransports = { usb = true, bt = true }\n",
         "unknown field `bt`, expected `usb` or `btle`",
         {"sample", "transports"}},
        // Keys are taken in document order: the first problem in the file wins.
        {"[sample]\nlevel = 300\nzzz = 1\n", "invalid value: integer `300`, expected u8", {"sample", "level"}},
        {"[sample]\nzzz = 1\nlevel = 300\n",
         "unknown field `zzz`, expected one of `name`, `codename`, `transports`, `range`, `level`, `unit_id`",
         {"sample"}},
        {"[sample]\nlevel = -1\n", "invalid value: integer `-1`, expected u8", {"sample", "level"}},
        {"[sample]\nlevel = 14.5\n", "invalid type: floating point `14.5`, expected u8", {"sample", "level"}},
        {"[sample]\nlevel = 14.0\n", "invalid type: floating point `14.0`, expected u8", {"sample", "level"}},
        {"[sample]\nlevel = \"14\"\n", "invalid type: string \"14\", expected u8", {"sample", "level"}},
        {"[sample]\nname = 1\n", "invalid type: integer `1`, expected a string", {"sample", "name"}},
        {"[sample]\nname = \"a\"\ntransports = { usb = \"yes\" }\n", "invalid type: string \"yes\", expected a boolean",
         {"sample", "transports", "usb"}},
        {"sample = \"MX\"\n", "invalid type: string \"MX\", expected struct Sample", {"sample"}},
        {"sample = true\n", "invalid type: boolean `true`, expected struct Sample", {"sample"}},
        {"sample = 1.5e300\n", "invalid type: floating point `15" + std::string(299, '0') + ".0`, expected struct Sample",
         {"sample"}},
        // A date-time reads as a table holding one undeclared key.
        {"sample = 1979-05-27T07:32:00Z\n",
         "unknown field `$__toml_private_datetime`, expected one of `name`, `codename`, `transports`, `range`, "
         "`level`, `unit_id`",
         {"sample"}},
        {"[sample]\nname = 1979-05-27\n", "invalid type: map, expected a string", {"sample", "name"}},
        // Positional form.
        {"sample = []\n", "invalid length 0, expected struct Sample with 6 elements", {"sample"}},
        {"sample = [\"a\", \"b\"]\n", "invalid length 2, expected struct Sample with 6 elements", {"sample"}},
        {"sample = [\"a\", \"b\", [true]]\n", "invalid length 3, expected struct Sample with 6 elements", {"sample"}},
        {"sample = [\"a\", \"b\", [true], [1, 2]]\n", "invalid length 2, expected struct Range with 3 elements",
         {"sample"}},
        {"sample = [\"a\", \"b\", {}]\n", "missing field `usb`", {"sample"}},
        // Fixed arrays.
        {"[sample]\nunit_id = [1, 2, 3]\n", "invalid length 3, expected an array of length 4", {"sample", "unit_id"}},
        {"[sample]\nunit_id = [1, 2, 3, 256]\n", "invalid value: integer `256`, expected u8", {"sample", "unit_id"}},
        {"[sample]\nunit_id = { a = 1 }\n", "invalid type: map, expected an array of length 4", {"sample", "unit_id"}},
        // Words.
        {"[sample.range]\nmin = 0\nmax = 1\nunit = \"Percent\"\n",
         "unknown variant `Percent`, expected one of `percent`, `lumens`, `kelvin`", {"sample", "range", "unit"}},
        {"[sample.range]\nunit = 3\n", "wanted string or table", {"sample", "range", "unit"}},
        {"[sample.range]\nunit = {}\n", "wanted exactly 1 element, found 0 elements", {"sample", "range", "unit"}},
        {"[sample.range]\nunit = { percent = {}, lumens = {} }\n", "wanted exactly 1 element, more than 1 element",
         {"sample", "range", "unit"}},
        {"[sample.range]\nunit = { percent = { a = 1 } }\n", "expected empty table", {"sample", "range", "unit"}},
        {"[sample.range]\nunit = { percent = [1] }\n", "expected empty array", {"sample", "range", "unit"}},
        {"[sample.range]\nunit = { percent = 1 }\n", "expected table, found integer", {"sample", "range", "unit"}},
        {"[sample.range]\nunit = { watts = {} }\n",
         "unknown variant `watts`, expected one of `percent`, `lumens`, `kelvin`", {"sample", "range", "unit"}},
    };
    for (const auto& c : cases) {
        auto r = read_sample_doc(c.doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message(), c.message) << c.doc;
        EXPECT_EQ(r.error().keys(), c.keys) << c.doc;
        // Each of these errors must carry a place in the source, whichever reader raised it.
        EXPECT_TRUE(r.error().position()) << c.doc;
    }
}

TEST(RecordReaderTest, WordsInTableFormAndEmptyPayloads) {
    // An empty array and an empty table header are both valid payloads for a word. Getting as far
    // as the missing name proves that the unit was accepted, because a bad unit would have been
    // reported first.
    for (const char* doc : {"[sample.range]\nmin = 0\nmax = 1\nunit = { kelvin = [] }\n",
                            "[sample.range]\nmin = 0\nmax = 1\n[sample.range.unit.kelvin]\n"}) {
        auto root = read_toml<Root>(doc, read_root);
        ASSERT_FALSE(root);  // name and transports are missing; the unit itself was accepted
        EXPECT_EQ(root.error().message(), "missing field `name`") << doc;
    }
}

TEST(RecordReaderTest, DuplicateAndSkippedKeys) {
    auto doc = parse_toml("a = true\nb = 2\n");
    ASSERT_TRUE(doc);
    auto entries = doc->root().entries();
    ASSERT_EQ(entries.size(), 2u);
    // The parser refuses a repeated key, so the duplicate is added by hand to reach the record's
    // own check.
    entries.push_back(entries.front());  // the same key reached twice
    // The entries are a, b, a. Without skip_unknown the read would stop at b and never meet the
    // second a.
    auto r = Record<Transports>("Transports").field("a", &Transports::usb).skip_unknown().read_entries(entries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "duplicate field `a`");

    auto skipping = Record<Transports>("Transports").field("a", &Transports::usb).skip_unknown().read(doc->root());
    ASSERT_TRUE(skipping);
    EXPECT_TRUE(skipping->usb);
    // The same record without skip_unknown treats b as an error, and with a single field the
    // message names it without "one of".
    auto refusing = Record<Transports>("Transports").field("a", &Transports::usb).read(doc->root());
    ASSERT_FALSE(refusing);
    EXPECT_EQ(refusing.error().message(), "unknown field `b`, expected `a`");
    // With no fields declared, the message cannot list alternatives and says so instead.
    auto none = Record<Transports>("Transports").read(doc->root());
    EXPECT_EQ(none.error().message(), "unknown field `a`, there are no fields");
}

TEST(RecordReaderTest, MapOnlyRecordsRefuseArrays) {
    auto doc = parse_toml("x = [true]\n");
    ASSERT_TRUE(doc);
    // The array [true] would fit this one-field record by position; map_only turns that form off,
    // so the value is refused by its type.
    const auto record = Record<Transports>("Transports").field("usb", &Transports::usb).map_only();
    auto r = record.read(doc->root().entries().front().value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: sequence, expected struct Transports");
}

TEST(RecordReaderTest, DocumentOrderFollowsTheFileNotTheKeys) {
    auto doc = parse_toml("zeta = 1\nalpha = 2\n[mid]\nx = 1\n[beta.gamma]\ny = 1\n");
    ASSERT_TRUE(doc);
    std::vector<std::string> keys;
    // Sorted keys would give alpha, beta, mid, zeta. The nested header [beta.gamma] contributes
    // only its first part, beta, at this level.
    for (const auto& e : doc->root().entries()) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "beta"}));
}

TEST(RecordReaderTest, MapsAndCheckedValues) {
    auto doc = parse_toml("[m]\nb = 1\na = 0\n");
    ASSERT_TRUE(doc);
    const auto entries = doc->root().entries();
    const auto& m = entries.front().value();
    // A reader can wrap another: the integer is read first, and its type or range error is
    // returned as it is. Only a valid number goes on to the minimum check, whose error takes the
    // value's position unless it already has one.
    auto checked = [](const Value& v) -> ReadResult<std::uint8_t> {
        auto r = read_integer<std::uint8_t>(v);
        if (!r) return r;
        if (*r < 1)
            return err(TomlError::checked(
                           "Sensitivity is too small. The value must be greater or equal to 1.", "Sensitivity")
                           .set_position_if_none(v.position()));
        return r;
    };
    // The entry b = 1 passes and a = 0 fails. The path is just "a" because reading began at the
    // map itself, not at the document root.
    auto r = read_map<std::map<std::string, std::uint8_t>>(m, checked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Sensitivity is too small. The value must be greater or equal to 1. Expected valid Sensitivity");
    EXPECT_EQ(r.error().keys(), std::vector<std::string>{"a"});

    // This value is built in code and has no position, which shows that the type check does not
    // need one.
    auto not_map = read_map<std::map<std::string, std::uint8_t>>(Value::text("x", std::nullopt), checked);
    EXPECT_EQ(not_map.error().message(), "invalid type: string \"x\", expected a map");
}

TEST(RecordReaderTest, UntaggedFormsDiscardTheirErrors) {
    auto doc = parse_toml("a = 5\nb = \"word\"\nc = 1.5\n");
    ASSERT_TRUE(doc);
    auto entries = doc->root().entries();
    // Converts the number to text so that both alternatives return the same type, as read_untagged
    // requires a common result.
    auto as_number = [](const Value& v) -> ReadResult<std::string> {
        return read_integer<std::uint8_t>(v).map([](std::uint8_t n) { return std::to_string(n); });
    };
    auto as_text = [](const Value& v) { return read_string(v); };
    // Alternatives are tried in the order given and the first success wins. 5 is read as a number,
    // "word" fails there and is read as text, and 1.5 fits neither. The final message names only
    // the enum, not the separate failures.
    EXPECT_EQ(*read_untagged<std::string>(entries[0].value(), "Either", as_number, as_text), "5");
    EXPECT_EQ(*read_untagged<std::string>(entries[1].value(), "Either", as_number, as_text), "word");
    auto none = read_untagged<std::string>(entries[2].value(), "Either", as_number, as_text);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "data did not match any variant of untagged enum Either");
}

// Two names are joined with "or", and the "one of" list starts at three.
TEST(RecordReaderTest, OneOfLists) {
    std::vector<std::string_view> one = {"a"}, two = {"a", "b"}, three = {"a", "b", "c"};
    EXPECT_EQ(fmt_one_of(one), "`a`");
    EXPECT_EQ(fmt_one_of(two), "`a` or `b`");
    EXPECT_EQ(fmt_one_of(three), "one of `a`, `b`, `c`");
}

TEST(TomlErrorRenderTest, GutterAndCaret) {
    // Columns count from 1: "level = " takes eight characters, so the value starts at column 9,
    // and three carets cover 300. The missing transports key is not reported because the bad value
    // comes first.
    auto r = read_sample_doc("[sample]\nname = \"a\"\nlevel = 300\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "TOML parse error at line 3, column 9\n"
              "  |\n"
              "3 | level = 300\n"
              "  |         ^^^\n"
              "invalid value: integer `300`, expected u8\n");

    // Nine blank lines push the failing line to 12, which widens the gutter for two digits.
    // Columns and carets count characters, not bytes: the quoted letter is four bytes long but
    // gets three carets.
    std::string doc(9, '\n');
    doc += "[sample]\nname = \"\xc3\xa9\xc3\xa9\"\ntransports = { usb = \"\xc3\xa9\" }\n";
    auto wide = read_sample_doc(doc);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().render(),
              "TOML parse error at line 12, column 22\n"
              "   |\n"
              "12 | transports = { usb = \"\xc3\xa9\" }\n"
              "   |                      ^^^\n"
              "invalid type: string \"\xc3\xa9\", expected a boolean\n");
}

TEST(TomlErrorRenderTest, WithoutAPlaceTheKeyPathIsShown) {
    // An empty document is a valid Root because its only field is optional.
    auto r = read_toml<Root>("", read_root);
    ASSERT_TRUE(r);
    // Here the sample is read from the document root, so the missing key has neither a position
    // nor an enclosing key, and only the message remains.
    auto missing = read_toml<Sample>("name = \"x\"\n", [](const Value& v) { return sample_record().read(v); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "missing field `transports`\n");
    TomlError e("bad");
    // Keys are added while the error travels outwards, so the inner one comes first and each later
    // one goes in front: b, then a, gives a.b.
    e.add_key_front("b").add_key_front("a");
    EXPECT_EQ(e.render(), "bad\nin `a.b`\n");
}

TEST(TomlErrorRenderTest, SyntaxErrorsAndKeysDefinedTwice) {
    // A repeated key, a repeated table header, a value left out and a repeat inside an inline
    // table are all refused by the parser, before a record is involved.
    for (const char* doc : {"a = 1\na = 2\n", "[x]\n[x]\n", "a = \n", "x = { a = 1, a = 2 }\n"}) {
        auto r = parse_toml(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_EQ(r.error().render().rfind("TOML parse error at line ", 0), 0u) << r.error().render();
    }
    auto twice = parse_toml("a = 1\na = 2\n");
    EXPECT_EQ(twice.error().position()->line, 2u);
}

// The UTF-8 character at character index `index` of `text`; "" past the end.
std::string char_at(std::string_view text, std::size_t index) {
    // Each pass takes one lead byte and the continuation bytes after it, which have 10 as their
    // top two bits. In "a\xc3\xa9", index 1 covers bytes 1 and 2.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        // The index is compared before it is decremented, and zero returns at once, so the
        // unsigned counter does not wrap.
        if (index-- == 0) return std::string(text.substr(i, end - i));
        i = end;
    }
    return "";
}

// A huge line is quoted only around the column, so the error stays small enough for the log and
// an RPC reply; the caret still points at the same character.
TEST(TomlErrorRenderTest, ALongLineIsCutAroundTheColumn) {
    std::string deep;  // 200 levels of 1000-character keys: refused past 128
    // No dot goes before the first key. The line comes to 200 * 1000 letters plus 199 dots, 200199
    // characters before the value.
    for (int i = 0; i < 200; ++i) deep += (i ? "." : "") + std::string(1000, 'k');
    const std::string tail(200'000, 'x');
    std::string wide;  // two-byte characters: the cut must not split one
    for (int i = 0; i < 100'000; ++i) wide += "\xc3\xa9";
    struct Case {
        const char* what;
        std::string line;
    };
    // The failing column falls near the start in one case and near the end in others, so the cut
    // is tried on either side of the quoted part.
    const std::vector<Case> cases = {
        {"a deep dotted key", deep + " = 1"},
        {"a syntax error at the end", "a = \"" + tail + "\" ?"},
        {"a syntax error at the start", "= \"" + tail + "\""},
        {"wide characters", "a = \"" + wide + "\" ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_toml("x = 1\n" + c.line + "\n");
        ASSERT_FALSE(r);
        const auto& p = *r.error().position();
        EXPECT_EQ(p.line, 2u);
        const std::string text = r.error().render();
        // The source lines exceed 200000 bytes, so this limit fails at once if a line is quoted
        // whole. The failure output is trimmed for the same reason.
        EXPECT_LT(text.size(), 1024u) << text.substr(0, 2000);
        // The heading keeps the column in the real line, not its place in the shortened quote.
        EXPECT_EQ(text.rfind(fmt::format("TOML parse error at line 2, column {}\n", p.column), 0), 0u);
        // Cutting through a two-byte character would leave a lone byte and make the text invalid.
        EXPECT_TRUE(runtime::is_valid_utf8(text));
        // The quoted line and the caret line: the caret stands under the column's character.
        const auto quoted = text.find("\n2 | ") + 1;
        const auto caret_line = text.find('\n', quoted) + 1;
        // Both views point into text and leave out the newline at the end of their line.
        const std::string_view shown(text.data() + quoted, caret_line - 1 - quoted);
        const std::string_view carets(text.data() + caret_line, text.find('\n', caret_line) - caret_line);
        EXPECT_NE(shown.find("..."), std::string_view::npos);
        ASSERT_NE(carets.find('^'), std::string_view::npos);
        // The caret line is plain ASCII up to the caret, so its byte offset is also a character
        // index into the quoted line, whose gutter has the same width. The column counts from 1,
        // hence the minus one in the original line.
        EXPECT_EQ(char_at(shown, carets.find('^')), char_at(c.line, p.column - 1));
    }
}

}  // namespace
}  // namespace quilmet::core::config
