// The status item, its menu, the hidden shortcut menu, the menu actions and the reload jobs.

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "quilmet/catalog/translate.hpp"
#include "quilmet/core/binding/shortcut.hpp"
#include "tray_support.hpp"

namespace quilmet::agent {
namespace {

using testing_support::TrayFixture;
namespace sim = platform::sim;

struct Row {
    std::string_view key;
    std::string_view action;
    std::string_view key_equivalent;
};

// In menu order but without the separators, so an index here is not a menu position. Key
// equivalents are bare characters because Command is checked separately; an empty one means the
// row has no shortcut.
constexpr std::array<Row, 5> kItems = {{
    {"app.show_main_window", "openQuilmet:", "m"},
    {"app.settings_dialog", "openSettings:", ","},
    {"about.about_quilmet", "openAbout:", ""},
    {"updates.check_for_updates_dialog", "checkForUpdates:", "u"},
    {"app.quit_quilmet", "quitQuilmet:", "q"},
}};

using TrayMenu = TrayFixture;

TEST_F(TrayMenu, SevenRowsInTheCurrentLanguageAimedAtTheTarget) {
    for (std::string_view locale : {"en", "de-CH"}) {  // de-CH falls back to de
        SCOPED_TRACE(locale);
        // build_status_menu takes no locale and picks up the process-wide one, so that has to be
        // set before the build.
        catalog::replace_ui_locale(locale);
        auto target = std::make_shared<tray::QuilmetAgentMenuTarget>();
        auto menu = appkit->menu(tray::build_status_menu(target));
        ASSERT_TRUE(menu);
        EXPECT_FALSE(menu->autoenables_items);
        ASSERT_EQ(menu->items.size(), 7u);
        EXPECT_TRUE(appkit->item(menu->items[1])->separator);
        EXPECT_TRUE(appkit->item(menu->items[5])->separator);
        // Positions 1 and 5 are the separators, so kItems[1], the settings row, is menu item 2 and
        // kItems[4], the quit row, is menu item 6.
        const std::array<std::size_t, 5> rows = {0, 2, 3, 4, 6};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto item = appkit->item(menu->items[rows[i]]);
            const auto& want = kItems[i];
            // The expected title comes from the catalog, so rewording a translation does not break
            // the test. The dereference needs each key in kItems to resolve in both locales.
            const auto expected_title = std::string(*catalog::translate(locale, want.key));
            EXPECT_EQ(item->title, expected_title);
            EXPECT_EQ(item->action, want.action);
            EXPECT_EQ(item->key_equivalent, want.key_equivalent);
            EXPECT_EQ(item->modifier_mask, platform::NSEventModifierFlagCommand);
            // The item holds its target weakly, as AppKit menu items do, so `target` has to stay
            // alive through these checks.
            EXPECT_EQ(item->target.lock(), target);
            EXPECT_FALSE(item->hidden);
            // The quit row alone has an image. Its accessibility description is the translated
            // title, so it has to follow the language as well.
            if (want.action == "quitQuilmet:") {
                auto image = appkit->image(item->image);
                ASSERT_TRUE(image);
                EXPECT_EQ(image->symbol_name, "xmark.square");
                EXPECT_EQ(image->accessibility_description, expected_title);
                EXPECT_TRUE(image->is_template);
            } else {
                EXPECT_EQ(item->image, 0u);
            }
        }
    }
    catalog::replace_ui_locale("en");  // read again at every build
    EXPECT_EQ(appkit->item(appkit->menu(tray::build_status_menu(nullptr))->items[2])->title, "Settings…");

    // A missing symbol costs the quit row its image but not its place: it is still built at
    // position 6.
    appkit->set_system_symbol_available("xmark.square", false);
    auto without_symbol = appkit->menu(tray::build_status_menu(nullptr));
    EXPECT_EQ(appkit->item(without_symbol->items[6])->image, 0u);
}

// The second round installs over the first within one test, so tray_state() has to name the newest
// item and target each time, and two install lines are logged in all.
TEST_F(TrayMenu, StatusItemShowsTheChosenIconAtEighteenPointsAsTemplate) {
    struct Case {
        core::config::AppIcon icon;
        std::uint8_t color_type;
    };
    // The two icons differ in colour type, 6 against 4, which tells the test which image was
    // really loaded. The reload test relies on the same difference.
    for (auto c : {Case{core::config::AppIcon::Quilmet, 6}, Case{core::config::AppIcon::Prism, 4}}) {
        auto installed = tray::install_status_item(c.icon);
        auto item = appkit->status_item(installed.item);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->length, platform::NSVariableStatusItemLength);
        EXPECT_EQ(item->menu, installed.menu);
        auto image = appkit->image(appkit->button(item->button)->image);
        ASSERT_TRUE(image);
        // 36 pixels shown at 18 points make two pixels per point, the density of a Retina display.
        EXPECT_EQ(image->pixel_width, 36u);
        EXPECT_EQ(image->pixel_height, 36u);
        EXPECT_EQ(image->bit_depth, 8);
        EXPECT_EQ(image->color_type, c.color_type);
        EXPECT_EQ(image->width, 18.0);
        EXPECT_EQ(image->height, 18.0);
        EXPECT_TRUE(image->is_template);
        ASSERT_TRUE(tray::tray_state());
        EXPECT_EQ(tray::tray_state()->item, installed.item);
        EXPECT_EQ(tray::tray_state()->target, installed.target);
    }
    EXPECT_EQ(logs.count("menu-bar item installed", "quilmet_agent::tray"), 2u);
}

