/*
 * Runs actions through inject_action against simulated system services and checks what reaches
 * them: posted input events, Dock notifications, pressed menu items, started programs and log
 * records. Browser shortcuts take the longest path: the frontmost application's menu bar is
 * searched first, and keys are a fallback for when no item matches. Programs are replaced by
 * scripts in a temporary directory, and output from work on other threads is awaited through
 * files. The event recorder keeps its entries until cleared, so the steps within a test depend on
 * their order.
 */
#include "quilmet/inject/injector.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "inject_apps_fixture.hpp"
#include "inject_test_support.hpp"
#include "quilmet/inject/keys.hpp"
#include "quilmet/inject/symbolic_hotkey.hpp"
#include "quilmet/runtime/process.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::inject {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using platform::sim::SimAxNode;
using platform::sim::SimAxValue;
using test::PostedKey;
using test::posted_keys;
using test::SAFARI_PID;

// This is the event flag; chords spell Command as the modifier bit 0x01 instead.
constexpr std::uint64_t CMD = FLAG_COMMAND;
constexpr std::string_view kMacos = "quilmet_inject::inject::macos";

class Injector : public test::AppsFixture {
protected:
    // The registry is not part of the base fixture's reset, so it is emptied here. On the way out,
    // the destructor body runs before the base class destroys the simulated applications that made
    // the menu items.
    Injector() { menu_item_registry().clear(); }
    ~Injector() override { menu_item_registry().clear(); }

    std::string script(const std::string& name, const std::string& body) {
        return test::write_script(dir.path(), name, body);
    }
    // A shell redirection that makes `name` appear only once it is complete.
    std::string into(const std::string& name) {
        // The rename happens only after the command has succeeded, so a reader that sees the final
        // name finds the whole output. For slept, the command writes slept.part and then moves it
        // to slept.
        const auto path = (dir.path() / name).string();
        return " > " + path + ".part && mv " + path + ".part " + path;
    }
    // What a detached thread writes, waited for (not timed: the wait only bounds a hung run).
    std::string wait_for_file(const std::string& name) {
        const auto path = dir.path() / name;
        // The bound is 2000 waits of 5 ms, about 10 seconds. If the file never appears, the read
        // gives an empty string and the caller's comparison fails.
        for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return test::read_file(path);
    }

    testing::TempDir dir;
};

struct PostedScroll {
    std::int32_t vertical;
    std::int32_t horizontal;
    friend bool operator==(const PostedScroll&, const PostedScroll&) = default;
};

