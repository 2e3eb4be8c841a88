// Checks the locale files themselves: the key list, the rules every text keeps, and the texts that
// are fixed byte for byte.

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "quilmet/catalog/catalog.hpp"

namespace quilmet::catalog {
namespace {

// Set by the build. The key list, the locale files and the test data are all read from below this
// directory.
const std::string kSourceDir = QUILMET_CATALOG_SOURCE_DIR;

const std::vector<std::string> kCodes = {"be",    "cs", "da", "de", "el", "en",    "es",    "fi",
                                         "fr",    "it", "ja", "ko", "nb", "nl",    "pl",    "pt-BR",
                                         "pt-PT", "ru", "sv", "tr", "uk", "zh-CN", "zh-HK", "zh-TW"};

using Names = std::set<std::string>;
using Texts = std::map<std::string, std::string>;

// Key -> placeholder names, in the list's order.
struct KeyList {
    // Keeps repeated keys, which the map would merge. The test of the list relies on that to find
    // duplicates.
    std::vector<std::string> keys;
    std::map<std::string, Names> placeholders;
};

// A line holds a key and then the names of its placeholders, separated by blanks: "app.bind name"
// gives the key app.bind with the one name "name". Blank lines and lines starting with '#' are
// skipped. A file that cannot be opened gives an empty list, which the expected count of 581 turns
// into a failure.
KeyList read_key_list() {
    KeyList list;
    std::ifstream in(kSourceDir + "/keys.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        // The extraction is tested first, so front() is not called on an empty key.
        if (!(fields >> key) || key.front() == '#') continue;
        list.keys.push_back(key);
        // Creates the entry even when no names follow, so this map holds every listed key and can
        // serve as the test of membership.
        auto& names = list.placeholders[key];
        for (std::string name; fields >> name;) names.insert(name);
    }
    return list;
}

const KeyList& key_list() {
    static const KeyList list = read_key_list();
    return list;
}

// A parse error becomes a test failure and an empty table, so the remaining files are still
// checked.
toml::table parse(const std::string& path) {
    try {
        return toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        ADD_FAILURE() << path << ": " << e.description();
        return {};
    }
}

// Every text of a locale file; anything that is not a text is reported.
Texts read_locale(const std::string& code) {
    Texts texts;
    const auto path = kSourceDir + "/locales/" + code + ".toml";
    for (const auto& [key, node] : parse(path)) {
        if (const auto* text = node.as_string()) {
            texts.emplace(std::string(key.str()), text->get());
        } else {
            ADD_FAILURE() << path << ": \"" << key.str() << "\" is not a text";
        }
    }
    return texts;
}

// Read on first use, so a failure to parse a file is reported in whichever test calls this first.
const std::map<std::string, Texts>& locales() {
    static const auto all = [] {
        std::map<std::string, Texts> out;
        for (const auto& code : kCodes) out.emplace(code, read_locale(code));
        return out;
    }();
    return all;
}

// A path that leads to no table gives an empty map, and a value that is not a text gives an empty
// string. Callers check the size so that a missing table is noticed.
Texts table_of(const toml::table& root, std::string_view path) {
    Texts texts;
    if (const auto* table = root.at_path(path).as_table()) {
        for (const auto& [key, node] : *table)
            texts.emplace(std::string(key.str()), node.value_or(std::string()));
    }
    return texts;
}

// Returns the names found and describes a broken rule in *problem, which stays untouched when all
// is well, so the caller passes in an empty string. "Bind %{name} in %{app}" gives {app, name}.
// Names are lower-case letters only: "%{Name}" does not match, its braces are left over, and it is
// reported.
Names placeholder_names(const std::string& text, std::string* problem) {
    static const std::regex placeholder(R"(%\{([a-z]+)\})");
    Names names;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
        if (!names.insert((*it)[1]).second) *problem = "placeholder %{" + (*it)[1].str() + "} twice";
    }
    const auto rest = std::regex_replace(text, placeholder, "");
    if (rest.find_first_of("{}") != std::string::npos) *problem = "brace outside a placeholder";
    return names;
}

bool ends_with_any(const std::string& text, std::initializer_list<std::string_view> endings) {
    for (auto ending : endings) {
        if (text.ends_with(ending)) return true;
    }
    return false;
}

TEST(CatalogContent, KeyListIsWellFormed) {
    const auto& list = key_list();
    EXPECT_EQ(list.keys.size(), 581u);
    EXPECT_EQ(std::set<std::string>(list.keys.begin(), list.keys.end()).size(), list.keys.size());

    static const std::regex shape(R"([a-z0-9_]+\.[a-z0-9_]+)");
    std::map<std::string, int> families;
    for (const auto& key : list.keys) {
        EXPECT_LE(key.size(), 52u) << key;
        // Has no dot and so cannot match the shape. It counts as a family of its own.
        if (key == "_version") {
            ++families[key];
            continue;
        }
        EXPECT_TRUE(std::regex_match(key, shape)) << key;
        // The family is what stands before the dot: "app.quit_quilmet" counts for "app".
        ++families[key.substr(0, key.find('.'))];
    }
    // The counts add up to the 581 keys checked above, so adding or removing a key means changing
    // both.
    const std::map<std::string, int> expected = {
        {"_version", 1},     {"about", 16},      {"action_ring", 29}, {"actions", 86}, {"agent", 10},
        {"app", 24},         {"appearance", 19}, {"assets", 12},      {"camera", 24},  {"common", 48},
        {"device", 59},      {"diagnostics", 5}, {"keyboard", 47},    {"lighting", 4}, {"pairing", 27},
        {"permissions", 25}, {"pointer", 68},    {"profiles", 46},    {"updates", 31}};
    EXPECT_EQ(families, expected);

    std::map<std::string, int> uses;
    int keys_with_placeholders = 0;
    for (const auto& [key, names] : list.placeholders) {
        if (!names.empty()) ++keys_with_placeholders;
        for (const auto& name : names) ++uses[name];
    }
    EXPECT_EQ(keys_with_placeholders, 46);
    // Counts keys per name. The sum is 50 for 46 keys because a key may take more than one name.
    const std::map<std::string, int> expected_uses = {
        {"app", 12},    {"name", 7},    {"count", 5},   {"message", 4}, {"key", 2},  {"number", 2},
        {"size", 2},    {"version", 2}, {"action", 1},  {"chord", 1},   {"text", 1}, {"query", 1},
        {"apps", 1},    {"slot", 1},    {"code", 1},    {"index", 1},   {"step", 1}, {"dpi", 1},
        {"profile", 1}, {"host", 1},    {"percent", 1}, {"error", 1}};
    EXPECT_EQ(uses, expected_uses);
}

TEST(CatalogContent, EveryLocaleHoldsOnlyCatalogKeysAndEnglishHoldsAll) {
    const auto& list = key_list();
    for (const auto& [code, texts] : locales()) {
        for (const auto& [key, text] : texts)
            EXPECT_TRUE(list.placeholders.contains(key)) << code << ": " << key;
    }
    // English stands in where another locale lacks a text, so here only English must be complete.
    const auto& english = locales().at("en");
    for (const auto& key : list.keys) EXPECT_TRUE(english.contains(key)) << "en lacks " << key;
}

TEST(CatalogContent, EveryLocaleHoldsEveryKey) {
    if (!QUILMET_CATALOG_COMPLETE)
        GTEST_SKIP() << "locales may still lack texts (QUILMET_CATALOG_COMPLETE is off)";
    for (const auto& [code, texts] : locales()) {
        for (const auto& key : key_list().keys) EXPECT_TRUE(texts.contains(key)) << code << " lacks " << key;
    }
}

TEST(CatalogContent, EveryTextKeepsTheRules) {
    const auto& list = key_list();
    for (const auto& [code, texts] : locales()) {
        const bool english = code == "en";
        for (const auto& [key, text] : texts) {
            // Adds the locale, the key and the text to the message of each check below.
            SCOPED_TRACE(code + ": " + key + " = \"" + text + "\"");
            EXPECT_FALSE(text.empty());
            // Counts bytes, not characters: "…" alone takes three in UTF-8.
            EXPECT_LE(text.size(), 561u);
            EXPECT_EQ(text.find_first_of("\n\r\t"), std::string::npos) << "more than one line";
            EXPECT_EQ(text.find("..."), std::string::npos) << "three full stops for an ellipsis";
            EXPECT_NE(text, key);
            std::string problem;
            auto names = placeholder_names(text, &problem);
            EXPECT_EQ(problem, "");
            // The names are compared as sets, so a translation may reorder its placeholders but
            // not drop, add or rename one. A key missing from the list is reported by the test of
            // the keys, not here.
            if (auto it = list.placeholders.find(key); it != list.placeholders.end()) {
                EXPECT_EQ(names, it->second);
            }
            if (key.ends_with("_dialog")) {
                EXPECT_TRUE(text.ends_with("…"));
            }
            // Other scripts close a question or a sentence their own way.
            if (key.ends_with("_question")) {
                // Greek ends a question with a mark that looks like a semicolon, written either as
                // ";" or as U+037E. The full-width "？" serves Chinese and Japanese.
                EXPECT_TRUE(english ? text.ends_with("?") : ends_with_any(text, {"?", "？", ";", "\u037e"}));
            }
            if (key.ends_with("_description")) {
                EXPECT_TRUE(english ? text.ends_with(".") : ends_with_any(text, {".", "。", "．"}));
            }
        }
    }
}

TEST(CatalogContent, GivenTextsAreExact) {
    const auto given = parse(kSourceDir + "/tests/data/given_texts.toml");
    for (const auto& code : kCodes) {
        const auto expected = table_of(given, "texts." + code);
        // Without this, a locale missing from the data file would give an empty map and the loop
        // below would pass having checked nothing.
        EXPECT_GE(expected.size(), 7u) << code;
        const auto& texts = locales().at(code);
        for (const auto& [key, text] : expected) {
            auto it = texts.find(key);
            // Asserts rather than expects, because the next line dereferences the iterator.
            ASSERT_NE(it, texts.end()) << code << " lacks " << key;
            EXPECT_EQ(it->second, text) << code << ": " << key;
        }
    }
}

TEST(CatalogContent, KeyboardLabelsAreTheBindingModels) {
    const auto labels = table_of(parse(kSourceDir + "/tests/data/given_texts.toml"), "keyboard_labels");
    EXPECT_EQ(labels.size(), 43u);
    const auto& english = locales().at("en");
    Names key_names;
    for (const auto& key : key_list().keys) {
        if (key.starts_with("keyboard.") && key.ends_with("_key")) key_names.insert(key);
    }
    // One more than the labels. Every label must belong to one of these keys, so exactly one
    // keyboard key has no given label.
    EXPECT_EQ(key_names.size(), 44u);
    for (const auto& [key, label] : labels) {
        EXPECT_TRUE(key_names.contains(key)) << key;
        auto it = english.find(key);
        ASSERT_NE(it, english.end()) << key;
        EXPECT_EQ(it->second, label) << key;
    }
}

// The generated tables hold what the files hold, English standing in for a missing text.
TEST(CatalogContent, CatalogHoldsTheFilesTexts) {
    const auto& english = locales().at("en");
    for (const auto& [code, texts] : locales()) {
        for (const auto& key : key_list().keys) {
            auto it = texts.find(key);
            // at() is reached only for a missing text, and throws if English lacks it too. Both
            // branches name a stored string, so nothing is copied.
            const auto& expected = it != texts.end() ? it->second : english.at(key);
            EXPECT_EQ(TRANSLATION_CATALOG->lookup_text(code, key), expected) << code << ": " << key;
        }
        // With every key found above, an equal count means the catalog holds no further entries.
        EXPECT_EQ(TRANSLATION_CATALOG->locale_entries(code)->size(), key_list().keys.size()) << code;
    }
}

}  // namespace
}  // namespace quilmet::catalog