// Covers two ways of having no icon to show. Bytes that do not decode leave a text title on the
// button; a missing button leaves nowhere to put an image, yet the menu hangs on the status item
// itself and is attached all the same.
TEST_F(TrayMenu, UndecodableIconShowsTitleAndAButtonlessItemStillGetsItsMenu) {
    auto installed = tray::install_status_item(core::config::AppIcon::Quilmet);
    const std::array<std::uint8_t, 4> garbage = {1, 2, 3, 4};
    tray::set_status_item_image(installed.item, garbage);
    auto button = appkit->button(appkit->status_item(installed.item)->button);
    EXPECT_EQ(button->title, "Quilmet");
    EXPECT_NE(button->image, 0u);  // the earlier image stays

    appkit->set_status_items_have_buttons(false);
    auto buttonless = tray::install_status_item(core::config::AppIcon::Prism);
    auto item = appkit->status_item(buttonless.item);
    EXPECT_EQ(item->button, 0u);
    EXPECT_EQ(item->menu, buttonless.menu);
    // One decode comes from the first install and one from the garbage bytes. The second install
    // adds none, so the missing button has to be noticed before the image is decoded.
    EXPECT_EQ(appkit->calls().count("NSImage.initWithData"), 2u);  // none for the buttonless item
}

TEST_F(TrayMenu, ShortcutMenuHoldsCommandBracketsBehindAHiddenItemAfterExistingOnes) {
    auto existing_menu = appkit->create_menu();
    auto existing = appkit->create_menu_item("File", "", "");
    appkit->add_item(existing_menu, existing);
    appkit->set_main_menu(existing_menu);

    tray::install_shortcut_menu();

    // Each entry ties a modifier set and a key usage to one menu item handle. The registry is
    // process-wide, so the expected size of 2 relies on the fixture clearing it after each test.
    auto& registry = inject::menu_item_registry();
    ASSERT_EQ(registry.size(), 2u);
    const std::array<std::pair<std::uint8_t, std::string>, 2> want = {{{47, "["}, {48, "]"}}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(registry[i].modifiers, core::binding::MODIFIER_CMD);
        EXPECT_EQ(registry[i].usage, want[i].first);
        auto item = appkit->item(registry[i].item);
        EXPECT_EQ(item->key_equivalent, want[i].second);
        EXPECT_EQ(item->modifier_mask, platform::NSEventModifierFlagCommand);
        EXPECT_EQ(item->title, "");
        EXPECT_EQ(item->action, "");
        // Hidden is checked on both levels: the shortcut items are not hidden themselves, only the
        // holder that carries their submenu in the main menu is.
        EXPECT_FALSE(item->hidden);
    }
    auto main_menu = appkit->menu(appkit->main_menu());
    ASSERT_EQ(main_menu->items.size(), 2u);
    EXPECT_EQ(main_menu->items[0], existing);
    auto holder = appkit->item(main_menu->items[1]);
    EXPECT_TRUE(holder->hidden);
    EXPECT_EQ(appkit->menu(holder->submenu)->items,
              (std::vector<platform::MenuItemRef>{registry[0].item, registry[1].item}));
    // The injector reads the item's form back.
    auto shortcut = inject::menu_shortcut_of_item(core::binding::MODIFIER_CMD, 48);
    ASSERT_TRUE(shortcut);
    EXPECT_EQ(shortcut->key, "]");
    EXPECT_TRUE(shortcut->modifiers.command);
    EXPECT_FALSE(shortcut->modifiers.shift);
}

// With no main menu set, the call has to create one and set it; its single entry is then the
// hidden holder.
TEST_F(TrayMenu, ShortcutMenuMakesAMainMenuWhenThereIsNone) {
    tray::install_shortcut_menu();
    ASSERT_NE(appkit->main_menu(), 0u);
    EXPECT_EQ(appkit->menu(appkit->main_menu())->items.size(), 1u);
}

