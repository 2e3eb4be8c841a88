/*
 * Turns a bound action into what the system does: mouse, scroll, key and media events, Dock
 * notifications, sleep, scripts or opening a target. inject_action handles OpenApplication itself
 * and passes the rest to execute_macos_action, which maps the action to a command and visits it
 * with one handler per command type. Scripts and workflows go to detached threads so that their
 * run time does not block the caller. Browser back and forward first look for a matching menu item
 * in the frontmost application and fall back to key presses when none can be pressed.
 */
#include "quilmet/inject/injector.hpp"

#include <pwd.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "post.hpp"
#include "quilmet/inject/commands.hpp"
#include "quilmet/inject/dock.hpp"
#include "quilmet/inject/foreground.hpp"
#include "quilmet/inject/keys.hpp"
#include "quilmet/inject/main_thread.hpp"
#include "quilmet/inject/mouse.hpp"
#include "quilmet/inject/space_switch.hpp"
#include "quilmet/inject/symbolic_hotkey.hpp"
#include "quilmet/inject/system_command.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/workspace.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::inject {

namespace {

using core::binding::Action;
using core::binding::KeyChord;

constexpr std::string_view kInjectTarget = "quilmet_inject::inject";
constexpr std::string_view kTarget = "quilmet_inject::inject::macos";
constexpr std::string_view kScrollTarget = "quilmet_inject::inject::macos::scroll";
// Limits how many levels the menu search goes down, so a deep or slow menu tree cannot make it run
// on without end.
constexpr std::uint8_t kMenuDepth = 6;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Meant for shortcut texts built into the program, where a text that does not parse is a
// programming error and throws instead of being ignored.
KeyChord parse_fixed(std::string_view text) {
    auto chord = core::binding::parse_key_shortcut(text);
    if (!chord) panic_bad_shortcut_table_entry(text, chord.error());
    return *chord;
}

std::string io_error_text(const std::error_code& e) { return fmt::format("{} (os error {})", e.message(), e.value()); }

// Runs `body` on a new detached, unnamed thread; false (logged) when none can be started.
bool run_detached(std::string_view what, std::function<void()> body) {
    // The thread constructor throws system_error when the system has no thread to give, and that
    // becomes a logged false here.
    try {
        // The body runs through run_guarded because an exception that left a thread's function
        // would end the whole process.
        std::thread([body = std::move(body)] { runtime::run_guarded(body); }).detach();
        return true;
    } catch (const std::system_error& e) {
        log::warn(kTarget, "could not start a thread", {{"what", what}, {"error", e.what()}});
        return false;
    }
}

// One step is three pixels, so dy = -2 scrolls by -6. The largest input, 127, gives 381, which is
// well within int range.
void post_scroll_step(std::int8_t dx, std::int8_t dy) {
    auto events = platform::Installed<platform::Events>::get();
    const auto source = events ? events->create_event_source(platform::kCGEventSourceStateHIDSystemState) : 0;
    if (source == 0) {
        log::warn(kScrollTarget, "CGEventSource::new failed for scroll");
        return;
    }
    // The two wheels are given as vertical first and then horizontal, which is why dy comes before
    // dx.
    const auto event = events->create_scroll_wheel_event2(source, platform::kCGScrollEventUnitPixel, 2, 3 * dy, 3 * dx, 0);
    // The source is needed just to create the event, so it is released before the result is tested
    // and no path leaks it.
    events->release(source);
    if (event == 0) {
        log::warn(kScrollTarget, "CGEvent::new_scroll_event failed");
        return;
    }
    detail::mark_and_post(*events, event);
}

// Posts a full press, down and then up. A code beyond the table is ignored.
void post_media_key(std::uint8_t code) {
    if (code >= MEDIA_KEY_TYPES.size()) return;
    const std::int64_t k = MEDIA_KEY_TYPES[code];
    auto apps = platform::Installed<platform::Applications>::get();
    auto events = platform::Installed<platform::Events>::get();
    if (!apps || !events) return;
    // Collects the objects AppKit autoreleases here, since the calling thread may have no pool of
    // its own.
    platform::AutoreleasePool pool;
    for (auto [phase, bits] : {std::pair{"down", 0xA00}, std::pair{"up", 0xB00}}) {
        // The key goes in the upper 16 bits and the phase in the lower ones: for k = 16 the down
        // event carries 0x100A00 and the up event 0x100B00.
        const auto ns_event = apps->create_other_event(platform::NSEventTypeSystemDefined, {0, 0}, 0, 0.0, 0,
                                                       platform::NX_SUBTYPE_AUX_CONTROL_BUTTONS, (k << 16) | bits, 0);
        if (ns_event == 0) {
            log::warn(kTarget, "NSEvent::otherEventWithType failed", {{"nx_key", k}, {"phase", phase}});
            return;
        }
        const auto cg_event = apps->ns_event_cg_event(ns_event);
        if (cg_event == 0) {
            log::warn(kTarget, "NSEvent::CGEvent failed", {{"nx_key", k}, {"phase", phase}});
            apps->release(ns_event);
            return;
        }
        // The CGEvent comes from the NSEvent and is not owned here, so just the NSEvent is
        // released, and not until the posting is done.
        events->post(platform::kCGHIDEventTap, cg_event);
        apps->release(ns_event);
    }
}

// Returns once the program has started; a failed start is logged. The exit status is not looked
// at.
void sleep_now() {
    runtime::SpawnSpec spec{std::string(PMSET_PROGRAM), {"sleepnow"}};
    auto child = runtime::spawn_child(spec);
    if (!child) {
        log::warn(kTarget, "pmset sleepnow spawn failed", {{"error", io_error_text(child.error())}});
        return;
    }
    log::debug(kTarget, "Sleep via pmset sleepnow");
    // std::function needs a closure that can be copied, and a shared pointer allows that even if
    // the child itself can just be moved.
    auto waited = std::make_shared<runtime::Child>(std::move(*child));
    // Waiting collects the ended child so that it does not stay behind as a zombie, and the extra
    // thread keeps that wait away from the caller.
    run_detached("pmset sleepnow", [waited] { (void)waited->wait(); });
}

// Codes 0 to 9 are known and any other does nothing. Each case starts its effect by a different
// route: Dock notification, space switch, key press, symbolic hotkey or child process.
void run_system_action(std::uint8_t code) {
    switch (code) {
        case 0: send_dock_notification(DOCK_MISSION_CONTROL); return;
        case 1: send_dock_notification(DOCK_APP_EXPOSE); return;
        case 2: request_space_switch(SpaceDirection::Previous); return;
        case 3: request_space_switch(SpaceDirection::Next); return;
        case 4: send_dock_notification(DOCK_SHOW_DESKTOP); return;
        case 5: send_dock_notification(DOCK_LAUNCHPAD); return;
        case 6: {
            const auto chord = parse_fixed(LOCK_SCREEN_SHORTCUT);
            press_shortcut(chord.modifiers, chord.usage);
            return;
        }
        case 7: press_symbolic_hotkey(HOTKEY_SCREENSHOT); return;
        case 8: press_symbolic_hotkey(HOTKEY_CAPTURE_REGION); return;
        case 9: sleep_now(); return;
        default: return;
    }
}

void run_script(const command::ScriptCommand& script) {
    std::visit(Overloaded{
                   [](const command::AppleScript& s) {
                       // The text is copied into the closure because the detached thread can
                       // outlive the command it came from.
                       run_detached("AppleScript", [text = std::string(s.script)] { run_applescript(text); });
                   },
                   [](const command::ShellCommand& s) {
                       run_detached("shell command", [text = std::string(s.command)] { run_shell_command(text); });
                   },
                   [](const command::Workflow& w) {
                       // The steps are copied into a vector of their own for the same reason: the
                       // thread must not depend on the action's lifetime.
                       std::vector<core::binding::WorkflowStep> steps(w.steps.begin(), w.steps.end());
                       run_detached("workflow",
                                    [steps = std::move(steps)]() mutable { run_workflow(std::move(steps)); });
                   },
               },
               script);
}

// --- browser back and forward through the frontmost application's menus

enum class MenuOutcome : std::uint8_t { Pressed, FrontmostChanged, NotFound };

// The frontmost application's menu bar, or nothing.
AxElementRef menu_bar_of(platform::AxElements& ax, std::int32_t pid) {
    AxElementRef app(&ax, ax.create_application(pid));
    if (!app) return {};
    // The value has to be given back even when it is not an element or the call reports an error,
    // so the release below runs for each value that was read.
    auto read = ax.copy_attribute_value(app.get(), "AXMenuBar");
    if (!read.value) return {};
    AxElementRef bar;
    if (auto* element = std::get_if<platform::AxElement>(&read.value->value);
        element != nullptr && read.error == platform::kAXErrorSuccess) {
        // The exchange moves the reference into bar and leaves 0 behind, so the release that
        // follows does not drop a reference that bar now owns.
        bar = AxElementRef(&ax, std::exchange(element->ref, 0));
    }
    release_ax_value(ax, read.value.value());
    return bar;
}

// Tries the candidates in order and presses the first item found. NotFound also covers a press
// that the application refused, so the caller goes on to its key fallback in both cases.
MenuOutcome press_menu_item(const std::vector<MenuShortcut>& candidates) {
    platform::AutoreleasePool pool;
    // This pid is kept for the whole search and compared again before the press.
    const auto pid = frontmost_pid();
    if (!pid) return MenuOutcome::NotFound;
    auto ax = platform::Installed<platform::AxElements>::get();
    AxElementRef item;
    if (ax) {
        if (auto bar = menu_bar_of(*ax, *pid)) {
            const MenuAttributeNames names;
            for (const auto& candidate : candidates) {
                item = find_menu_item_for_shortcut(*ax, bar.get(), candidate, names, kMenuDepth);
                if (item) break;
            }
        }
    }
    // Searching menus takes time, and the user may switch applications meanwhile. Pressing the old
    // application's item, or sending keys to the new one, would act in the wrong place, so this
    // outcome is kept apart from NotFound.
    if (frontmost_pid() != pid) return MenuOutcome::FrontmostChanged;
    if (!item) return MenuOutcome::NotFound;
    // An item can be set just when ax was present, so the test above also makes this dereference
    // valid.
    return ax->perform_action(item.get(), "AXPress") == platform::kAXErrorSuccess ? MenuOutcome::Pressed
                                                                                   : MenuOutcome::NotFound;
}

std::string debug_text(const std::optional<MenuShortcut>& shortcut) {
    core::DebugSpec spec;
    spec.debug = true;
    return core::debug_value(shortcut, spec);
}

// The remapped shortcut's keys: its one character's key code and its flags.
void press_remapped_keys(const MenuShortcut& localized) {
    std::optional<std::uint16_t> code;
    const auto& key = localized.key;
    if (!key.empty() && runtime::is_valid_utf8(key)) {
        std::int32_t at = 0;
        UChar32 ch = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(key.data()), at, static_cast<std::int32_t>(key.size()), ch);
        // The key must be exactly one code point. A two-byte character leaves at = 2 with size 2
        // and is accepted, while "ab" stops at 1 with size 2 and gives no key code. A negative ch
        // means malformed text.
        if (ch >= 0 && static_cast<std::size_t>(at) == key.size()) {
            // The Command state is passed along because a layout may place characters on other
            // keys while Command is down.
            code = keycode_for_character(static_cast<std::uint32_t>(ch), localized.modifiers.command);
        }
    }
    const auto shortcut = fmt::format("{:?}", localized);
    if (!code) {
        log::debug(kTarget, "no key types the remapped shortcut — nothing pressed", {{"shortcut", shortcut}});
        return;
    }
    log::debug(kTarget, "no menu item shows the shortcut — pressing its remapped keys", {{"shortcut", shortcut}});
    std::uint64_t flags = 0;
    if (localized.modifiers.command) flags |= FLAG_COMMAND;
    if (localized.modifiers.shift) flags |= FLAG_SHIFT;
    if (localized.modifiers.option) flags |= FLAG_OPTION;
    if (localized.modifiers.control) flags |= FLAG_CONTROL;
    post_key_event(*code, flags, KeyPhase::Down);
    post_key_event(*code, flags, KeyPhase::Up);
}