TEST_F(Injector, ActionKindsReachTheSystem) {
    // The screenshot actions press the keys that the system has set for these hotkeys, so the test
    // sets them first; codes 20 and 21 are expected again below.
    calls.private_calls->set_hotkey(HOTKEY_SCREENSHOT, {'3', 20, 0x120000, true});
    calls.private_calls->set_hotkey(HOTKEY_CAPTURE_REGION, {'4', 21, 0x120000, true});

    inject_action(Action(ActionKind::None));
    EXPECT_TRUE(sim.events->posted().empty());
    EXPECT_TRUE(logs.records().empty());

    inject_action(Action(ActionKind::Copy));
    // Injected as a single action, a held shortcut is pressed and released at once, with Command
    // only as a flag on the key events and no event for the modifier itself.
    inject_action(Action::hold_shortcut({0x01, 14}));
    inject_action(Action(ActionKind::LockScreen));
    EXPECT_EQ(posted_keys(*sim.events), (std::vector<PostedKey>{{8, true, CMD},
                                                                {8, false, CMD},
                                                                {40, true, CMD},
                                                                {40, false, CMD},
                                                                {12, true, CMD | FLAG_CONTROL},
                                                                {12, false, CMD | FLAG_CONTROL}}));
    EXPECT_TRUE(apps.ax->calls().calls().empty());  // Copy is pressed as keys, no menu search
    EXPECT_TRUE(test::all_marked_at_hid_tap(*sim.events));
    sim.events->clear_posted();

    inject_action(Action(ActionKind::ScrollUp));
    inject_action(Action(ActionKind::HorizontalScrollLeft));
    std::vector<PostedScroll> scrolls;
    for (const auto& p : sim.events->posted()) {
        EXPECT_EQ(p.event.scroll_unit, platform::kCGScrollEventUnitPixel);
        EXPECT_EQ(p.event.wheel_count, 2u);
        // The first wheel is vertical and the second horizontal: up is +3 and left is -3, in
        // pixels.
        scrolls.push_back({p.event.wheels[0], p.event.wheels[1]});
    }
    EXPECT_EQ(scrolls, (std::vector<PostedScroll>{{3, 0}, {0, -3}}));
    EXPECT_TRUE(test::all_marked_at_hid_tap(*sim.events));
    sim.events->clear_posted();

    inject_action(Action(ActionKind::VolumeUp));
    inject_action(Action(ActionKind::PlayPause));
    // The data packs the key number from bit 16 up and the phase below it, 0xA00 for down and
    // 0xB00 for up. Volume up is key 0, so its pair is 0x0A00 and 0x0B00; play/pause is key 16.
    std::vector<std::int64_t> data1;
    for (const auto& p : sim.events->posted()) {
        EXPECT_EQ(p.event.type, platform::NSEventTypeSystemDefined);
        EXPECT_EQ(p.event.integer(platform::sim::kSimSystemDefinedSubtypeField), 8);
        EXPECT_EQ(p.event.integer(platform::kCGEventSourceUserData), 0);  // no marker
        EXPECT_EQ(p.location, platform::kCGHIDEventTap);
        data1.push_back(p.event.integer(platform::sim::kSimSystemDefinedData1Field));
    }
    EXPECT_EQ(data1, (std::vector<std::int64_t>{0x0A00, 0x0B00, (16 << 16) | 0xA00, (16 << 16) | 0xB00}));
    sim.events->clear_posted();

    inject_action(Action(ActionKind::Screenshot));
    inject_action(Action(ActionKind::CaptureRegion));
    std::vector<std::uint16_t> hotkey_keys;
    for (const auto& p : sim.events->posted()) {
        // System hotkeys go to the session tap, so the marker helper, which demands the HID tap,
        // does not fit here.
        EXPECT_EQ(p.location, platform::kCGSessionEventTap);
        if (p.event.key_down == true) hotkey_keys.push_back(*p.event.key_code);
    }
    EXPECT_EQ(hotkey_keys, (std::vector<std::uint16_t>{20, 21}));
    sim.events->clear_posted();

    inject_action(Action(ActionKind::MissionControl));
    inject_action(Action(ActionKind::AppExpose));
    inject_action(Action(ActionKind::ShowDesktop));
    inject_action(Action(ActionKind::LaunchpadShow));
    EXPECT_EQ(calls.private_calls->dock_notifications(),
              (std::vector<std::string>{"com.apple.expose.awake", "com.apple.expose.front.awake",
                                        "com.apple.showdesktop.awake", "com.apple.launchpad.toggle"}));

    inject_action(Action(ActionKind::LeftClick));
    inject_action(Action(ActionKind::MouseBack));
    std::vector<std::uint32_t> mouse_types;
    for (const auto& p : sim.events->posted()) mouse_types.push_back(p.event.type);
    // Types 1 and 2 are left button down and up; 25 and 26 are the same for the other buttons.
    // Those are told apart by number, so the back button needs its number 3 checked as well.
    EXPECT_EQ(mouse_types, (std::vector<std::uint32_t>{1, 2, 25, 26}));
    EXPECT_EQ(sim.events->posted()[2].event.integer(platform::kCGMouseEventButtonNumber), 3);
    sim.events->clear_posted();

    inject_action(Action::type_text("hi"));
    EXPECT_EQ(sim.events->posted().size(), 2u);

    const auto smartshift = Action(ActionKind::ToggleSmartShift);
    inject_action(smartshift);
    auto device = logs.find("device action handled by hook/HID layer", kMacos);
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].level, log::Level::Debug);
    EXPECT_EQ(*device[0].field("action"), core::binding::action_label(smartshift));
    EXPECT_EQ(sim.events->live_objects(), 0u);
    EXPECT_EQ(apps.applications->live_objects(), 0u);
}