TEST(TrayShortcuts, KeyCharacterAndModifierMaskTables) {
    struct Case {
        std::uint8_t usage;
        std::optional<char> character;
    };
    // Usages 4 to 29 are a to z, 30 to 38 are 1 to 9 and 39 is 0, so zero comes after nine. The
    // cases take the ends of these runs, each punctuation key, and codes around and between them
    // that have no character.
    const Case cases[] = {{3, {}},   {4, 'a'},   {29, 'z'}, {30, '1'}, {38, '9'}, {39, '0'},  {40, {}},
                          {44, {}},  {45, '-'},  {46, '='}, {47, '['}, {48, ']'}, {49, '\\'}, {50, {}},
                          {51, ';'}, {52, '\''}, {53, '`'}, {54, ','}, {55, '.'}, {56, '/'},  {57, {}}};
    // The usage is printed as an int because a uint8_t would be streamed as a character.
    for (const auto& c : cases) EXPECT_EQ(tray::shortcut_key_character(c.usage), c.character) << int(c.usage);

    namespace b = core::binding;
    EXPECT_EQ(tray::shortcut_modifier_mask(b::MODIFIER_CMD), 1u << 20);
    EXPECT_EQ(tray::shortcut_modifier_mask(b::MODIFIER_SUPER), 1u << 20);
    EXPECT_EQ(tray::shortcut_modifier_mask(b::MODIFIER_SHIFT), 1u << 17);
    EXPECT_EQ(tray::shortcut_modifier_mask(b::MODIFIER_CTRL), 1u << 18);
    EXPECT_EQ(tray::shortcut_modifier_mask(b::MODIFIER_OPTION), 1u << 19);
    // Command and Super share bit 20, so three modifiers give two bits. The masks have to be
    // joined with OR: adding them would carry into bit 21.
    EXPECT_EQ(tray::shortcut_modifier_mask(b::MODIFIER_CMD | b::MODIFIER_SUPER | b::MODIFIER_SHIFT),
              (1u << 20) | (1u << 17));
    EXPECT_EQ(tray::shortcut_modifier_mask(0), 0u);
}

using TrayActions = TrayFixture;

TEST_F(TrayActions, EachPageItemOpensItsUrlOnTheMainThread) {
    // Puts a script in place of `open` for this scope. It appends one line per run, so its log is
    // the ordered list of opened URLs.
    runtime::ScopedProgramPath open("open", fake_program("open"));
    tray::install_status_item(core::config::AppIcon::Quilmet);
    for (auto selector : {"openQuilmet:", "openSettings:", "openAbout:", "checkForUpdates:"}) {
        ASSERT_TRUE(appkit->click(selector));
    }
    appkit->run_until_idle();
    // Reading the log here relies on each run of the script having ended by the time the queue is
    // idle.
    EXPECT_EQ(program_log("open"),
              "quilmet://show\nquilmet://open-settings\nquilmet://open-about\nquilmet://check-for-updates\n");
    auto opened = logs.find("menu-bar — opening URL", "quilmet_agent::tray");
    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(*opened[1].field("url"), "quilmet://open-settings");
    EXPECT_EQ(opened[1].thread, logs.find("menu-bar item installed")[0].thread);  // the test's main thread
}

TEST_F(TrayActions, FailingOpenLogsOneWarningAndNothingElse) {
    // Here the program starts but exits with status 1; the end of the test covers one that cannot
    // be started.
    runtime::ScopedProgramPath open("open", fake_program("open", 1));
    tray::install_status_item(core::config::AppIcon::Quilmet);
    ASSERT_TRUE(appkit->click("openSettings:"));
    appkit->run_until_idle();
    auto warnings = logs.find("could not open URL from menu bar", "quilmet_agent::tray");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("url"), "quilmet://open-settings");
    EXPECT_NE(warnings[0].field("error"), nullptr);
    // This line reports success, so it must not be logged ahead of the result.
    EXPECT_FALSE(logs.contains("menu-bar — opening URL"));

    // Shadows the override above, which is still in scope. The URL is then opened by a direct
    // call, with no click or queue, so the second warning is there as soon as it returns.
    runtime::ScopedProgramPath missing("open", (dir.path() / "none").string());
    tray::open_companion_url(tray::CompanionUrlPath::OpenAbout);
    EXPECT_EQ(logs.count("could not open URL from menu bar"), 2u);
}

TEST(TrayUrls, CompanionUrlsByPage) {
    using P = tray::CompanionUrlPath;
    const std::pair<P, std::string_view> cases[] = {{P::Show, "quilmet://show"},
                                                    {P::OpenSettings, "quilmet://open-settings"},
                                                    {P::OpenAbout, "quilmet://open-about"},
                                                    {P::CheckForUpdates, "quilmet://check-for-updates"},
                                                    {P::Quit, "quilmet://quit"}};
    for (const auto& [path, url] : cases) EXPECT_EQ(tray::companion_url(path), url);
    // Pins the numeric value, so inserting or moving a page ahead of Quit fails here.
    EXPECT_EQ(static_cast<int>(P::Quit), 4);
}

