/*
 * Checks how the interface locale is chosen: the configured language if it maps to a catalog code,
 * else the first entry of the system's list, else "en". The fixture installs a simulated
 * CoreFoundation that logs calls, can make them fail and counts live objects. The chosen locale is
 * shared by the whole process and outlasts a test, so several tests first set a value that differs
 * from the expected one.
 */
#include "quilmet/catalog/ui_language.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"

namespace quilmet::catalog {
namespace {

using platform::sim::SimCoreFoundation;

class UiLanguage : public ::testing::Test {
  protected:
    std::vector<std::string> call_names() const {
        std::vector<std::string> names;
        for (const auto& call : cf->calls().calls()) names.push_back(call.name);
        return names;
    }
    // Every array handed out was released once, and nothing was released twice.
    void expect_balanced() const {
        EXPECT_EQ(cf->live_objects(), 0u);
        EXPECT_EQ(cf->misuses(), 0u);
        // A copy call that gave no array leaves nothing to release, so one such call expects 1 - 1
        // = 0 releases.
        EXPECT_EQ(cf->calls().count("CFRelease"),
                  cf->calls().count("CFLocaleCopyPreferredLanguages") - (no_array_ ? 1u : 0u));
    }

    // Declared before `install`, which is initialised from it; members are built in this order and
    // destroyed in reverse.
    std::shared_ptr<SimCoreFoundation> cf = std::make_shared<SimCoreFoundation>();
    platform::ScopedInstall<platform::CoreFoundation> install{cf};
    // Set by a test whose copy call yields no array, before it calls expect_balanced.
    bool no_array_ = false;
};

TEST_F(UiLanguage, ReadBeforeAnySelectionGivesEnglish) {
    // In a fresh copy of the process, whatever earlier tests here selected.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process can report only through its exit status, so the comparison is turned into
    // 0 or 1.
    EXPECT_EXIT(std::exit(*current_ui_locale() == "en" ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(UiLanguage, AConfiguredLanguageThatMapsWinsWithoutReadingTheSystemList) {
    cf->set_preferred_languages(std::vector<std::string>{"fr-FR"});
    // Letter case and "_" do not matter here, and the region is dropped: "DE_at" selects "de". The
    // lookup in translate, by contrast, takes tags exactly.
    apply_ui_language("DE_at");
    EXPECT_EQ(*current_ui_locale(), "de");
    EXPECT_TRUE(cf->calls().calls().empty());
}

TEST_F(UiLanguage, FallsThroughToTheSystemsFirstLanguage) {
    struct Case {
        std::optional<std::string_view> configured;
        std::optional<std::vector<std::string>> system;
        std::string_view expected;
    };
    using List = std::vector<std::string>;
    const Case cases[] = {
        {std::nullopt, List{"fr-FR"}, "fr"},
        {"", List{"fr-FR"}, "fr"},  // present but empty: tried, maps to none
        {"english", List{"zh-Hant-HK"}, "zh-HK"},
        {"hu", List{"pt-BR", "de"}, "pt-BR"},
        {std::nullopt, List{"hu", "de"}, "en"},  // entry 0 only, even when a later one maps
        {"xx", List{"yy"}, "en"},
        {std::nullopt, List{}, "en"},
        {std::nullopt, List{"", "de"}, "en"},
        {std::nullopt, List{"de\xff"}, "en"},   // not UTF-8
        {std::nullopt, List{"de-\xc3"}, "en"},  // cut inside a character
        {"xx", std::nullopt, "en"},             // the platform has no list
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system && !c.system->empty() ? (*c.system)[0] : "no entry");
        // A new simulation per case starts the call counts at zero; the scoped install puts it in
        // front of the fixture's own until the iteration ends.
        cf = std::make_shared<SimCoreFoundation>();
        platform::ScopedInstall<platform::CoreFoundation> scoped{cf};
        no_array_ = !c.system;
        cf->set_preferred_languages(c.system);
        // No case expects "ko", so a selection that changed nothing would fail the check below.
        replace_ui_locale("ko");
        apply_ui_language(c.configured);
        EXPECT_EQ(*current_ui_locale(), c.expected);
        EXPECT_EQ(cf->calls().count("CFLocaleCopyPreferredLanguages"), 1u);
        // The index is the last argument logged. For an empty or absent list there may be no such
        // call, and the loop then checks nothing.
        for (const auto& call : cf->calls().calls("CFArrayGetValueAtIndex"))
            EXPECT_TRUE(call.args.ends_with(" 0"));
        expect_balanced();
    }
}

TEST_F(UiLanguage, ReadsTheFirstEntryWithAMeasuringAndAFillingPass) {
    cf->set_preferred_languages(std::vector<std::string>{"en-\xf0\x9f\x98\x80", "de"});
    EXPECT_EQ(read_first_system_language(), "en-\xf0\x9f\x98\x80");
    // The release comes last because the string belongs to the array: letting go of the array
    // before the filling pass could leave the string dangling.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"CFLocaleCopyPreferredLanguages", "CFArrayGetCount",
                                                      "CFArrayGetValueAtIndex", "CFStringGetLength",
                                                      "CFStringGetBytes", "CFStringGetBytes", "CFRelease"}));
    auto passes = cf->calls().calls("CFStringGetBytes");
    // Stops the test here on a mismatch, since both elements are indexed below.
    ASSERT_EQ(passes.size(), 2u);
    // "en-" and a character outside the basic plane: five UTF-16 units, seven bytes.
    EXPECT_TRUE(
        passes[0].args.ends_with("range=0,5 encoding=0x08000100 loss=0 external=false buffer=none max=0"))
        << passes[0].args;
    // The size found by the first pass, 3 + 4 = 7 bytes, becomes the capacity of the second.
    EXPECT_TRUE(
        passes[1].args.ends_with("range=0,5 encoding=0x08000100 loss=0 external=false buffer=some max=7"))
        << passes[1].args;
    expect_balanced();
}

TEST_F(UiLanguage, AFirstEntryOfNoBytesEndsBeforeTheFillingPass) {
    cf->set_preferred_languages(std::vector<std::string>{"de"});
    // The list does hold "de", so the empty result can come only from the failed measuring call.
    cf->calls().fail("CFStringGetBytes", 1);
    EXPECT_EQ(read_first_system_language(), std::nullopt);
    EXPECT_EQ(cf->calls().count("CFStringGetBytes"), 1u);
    expect_balanced();

    // Drops the first half's calls, so the last balance check counts just the copy that fails
    // next.
    cf->calls().clear();
    cf->calls().fail("CFLocaleCopyPreferredLanguages", 1);
    no_array_ = true;
    apply_ui_language(std::nullopt);
    EXPECT_EQ(*current_ui_locale(), "en");
    expect_balanced();
}

TEST_F(UiLanguage, NoPlatformAreaMeansNoSystemLanguage) {
    // A null platform area covers the fixture's simulation for this test; "zz" maps to no
    // language, so neither source gives one and "en" replaces "ja".
    platform::ScopedInstall<platform::CoreFoundation> none{nullptr};
    replace_ui_locale("ja");
    apply_ui_language("zz");
    EXPECT_EQ(*current_ui_locale(), "en");
}

TEST_F(UiLanguage, AHeldValueOutlivesItsReplacement) {
    replace_ui_locale("sv");
    auto held = current_ui_locale();
    std::string mine = "tr";
    replace_ui_locale(mine);
    // Changing the caller's string afterwards shows that the stored locale is a copy, while `held`
    // keeps the replaced value alive.
    mine = "changed";
    EXPECT_EQ(*held, "sv");
    EXPECT_EQ(*current_ui_locale(), "tr");
}

TEST_F(UiLanguage, ReadersSeeTheOldOrTheNewValueWhole) {
    // Set before the reader starts, as a locale left by an earlier test would be counted as torn.
    replace_ui_locale("zh-TW");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto value = current_ui_locale();
            if (*value != "zh-TW" && *value != "pt-BR") torn.fetch_add(1);
        }
    });
    // Even steps store "pt-BR" and odd ones "zh-TW", so each call changes the value under the
    // reader.
    for (int i = 0; i < 2000; ++i) replace_ui_locale(i % 2 ? "zh-TW" : "pt-BR");
    done = true;
    // Joining before `torn` is read makes sure the reader's last check is counted; `done` must be
    // set first or the join would never return.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace quilmet::catalog