TEST_F(Injector, MediaKeyFailures) {
    apps.applications->fail_other_event(0);  // the down event
    inject_action(Action(ActionKind::VolumeDown));
    // A press without its down event is given up: no up event is posted, and only one failure is
    // logged.
    EXPECT_TRUE(sim.events->posted().empty());
    auto failed = logs.find("NSEvent::otherEventWithType failed", kMacos);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("nx_key"), "1");
    EXPECT_EQ(*failed[0].field("phase"), "down");

    apps.applications->fail_other_event(1);  // the up event
    inject_action(Action(ActionKind::MuteVolume));
    // By the time the up event fails, the down event has gone out, so one event is recorded.
    ASSERT_EQ(sim.events->posted().size(), 1u);
    EXPECT_EQ(*logs.find("NSEvent::otherEventWithType failed", kMacos).at(1).field("phase"), "up");

    apps.applications->calls().fail("NSEvent.CGEvent", 0);
    inject_action(Action(ActionKind::NextTrack));
    EXPECT_EQ(sim.events->posted().size(), 1u);
    EXPECT_EQ(*logs.find("NSEvent::CGEvent failed", kMacos).at(0).field("nx_key"), "17");
    EXPECT_EQ(apps.applications->live_objects(), 0u);
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

TEST_F(Injector, ScrollStepFailures) {
    constexpr std::string_view scroll = "quilmet_inject::inject::macos::scroll";
    sim.events->calls().fail("CGEventSourceCreate", 0);
    inject_action(Action(ActionKind::ScrollDown));
    // The source now exists when the event creation fails, so the live object check below also
    // covers releasing it.
    sim.events->calls().fail("CGEventCreateScrollWheelEvent2", 0);
    inject_action(Action(ActionKind::ScrollDown));
    EXPECT_TRUE(sim.events->posted().empty());
    EXPECT_EQ(logs.count("CGEventSource::new failed for scroll", scroll), 1u);
    EXPECT_EQ(logs.count("CGEvent::new_scroll_event failed", scroll), 1u);
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

// A frontmost application with a menu bar: History > Back (⌘[) and Forward (⌘]).
class BrowserMenu : public Injector {
protected:
    // Builds the path the search walks: application, menu bar, bar item, menu, items. The bar
    // hangs on the application's AXMenuBar attribute and the levels below it on AXChildren.
    BrowserMenu() {
        auto& ax = *apps.ax;
        back = menu_item("[");
        forward = menu_item("]");
        remapped = menu_item("\xC3\xBC");  // ü
        const auto menu = with_children(ax.add_node(), {back, forward, remapped});
        const auto bar = with_children(ax.add_node(), {with_children(ax.add_node(), {menu})});
        const auto app = ax.add_node();
        ax.set_application(SAFARI_PID, app);
        ax.set_attribute(app, "AXMenuBar", {SimAxValue::Node{bar}});
        apps.applications->set_frontmost(SAFARI_PID);
    }
    SimAxNode with_children(SimAxNode n, std::vector<SimAxNode> children) {
        std::vector<SimAxValue> values;
        for (auto c : children) values.push_back({SimAxValue::Node{c}});
        apps.ax->set_attribute(n, "AXChildren", {std::move(values)});
        return n;
    }
    SimAxNode menu_item(const std::string& cmd_char) {
        auto& ax = *apps.ax;
        const auto n = ax.add_node();
        ax.set_attribute(n, "AXRole", {std::string("AXMenuItem")});
        ax.set_attribute(n, "AXMenuItemCmdChar", {cmd_char});
        // Modifier value 0 stands for Command alone in this attribute, so the item shown as [
        // matches Cmd+[.
        ax.set_attribute(n, "AXMenuItemCmdModifiers", {std::int64_t{0}});
        ax.set_attribute(n, "AXEnabled", {true});
        return n;
    }
    // The hidden menu item of Cmd+[ shows `key` (Command).
    void localize_back(const std::string& key) {
        // Usage 47 is the [ key. The entry is added and replaces nothing, so a test that changes
        // the form must clear the registry first.
        menu_item_registry().push_back(
            {0x01, 47, apps.applications->make_menu_item(key, platform::NSEventModifierFlagCommand)});
    }
    std::vector<SimAxNode> pressed() {
        std::vector<SimAxNode> nodes;
        for (const auto& [node, action] : apps.ax->performed()) {
            EXPECT_EQ(action, "AXPress");
            nodes.push_back(node);
        }
        return nodes;
    }

    SimAxNode back = 0, forward = 0, remapped = 0;
};

TEST_F(BrowserMenu, MenuItemIsPressed) {
    inject_action(Action(ActionKind::BrowserBack));
    inject_action(Action(ActionKind::BrowserForward));
    EXPECT_EQ(pressed(), (std::vector<SimAxNode>{back, forward}));
    EXPECT_TRUE(sim.events->posted().empty());
    auto done = logs.find("shortcut pressed as the frontmost app's menu item", kMacos);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(*done[0].field("localized"), "None");

    // The localized form is searched first.
    localize_back("\xC3\x9C");
    inject_action(Action(ActionKind::BrowserBack));
    // The registry holds a capital Ü while the menu shows ü. The match works because the key is
    // lowercased first, as the logged form shows.
    EXPECT_EQ(pressed().back(), remapped);
    EXPECT_EQ(*logs.find("shortcut pressed as the frontmost app's menu item", kMacos).back().field("localized"),
              R"(Some(MenuShortcut { key: "ü", modifiers: Modifiers { command: true, shift: false, option: false, control: false } }))");
    EXPECT_EQ(apps.ax->live_elements(), 0u);
    EXPECT_EQ(apps.applications->live_objects(), 0u);
}

TEST_F(BrowserMenu, FrontmostChangeDuringTheSearchDropsTheShortcut) {
    // The frontmost application becomes the editor while Safari's menu is being searched. Falling
    // back to keys would send them to the wrong application, so neither route is taken.
    apps.applications->change_frontmost_after(1, test::EDITOR_PID);
    inject_action(Action(ActionKind::BrowserBack));
    EXPECT_TRUE(pressed().empty());
    EXPECT_TRUE(sim.events->posted().empty());
    EXPECT_EQ(logs.count("frontmost app changed during the menu search — shortcut dropped", kMacos), 1u);
    EXPECT_EQ(apps.ax->live_elements(), 0u);
}

TEST_F(BrowserMenu, BusyMainThreadSearchesTheOwnFormOnly) {
    localize_back("\xC3\xBC");
    // The localized form has to come from the main thread. With its queue blocked the wait runs
    // out and the search goes on with Cmd+[ alone, although ü is registered and present in the
    // menu.
    sim.dispatch->block_main_queue();
    inject_action(Action(ActionKind::BrowserBack));
    sim.dispatch->unblock_main_queue();
    // Running the late request must have no further effect: the press of the back item stays the
    // only one.
    sim.dispatch->sim_main_queue()->drain();
    auto late = logs.find("main thread did not answer in time", "quilmet_inject::inject::macos::main_thread");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(*late[0].field("what"), "menu shortcut");
    EXPECT_EQ(pressed(), (std::vector<SimAxNode>{back}));
}

TEST_F(BrowserMenu, NotFoundFallsBackToKeys) {
    // A disabled item does not count as a match, so the search comes back empty and the keys are
    // used.
    apps.ax->set_attribute(back, "AXEnabled", {false});
    apps.ax->set_attribute(remapped, "AXEnabled", {false});
    inject_action(Action(ActionKind::BrowserBack));  // no localized form: the chord's keys
    EXPECT_EQ(posted_keys(*sim.events), (std::vector<PostedKey>{{33, true, CMD}, {33, false, CMD}}));
    sim.events->clear_posted();

    // A one-character remapped key: its key code on the current layout, with the localized flags.
    auto layout = platform::sim::SimKeyboardLayout::us_layout();
    // Code 33 is also the [ key's code, so both fallbacks post the same events here. The log
    // record is what shows that the remapped route was taken.
    layout.keys[33] = {U'\u00FC', 0};
    sim.text_input->set_layout(layout);
    localize_back("\xC3\xBC");
    inject_action(Action(ActionKind::BrowserBack));
    EXPECT_EQ(posted_keys(*sim.events), (std::vector<PostedKey>{{33, true, CMD}, {33, false, CMD}}));
    EXPECT_EQ(logs.count("no menu item shows the shortcut — pressing its remapped keys", kMacos), 1u);
    sim.events->clear_posted();

    // Two characters, or a character no key types: nothing is pressed.
    for (const char* key : {"ab", "\xE2\x82\xAC"}) {
        // Clearing drops the entry from the previous round, which would otherwise stay ahead of
        // the new one.
        menu_item_registry().clear();
        localize_back(key);
        inject_action(Action(ActionKind::BrowserBack));
    }
    // Once a remapped form is known, the chord's own keys are not tried as a fallback, since the
    // remapped menu no longer ties them to the action.
    EXPECT_TRUE(sim.events->posted().empty());
    auto none = logs.find("no key types the remapped shortcut — nothing pressed", kMacos);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(*none[0].field("shortcut"),
              R"(MenuShortcut { key: "ab", modifiers: Modifiers { command: true, shift: false, option: false, control: false } })");
    EXPECT_TRUE(pressed().empty());
}

TEST_F(BrowserMenu, NoFrontmostAppOrMenuBarPressesKeys) {
    apps.applications->set_frontmost(std::nullopt);
    inject_action(Action(ActionKind::BrowserForward));
    apps.applications->set_frontmost(test::EDITOR_PID);  // exposes no menu bar
    inject_action(Action(ActionKind::BrowserForward));
    EXPECT_EQ(posted_keys(*sim.events), (std::vector<PostedKey>{{30, true, CMD}, {30, false, CMD}, {30, true, CMD},
                                                                {30, false, CMD}}));
    EXPECT_EQ(apps.ax->live_elements(), 0u);
}

TEST(InjectorText, MenuFormOfChords) {
    struct Case {
        std::uint8_t modifiers, usage;
        std::optional<MenuShortcut> expected;
    };
    // Letters, digits and some punctuation have a menu form. The modifier fields run command,
    // shift, option, control, so 0x0E, which is Shift, Control and Option, fills the last three;
    // 0x10 counts as Command like 0x01. Keys such as Return (40) and Space (44) have no form.
    const Case cases[] = {
        {0x01, 4, MenuShortcut{"a", {true, false, false, false}}},
        {0x10, 29, MenuShortcut{"z", {true, false, false, false}}},
        {0x0E, 30, MenuShortcut{"1", {false, true, true, true}}},
        {0x00, 39, MenuShortcut{"0", {}}},
        {0x01, 47, MenuShortcut{"[", {true, false, false, false}}},
        {0x01, 56, MenuShortcut{"/", {true, false, false, false}}},
        {0x01, 40, std::nullopt},
        {0x01, 44, std::nullopt},
        {0x01, 50, std::nullopt},
        {0x01, 58, std::nullopt},
    };
    // The cast makes a failure print the usage as a number, since an 8-bit integer would print as
    // a character.
    for (const auto& c : cases) EXPECT_EQ(menu_shortcut_for_chord(c.modifiers, c.usage), c.expected) << int(c.usage);
}

TEST(InjectorText, BadShortcutTableEntryStops) {
    try {
        panic_bad_shortcut_table_entry("Cmd+Nope", core::binding::ShortcutError::unsupported_token("nope"));
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("internal error: entered unreachable code: hardcoded shortcut table entry Cmd+Nope: {}",
                              core::binding::ShortcutError::unsupported_token("nope")));
    }
}