// Looks for the menu item under two shortcuts: the one the system shows after adapting it to the
// keyboard layout, and the plain one from the table. The index must be within the table;
// press_builtin checks that before calling.
void browser_navigate(std::uint8_t index) {
    const auto chord = parse_fixed(BUILTIN_SHORTCUT_TEXTS[index]);
    // The adapted shortcut is asked for on the main thread and may be absent, in which case the
    // plain one stands alone.
    const auto localized = run_on_main_thread<MenuShortcut>(
        "menu shortcut", [chord] { return menu_shortcut_of_item(chord.modifiers, chord.usage); });
    const auto own = menu_shortcut_for_chord(chord.modifiers, chord.usage);
    std::vector<MenuShortcut> candidates;
    if (localized) candidates.push_back(*localized);
    // When both shortcuts are equal, adding the second would just repeat a whole menu search.
    if (own && own != localized) candidates.push_back(*own);

    switch (press_menu_item(candidates)) {
        case MenuOutcome::Pressed:
            log::debug(kTarget, "shortcut pressed as the frontmost app's menu item", {{"localized", debug_text(localized)}});
            return;
        // Nothing is pressed here, as the keys would land in an application the user did not aim
        // at.
        case MenuOutcome::FrontmostChanged:
            log::debug(kTarget, "frontmost app changed during the menu search — shortcut dropped",
                       {{"localized", debug_text(localized)}});
            return;
        case MenuOutcome::NotFound: break;
    }
    // If the layout did not change the shortcut, the ordinary press by usage is right. Otherwise
    // the keys are derived from the adapted character, since that is what the application answers
    // to.
    if (!localized || localized == own) {
        press_shortcut(chord.modifiers, chord.usage);
    } else {
        press_remapped_keys(*localized);
    }
}