using TrayJobs = TrayFixture;

TEST_F(TrayJobs, ReloadsRunIconThenMenuAndTheLastOneWins) {
    auto installed = tray::install_status_item(core::config::AppIcon::Quilmet);
    // Looks up button and image afresh on each call, since a reload swaps the handle.
    auto shown_color_type = [&] {
        auto button = appkit->button(appkit->status_item(installed.item)->button);
        return appkit->image(button->image)->color_type;
    };
    auto settings_title = [&] {
        auto menu = appkit->menu(appkit->status_item(installed.item)->menu);
        return appkit->item(menu->items[2])->title;
    };
    // Two reloads in a row, as the reload handler posts them: icon, language, menu.
    ASSERT_TRUE(tray::post_set_status_icon(core::config::AppIcon::Quilmet));
    // The language changes at once while the jobs still wait, so both rebuilds later run in German
    // and French is never shown. An icon job, by contrast, carries its own value from the moment
    // it is posted.
    catalog::apply_ui_language("fr");
    ASSERT_TRUE(tray::post_rebuild_status_menu());
    ASSERT_TRUE(tray::post_set_status_icon(core::config::AppIcon::Prism));
    catalog::apply_ui_language("de");
    ASSERT_TRUE(tray::post_rebuild_status_menu());
    EXPECT_EQ(shown_color_type(), 6);
    EXPECT_EQ(settings_title(), "Settings…");  // nothing runs before the loop serves the queue

    // Drops the calls made by the install, so the order checked below holds only what the jobs
    // did.
    appkit->calls().clear();
    appkit->run_until_idle();
    EXPECT_EQ(shown_color_type(), 4);
    EXPECT_EQ(settings_title(), "Einstellungen…");
    std::vector<std::string> order;
    for (const auto& call : appkit->calls().calls()) {
        if (call.name == "NSStatusBarButton.setImage" || call.name == "NSStatusItem.setMenu")
            order.push_back(call.name);
    }
    // Two full pairs show that the jobs are not merged: each one runs, in posting order, and the
    // last wins by being last.
    EXPECT_EQ(order, (std::vector<std::string>{"NSStatusBarButton.setImage", "NSStatusItem.setMenu",
                                               "NSStatusBarButton.setImage", "NSStatusItem.setMenu"}));

    // Any byte but 0 is the prism icon.
    tray::set_status_icon(new std::uint8_t(0));
    EXPECT_EQ(shown_color_type(), 6);
    // Each call takes ownership of its byte and frees it, so it needs a fresh allocation that the
    // caller does not touch again.
    tray::set_status_icon(new std::uint8_t(7));
    EXPECT_EQ(shown_color_type(), 4);
}

TEST_F(TrayJobs, JobsOffTheMainThreadOrWithoutAStatusItemDoNothing) {
    // No status item: nothing happens, and the icon's block is still freed (the sanitizers watch).
    tray::set_status_icon(new std::uint8_t(1));
    tray::rebuild_status_menu(nullptr);
    // Zero counts mean the jobs stop before building a menu or decoding an image, not merely
    // before attaching one.
    EXPECT_EQ(appkit->calls().count("NSMenu.new"), 0u);
    EXPECT_EQ(appkit->calls().count("NSImage.initWithData"), 0u);

    tray::install_status_item(core::config::AppIcon::Quilmet);
    appkit->calls().clear();
    // A status item exists now, so the wrong thread is the one thing left to stop the jobs. The
    // join makes sure both have returned before the counts are read.
    std::thread([] {
        tray::set_status_icon(new std::uint8_t(1));
        tray::rebuild_status_menu(nullptr);
    }).join();
    EXPECT_EQ(appkit->calls().count("NSMenu.new"), 0u);
    EXPECT_EQ(appkit->calls().count("NSImage.initWithData"), 0u);
}

TEST(TrayClasses, ASecondClassOfOneNameIsFatal) {
    EXPECT_EQ(tray::menu_target_class().name, "QuilmetAgentMenuTarget");
    EXPECT_EQ(&tray::menu_target_class(), &tray::menu_target_class());  // registered once
    EXPECT_EQ(tray::session_target_class().methods,
              (std::vector<std::string>{
                  "dealloc", "workspaceSessionDidResignActive:", "workspaceSessionDidBecomeActive:"}));
    // EXPECT_DEATH runs the statement in a child process, so this one survives. The name is
    // already taken because menu_target_class() was called above.
    EXPECT_DEATH(tray::register_target_class({"QuilmetAgentMenuTarget", {}}), "");
}

}  // namespace
}  // namespace quilmet::agent