// HOME for one scope.
class ScopedHome {
public:
    explicit ScopedHome(std::optional<std::string> value) {
        // The old value is copied because a later setenv may invalidate the pointer from getenv.
        // An absent new value unsets HOME, which is a different case from setting it to an empty
        // string.
        if (const char* old = std::getenv("HOME")) previous_ = old;
        if (value) {
            ::setenv("HOME", value->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~ScopedHome() {
        if (previous_) {
            ::setenv("HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> previous_;
};

TEST_F(Injector, OpenApplicationExpandsTheTilde) {
    const auto args = (dir.path() / "args").string();
    // The script appends its first argument as one line, so the file lists the opened paths in
    // order.
    runtime::ScopedProgramPath open("open", script("open", "printf '%s\\n' \"$1\" >> " + args));
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string database_home = entry->pw_dir;
    // Only a lone ~ or a leading ~/ is expanded, so ~other/x and a~/b pass unchanged. When HOME is
    // empty or unset, the home directory from the user database takes its place.
    const std::pair<std::optional<std::string>, std::vector<std::pair<std::string, std::string>>> table[] = {
        {"/home/q", {{"~", "/home/q"}, {"~/Applications/Mail.app", "/home/q/Applications/Mail.app"},
                     {"~other/x", "~other/x"}, {"/Applications", "/Applications"}, {"a~/b", "a~/b"}}},
        {"", {{"~/x", database_home + "/x"}}},
        {std::nullopt, {{"~", database_home}}},
    };
    std::string expected;
    for (const auto& [home, paths] : table) {
        ScopedHome scoped(home);
        for (const auto& [configured, opened] : paths) {
            inject_action(Action::open_application({configured, "App"}));
            expected += opened + "\n";
        }
    }
    // The file is read without waiting, which works only because the call returns after the
    // program has ended.
    EXPECT_EQ(test::read_file(args), expected);
    EXPECT_FALSE(logs.contains("could not open configured application, folder, or URL"));
}

TEST_F(Injector, OpenApplicationFailureIsLoggedWithTheConfiguredPath) {
    runtime::ScopedProgramPath open("open", script("open", "echo 'no such app' >&2; exit 1"));
    ScopedHome home("/home/q");
    // The record keeps the path as configured, with its tilde, while the error carries the exit
    // status and the program's stderr without its final newline.
    inject_action(Action::open_application({"~/Missing.app", "Missing"}));
    auto warned = logs.find("could not open configured application, folder, or URL", "quilmet_inject::inject");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(*warned[0].field("path"), "~/Missing.app");
    EXPECT_EQ(*warned[0].field("error"),
              "command 'open' did not execute successfully; exit status: 1\ncommand stderr:\nno such app");
}

TEST_F(Injector, SleepStartsPmset) {
    // Pointing the program at a file that does not exist makes the start itself fail, which gives
    // os error 2.
    runtime::ScopedProgramPath missing("/usr/bin/pmset", (dir.path() / "none").string());
    inject_action(Action(ActionKind::Sleep));
    auto failed = logs.find("pmset sleepnow spawn failed", kMacos);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("error"), "No such file or directory (os error 2)");

    runtime::ScopedProgramPath pmset("/usr/bin/pmset",
                                     script("pmset", "printf '%s' \"$*\"" + into("slept")));
    inject_action(Action(ActionKind::Sleep));
    EXPECT_EQ(logs.count("Sleep via pmset sleepnow", kMacos), 1u);
    EXPECT_EQ(wait_for_file("slept"), "sleepnow");
}

TEST_F(Injector, ScriptsAndWorkflowsRunOnTheirOwnThreads) {
    // The workflow's first step waits for a file that the test writes only after the call returned.
    const auto release = (dir.path() / "release").string();
    // If the steps ran on the calling thread, this call would wait for the release file and never
    // return.
    inject_action(Action::workflow({core::binding::step::RunShellCommand{"while [ ! -e " + release +
                                                                         " ]; do sleep 0.01; done"},
                                    core::binding::step::TypeText{"z"},
                                    core::binding::step::RunShellCommand{"echo done" + into("workflow")}}));
    EXPECT_TRUE(sim.events->posted().empty());
    std::ofstream(release) << "go";
    // The file comes from the third step, so once it exists the typing step has finished and the
    // event count can be read.
    EXPECT_EQ(wait_for_file("workflow"), "done\n");
    EXPECT_EQ(sim.events->posted().size(), 1u);

    // The script text arrives as the second argument. The override must stay in scope until the
    // file is seen, as the program is started from another thread.
    runtime::ScopedProgramPath osascript("osascript", script("osascript", "printf '%s' \"$2\"" + into("osa")));
    inject_action(Action::run_apple_script("beep"));
    EXPECT_EQ(wait_for_file("osa"), "beep");
    inject_action(Action::run_shell_command("printf sh" + into("sh")));
    EXPECT_EQ(wait_for_file("sh"), "sh");
}

}  // namespace
}  // namespace quilmet::inject