// An index beyond the table is ignored. Back and forward take the menu route, and the others are
// typed as parsed.
void press_builtin(std::uint8_t index) {
    if (index >= BUILTIN_SHORTCUT_TEXTS.size()) return;
    if (index == BUILTIN_BROWSER_BACK || index == BUILTIN_BROWSER_FORWARD) {
        browser_navigate(index);
        return;
    }
    const auto chord = parse_fixed(BUILTIN_SHORTCUT_TEXTS[index]);
    press_shortcut(chord.modifiers, chord.usage);
}

// The home directory of the real user in the user database, if it has one.
std::optional<std::string> database_home() {
    // sysconf returns -1 when it has no recommended size, and 512 bytes are used then.
    const long recommended = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(recommended > 0 ? static_cast<std::size_t>(recommended) : 512);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both have to be
    // tested. A home that is empty counts as none.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the text must be copied before this function
    // returns.
    return std::string(found->pw_dir);
}

}  // namespace

// With HOME set to /Users/me, "~/Docs" becomes "/Users/me/Docs", because just the tilde is cut off
// and the slash stays. A form such as "~other/Docs" comes back unchanged.
std::string expand_tilde(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    std::optional<std::string> home;
    // An empty HOME counts as unset and leads to the user database.
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
        home = env;
    } else {
        home = database_home();
    }
    // When no usable home is known, the path goes back as it was, tilde included, and the caller
    // gets no separate error.
    if (!home || !runtime::is_valid_utf8(*home)) return std::string(path);
    return *home + std::string(path.substr(1));
}

