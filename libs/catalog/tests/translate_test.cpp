/*
 * Checks how a text is found for a locale: the tag itself is tried first, then shorter forms of
 * it, then "en". The chain runs through translate_with and a lookup that records its questions, so
 * both the order of codes and the resulting text are compared. The last test goes through
 * translate to real catalog texts.
 */
#include "quilmet/catalog/translate.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quilmet::catalog {
namespace {

// An exact lookup over the catalog's 24 codes, each holding "k" with its own code as the text;
// it records every code asked for.
struct RecordingLookup {
    std::vector<std::string> asked;
    std::optional<std::string_view> operator()(std::string_view code, std::string_view key) {
        static const std::set<std::string_view> codes = {
            "be", "cs", "da", "de",    "el",    "en", "es", "fi", "fr", "it",    "ja",    "ko",
            "nb", "nl", "pl", "pt-BR", "pt-PT", "ru", "sv", "tr", "uk", "zh-CN", "zh-HK", "zh-TW"};
        asked.emplace_back(code);
        auto it = codes.find(code);
        if (it == codes.end() || key != "k") return std::nullopt;
        // Returns the set's own element, not `code`: it views a string literal, so it stays valid
        // after the caller's tag is gone.
        return *it;
    }
};

TEST(Translate, FallsBackThroughShorterTagsToEnglish) {
    struct Case {
        std::string_view locale;
        std::vector<std::string> asked;
        std::string_view found;
    };
    // A one-letter subtag left at the end by a cut goes too: "de-x-foo" would become "de-x", so
    // "de" is asked next. Only "-" separates, so "pt_BR" has no shorter form.
    const Case cases[] = {
        {"pt-BR", {"pt-BR"}, "pt-BR"},
        {"de-CH", {"de-CH", "de"}, "de"},
        {"zh-Hant-TW", {"zh-Hant-TW", "zh-Hant", "zh", "en"}, "en"},
        {"pt-AO", {"pt-AO", "pt", "en"}, "en"},
        {"de-x-foo", {"de-x-foo", "de"}, "de"},
        {"de-x", {"de-x", "de"}, "de"},
        {"a-x-x-b", {"a-x-x-b", "a", "en"}, "en"},
        {"-x", {"-x", "", "en"}, "en"},
        {"en", {"en"}, "en"},  // en, en only for a key it lacks (below)
        {"pt_BR", {"pt_BR", "en"}, "en"},
        {"", {"", "en"}, "en"},
        {"PT-br", {"PT-br", "PT", "en"}, "en"},
        {"xx-YY", {"xx-YY", "xx", "en"}, "en"},
        {"zh-Hans", {"zh-Hans", "zh", "en"}, "en"},
        {"zh-TW", {"zh-TW"}, "zh-TW"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, because `asked` keeps growing across calls.
        RecordingLookup lookup;
        auto text = translate_with(c.locale, "k", lookup);
        EXPECT_EQ(lookup.asked, c.asked) << c.locale;
        EXPECT_EQ(text, c.found) << c.locale;
    }
}

TEST(Translate, AKeyNoLocaleHoldsGivesNothingAfterTheWholeChain) {
    RecordingLookup lookup;
    EXPECT_FALSE(translate_with("en", "missing", lookup));
    // "en" is asked twice, once as the locale and once as the closing fallback.
    EXPECT_EQ(lookup.asked, (std::vector<std::string>{"en", "en"}));
    for (auto locale : {"de", "zh-TW", "xx-YY", ""})
        EXPECT_FALSE(translate(locale, "app.no_such_key")) << locale;
}

TEST(Translate, ReadsTheCatalog) {
    EXPECT_EQ(translate("de-CH", "app.quit_quilmet"), "Quilmet beenden");
    EXPECT_EQ(translate("zh-TW", "app.quit_quilmet"), "結束 Quilmet");
    // "zh-Hans" shortens to "zh", which the catalog lacks, so the answer is English and not the
    // text of "zh-CN".
    EXPECT_EQ(translate("zh-Hans", "app.quit_quilmet"), "Quit Quilmet");
    EXPECT_EQ(translate("xx-YY", "about.about_quilmet"), "About Quilmet");
}

}  // namespace
}  // namespace quilmet::catalog
