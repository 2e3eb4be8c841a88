/*
 * Tests the path from a language tag to a locale code. One table drives negotiate_ui_language
 * through the special rules, the plain languages, unsupported languages and malformed tags. The
 * other tests check whose text the returned code points to, how the parser normalises case, and
 * that SUPPORTED_LANGUAGES and the generated catalog name the same locales.
 */
#include "quilmet/catalog/negotiate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quilmet/catalog/catalog.hpp"

namespace quilmet::catalog {
namespace {

// The expected values follow from the parser and the order of the rules. "zh-Hant-158" has a
// region no rule names, so its script decides and gives zh-TW. "en-US-posix" equals no row and is
// found by the range pass, where a row "en" asks for nothing but the language. "und" parses, yet
// no row carries it. "no_NO_NY" fails because "NO" is taken as the region and "NY" is too short
// for a variant. The explicit length in the last case keeps the NUL inside the tag, where it is
// not a letter.
TEST(Negotiate, MapsEveryTagOfTheTable) {
    struct Case {
        std::string_view tag;
        std::optional<std::string_view> code;
    };
    const Case cases[] = {
        // Portuguese: Brazil only by its region.
        {"pt_BR", "pt-BR"},
        {"pt-br", "pt-BR"},
        {"PT_br", "pt-BR"},
        {"pt-Latn-BR", "pt-BR"},
        {"pt", "pt-PT"},
        {"pt-PT", "pt-PT"},
        {"pt-AO", "pt-PT"},
        {"pt-076", "pt-PT"},
        // Norwegian.
        {"nb", "nb"},
        {"nn", "nb"},
        {"no", "nb"},
        {"NO", "nb"},
        {"nb-NO", "nb"},
        {"nn-NO", "nb"},
        {"nob", std::nullopt},
        // Chinese, in the order of its rules.
        {"zh", "zh-CN"},
        {"zh-CN", "zh-CN"},
        {"zh-SG", "zh-CN"},
        {"zh-Hans", "zh-CN"},
        {"zh-Hans-HK", "zh-CN"},
        {"zh-Hans-TW", "zh-CN"},
        {"zh-Latn", "zh-CN"},
        {"zh-419", "zh-CN"},
        {"zh-HK", "zh-HK"},
        {"zh-hk", "zh-HK"},
        {"zh-MO", "zh-HK"},
        {"zh-Hant-HK", "zh-HK"},
        {"zh-Hant-MO", "zh-HK"},
        {"zh-TW", "zh-TW"},
        {"zh-Hant", "zh-TW"},
        {"zh-hant", "zh-TW"},
        {"zh_HANT", "zh-TW"},
        {"zh-Hant-CN", "zh-TW"},
        {"zh-Latn-TW", "zh-TW"},
        {"zh-Hant-158", "zh-TW"},
        // The plain languages, whatever follows.
        {"en", "en"},
        {"EN", "en"},
        {"en-US", "en"},
        {"en_GB", "en"},
        {"en-Latn-US", "en"},
        {"en-US-posix", "en"},
        {"de-AT", "de"},
        {"de-CH", "de"},
        {"de-1996", "de"},
        {"es-419", "es"},
        {"sv-FI", "sv"},
        {"ja-JP", "ja"},
        {"ko-KR", "ko"},
        {"be", "be"},
        {"cs-CZ", "cs"},
        {"da", "da"},
        {"fr-CA", "fr"},
        {"it", "it"},
        {"nl-BE", "nl"},
        {"pl", "pl"},
        {"fi", "fi"},
        {"tr", "tr"},
        {"el-GR", "el"},
        {"ru", "ru"},
        {"uk-UA", "uk"},
        // Languages no row carries.
        {"hu-HU", std::nullopt},
        {"bg-BG", std::nullopt},
        {"sr-Latn-RS", std::nullopt},
        {"sr-RU", std::nullopt},
        {"fil", std::nullopt},
        {"jpn", std::nullopt},
        {"deu", std::nullopt},
        {"und", std::nullopt},
        {"und-US", std::nullopt},
        // Tags that do not parse.
        {"", std::nullopt},
        {" en", std::nullopt},
        {"en ", std::nullopt},
        {"english", std::nullopt},
        {"en-", std::nullopt},
        {"-en", std::nullopt},
        {"en--US", std::nullopt},
        {"zh-yue", std::nullopt},
        {"en-US-u-ca-gregory", std::nullopt},
        {"x-private", std::nullopt},
        {"en-x-private", std::nullopt},
        {"Hant-TW", std::nullopt},
        {"no_NO_NY", std::nullopt},
        {"e", std::nullopt},
        {"en-US-Latn", std::nullopt},
        {"de-19", std::nullopt},
        {"en-abc", std::nullopt},
        {"pt-BR-", std::nullopt},
        {"é", std::nullopt},
        {std::string_view("en\0", 3), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(negotiate_ui_language(c.tag), c.code) << "tag \"" << c.tag << "\"";
}

TEST(Negotiate, HandsOutTheTablesOwnCode) {
    auto code = negotiate_ui_language("pt_BR");
    ASSERT_TRUE(code);
    auto row = std::find_if(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(),
                            [](const auto& r) { return r.code == "pt-BR"; });
    // Compares addresses, since an equal text could still lie elsewhere. The negotiation works on
    // a temporary copy of the tag, and a view into that would dangle after the return.
    EXPECT_EQ(code->data(), row->code.data());
}

TEST(Negotiate, ParsesIntoCanonicalCase) {
    auto id = parse_language_identifier("ZH-hant-tw-POSIX-1996");
    ASSERT_TRUE(id);
    // Each part gets its own case: language and variants lower, script with a capital, region
    // upper. The variants stay in the order given and are not sorted.
    EXPECT_EQ(*id, (LanguageIdentifier{"zh", "Hant", "TW", {"posix", "1996"}}));
    EXPECT_EQ(*parse_language_identifier("es-419"), (LanguageIdentifier{"es", std::nullopt, "419", {}}));
    // The underscore is the negotiation's business, not the parser's.
    EXPECT_FALSE(parse_language_identifier("pt_BR"));
}

// Compared as sets, so the two tables may list their locales in different orders. A locale added
// to only one of them fails here.
TEST(Negotiate, SupportsExactlyTheCatalogsLocales) {
    std::set<std::string_view> supported;
    for (const auto& row : SUPPORTED_LANGUAGES) {
        supported.insert(row.code);
        EXPECT_FALSE(row.native_name.empty());
    }
    auto codes = TRANSLATION_CATALOG->list_locales();
    EXPECT_EQ(supported, std::set<std::string_view>(codes.begin(), codes.end()));
}

}  // namespace
}  // namespace quilmet::catalog
