/*
 * Tests the catalog's listing, lookup and merging, and that it is built only once. Most tests read
 * the shared TRANSLATION_CATALOG, while those on merging and on emptiness fill a
 * TranslationBackend of their own and so leave the shared texts alone. The concurrent test accepts
 * a catalog that an earlier test in the same process has already built.
 */
#include "quilmet/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

namespace quilmet::catalog {
namespace {

// Compared as a sequence, so a new locale has to go in at its sorted place.
const std::vector<std::string_view> kCodes = {"be",    "cs", "da", "de", "el", "en",    "es",    "fi",
                                              "fr",    "it", "ja", "ko", "nb", "nl",    "pl",    "pt-BR",
                                              "pt-PT", "ru", "sv", "tr", "uk", "zh-CN", "zh-HK", "zh-TW"};

TEST(Catalog, ListsTheLocalesInByteOrder) {
    EXPECT_EQ(TRANSLATION_CATALOG->list_locales(), kCodes);
}

TEST(Catalog, LookupIsExact) {
    struct Case {
        std::string_view code;
        std::string_view key;
        std::optional<std::string_view> text;
    };
    // Neither code nor key is normalised: "zh-cn" and "EN" fail by case alone, a trailing space
    // spoils a key, and "pt" does not fall back to "pt-PT".
    const Case cases[] = {
        {"en", "app.quit_quilmet", "Quit Quilmet"},
        {"de", "app.quit_quilmet", "Quilmet beenden"},
        {"nb", "app.settings_dialog", "Innstillinger …"},
        {"pt", "app.quit_quilmet", std::nullopt},
        {"zh", "app.quit_quilmet", std::nullopt},
        {"zh-cn", "app.quit_quilmet", std::nullopt},
        {"EN", "app.quit_quilmet", std::nullopt},
        {"", "app.quit_quilmet", std::nullopt},
        {"en", "", std::nullopt},
        {"en", "app", std::nullopt},
        {"en", "app.", std::nullopt},
        {"en", "App.Quit_Quilmet", std::nullopt},
        {"en", "app.quit_quilmet ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TRANSLATION_CATALOG->lookup_text(c.code, c.key), c.text) << c.code << " / " << c.key;
    }
}

TEST(Catalog, EveryLocaleHoldsTheVersionAndTheProductName) {
    for (auto code : kCodes) {
        EXPECT_EQ(TRANSLATION_CATALOG->lookup_text(code, "_version"), "1") << code;
        EXPECT_EQ(TRANSLATION_CATALOG->lookup_text(code, "app.quilmet"), "Quilmet") << code;
    }
}

TEST(Catalog, PlaceholdersComeBackUntouched) {
    EXPECT_EQ(TRANSLATION_CATALOG->lookup_text("en", "actions.bind_control_in_app"),
              "Bind %{name} in %{app}");
    // The bare percent sign after the placeholder has to survive as well.
    EXPECT_EQ(TRANSLATION_CATALOG->lookup_text("en", "updates.update_downloading_percent"),
              "Downloading… %{percent}%");
}

TEST(Catalog, LookupHandsOutTheStoredTextWithoutACopy) {
    auto first = TRANSLATION_CATALOG->lookup_text("ja", "app.quit_quilmet");
    auto second = TRANSLATION_CATALOG->lookup_text("ja", "app.quit_quilmet");
    ASSERT_TRUE(first && second);
    // Equal texts could still be two copies, so the addresses are compared.
    EXPECT_EQ(first->data(), second->data());
    EXPECT_EQ(*first, "Quilmet を終了");
}

TEST(Catalog, LocaleEntriesHoldEveryKeyOnce) {
    auto entries = TRANSLATION_CATALOG->locale_entries("ja");
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 581u);
    // A set drops repeats, so 581 entries and 581 distinct keys together mean that no key occurs
    // twice.
    std::set<std::string_view> keys;
    for (const auto& [key, text] : *entries) {
        keys.insert(key);
        EXPECT_FALSE(text.empty()) << key;
    }
    EXPECT_EQ(keys.size(), 581u);
    // An unknown code gives no table at all, and "JA" is as unknown as "xx".
    EXPECT_FALSE(TRANSLATION_CATALOG->locale_entries("xx"));
    EXPECT_FALSE(TRANSLATION_CATALOG->locale_entries("JA"));
}

TEST(Catalog, MergeReplacesEarlierTextsAndKeepsOthers) {
    TranslationBackend catalog;
    merge_locale_table(catalog, "de", LocaleTable{{"a.one", "eins"}, {"a.two", "zwei"}});
    LocaleTable later{{"a.two", "ZWEI"}, {"a.three", "drei"}};
    merge_locale_table(catalog, "de", std::move(later));
    // Pins that the merge leaves the table it was given empty.
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(catalog.lookup_text("de", "a.one"), "eins");
    EXPECT_EQ(catalog.lookup_text("de", "a.two"), "ZWEI");
    EXPECT_EQ(catalog.lookup_text("de", "a.three"), "drei");
    // Two keys and two more, with "a.two" shared, make three.
    EXPECT_EQ(catalog.locale_entries("de")->size(), 3u);
}

TEST(Catalog, EmptyCatalogAndEmptyLocaleGiveNothing) {
    TranslationBackend catalog;
    EXPECT_TRUE(catalog.list_locales().empty());
    EXPECT_FALSE(catalog.lookup_text("en", "app.quit_quilmet"));
    EXPECT_FALSE(catalog.locale_entries("en"));

    // Merging an empty table still registers the locale: it is listed and has entries, though none
    // in number, unlike the unknown locale above.
    merge_locale_table(catalog, "en", LocaleTable{});
    EXPECT_EQ(catalog.list_locales(), std::vector<std::string_view>{"en"});
    EXPECT_FALSE(catalog.lookup_text("en", "app.quit_quilmet"));
    ASSERT_TRUE(catalog.locale_entries("en"));
    EXPECT_TRUE(catalog.locale_entries("en")->empty());
}

TEST(Catalog, ConcurrentFirstAccessBuildsOnce) {
    // 0 if nothing has touched the catalog yet, 1 if an earlier test in this process has.
    const auto before = detail::translation_catalog_build_count();
    std::latch start(2);
    std::optional<std::string_view> texts[2];
    auto first_lookup = [&](int i) {
        // Holds each thread until both have arrived, so that the two lookups compete for the first
        // access.
        start.arrive_and_wait();
        // Each thread writes only its own slot, and the slots are read after both joins, so they
        // need no lock.
        texts[i] = TRANSLATION_CATALOG->lookup_text("de", "app.quit_quilmet");
    };
    std::thread a(first_lookup, 0);
    std::thread b(first_lookup, 1);
    a.join();
    b.join();
    // Run on its own (as CTest runs it), this is the process's first access.
    EXPECT_LE(before, 1u);
    EXPECT_EQ(detail::translation_catalog_build_count(), 1u);
    ASSERT_TRUE(texts[0] && texts[1]);
    // The same address shows that both threads read one catalog.
    EXPECT_EQ(texts[0]->data(), texts[1]->data());
}

}  // namespace
}  // namespace quilmet::catalog