// Gives the character that the usage types on a US layout, in lower case even with Shift, which is
// reported as a flag instead. Usages without such a character, for example 40, give an empty
// result.
std::optional<MenuShortcut> menu_shortcut_for_chord(std::uint8_t modifiers, std::uint8_t usage) {
    char key = 0;
    if (usage >= 4 && usage <= 29) {
        // Letters are in order in both tables: 4 + 93 = 97 is 'a' and 29 + 93 = 122 is 'z'.
        key = static_cast<char>(usage + 93);
    } else if (usage >= 30 && usage <= 38) {
        // 30 + 19 = 49 is '1' and 38 + 19 = 57 is '9'. Zero follows nine in the usages but
        // precedes one in ASCII, so it has its own case below.
        key = static_cast<char>(usage + 19);
    } else {
        switch (usage) {
            case 39: key = '0'; break;
            case 45: key = '-'; break;
            case 46: key = '='; break;
            case 47: key = '['; break;
            case 48: key = ']'; break;
            case 49: key = '\\'; break;
            case 51: key = ';'; break;
            case 52: key = '\''; break;
            case 53: key = '`'; break;
            case 54: key = ','; break;
            case 55: key = '.'; break;
            case 56: key = '/'; break;
            default: return std::nullopt;
        }
    }
    return MenuShortcut{std::string(1, key),
                        {chord_has_command(modifiers), (modifiers & core::binding::MODIFIER_SHIFT) != 0,
                         (modifiers & core::binding::MODIFIER_OPTION) != 0,
                         (modifiers & core::binding::MODIFIER_CTRL) != 0}};
}

// Throws and does not return, which is why parse_fixed can read the chord right after calling it.
void panic_bad_shortcut_table_entry(std::string_view text, const core::binding::ShortcutError& error) {
    throw std::logic_error(
        fmt::format("internal error: entered unreachable code: hardcoded shortcut table entry {}: {}", text, error));
}

// A HoldShortcut that arrives here is pressed and let go like a custom shortcut, as a single call
// has no release edge to wait for. Device actions are just logged.
void execute_macos_action(const Action& action) {
    std::visit(Overloaded{
                   [](const command::None&) {},
                   [](const command::MouseButton& b) {
                       // Buttons 0 to 2 use the ordinary click and 3 to 4 the extra-button path; a
                       // higher number does nothing.
                       if (b.button <= 2) {
                           post_mouse_click(b.button);
                       } else if (b.button <= 4) {
                           post_extra_mouse_button(b.button);
                       }
                   },
                   [](const command::BuiltinShortcut& s) { press_builtin(s.index); },
                   [](const command::CustomShortcut& s) { press_shortcut(s.chord->modifiers, s.chord->usage); },
                   [](const command::HoldShortcut& s) { press_shortcut(s.chord->modifiers, s.chord->usage); },
                   [](const command::Scroll& s) { post_scroll_step(s.dx, s.dy); },
                   [](const command::MediaKey& m) { post_media_key(m.code); },
                   [](const command::SystemAction& s) { run_system_action(s.code); },
                   [](const command::Script& s) { run_script(s.script); },
                   [](const command::TypeText& t) { type_text(t.text); },
                   [&action](const command::DeviceAction&) {
                       log::debug(kTarget, "device action handled by hook/HID layer",
                                  {{"action", core::binding::action_label(action)}});
                   },
               },
               map_action_to_system_command(action));
}

// Opening a target waits for the system's open program to finish, so this call can block for that
// long.
void inject_action(const Action& action) {
    if (action.kind() != core::binding::ActionKind::OpenApplication) {
        execute_macos_action(action);
        return;
    }
    const auto& path = action.target().path;
    // The tilde is expanded here because the target goes to the program without a shell that would
    // do it. The log below keeps the path as configured.
    if (auto opened = open_with_system(expand_tilde(path)); !opened) {
        log::warn(kInjectTarget, "could not open configured application, folder, or URL",
                  {{"error", fmt::format("{}", opened.error())}, {"path", path}});
    }
}

}  // namespace quilmet::inject
