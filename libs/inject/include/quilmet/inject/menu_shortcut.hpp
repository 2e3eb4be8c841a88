#pragma once
// Shortcuts as menus show them, the agent's hidden menu items whose key equivalents the system may
// remap for the keyboard layout, and the search of an application's menus (through Accessibility)
// for an enabled item that shows a given shortcut.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/inject/ax.hpp"
#include "quilmet/platform/applications.hpp"

namespace quilmet::inject {

struct Modifiers {
    bool command = false;
    bool shift = false;
    bool option = false;
    bool control = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// The key in lower case: one character for a chord's own form, the item's whole key equivalent for
// a localized form.
struct MenuShortcut {
    std::string key;
    Modifiers modifiers;
    friend bool operator==(const MenuShortcut&, const MenuShortcut&) = default;
};

// One hidden menu item of the agent and the chord it was made for.
struct MenuItemEntry {
    std::uint8_t modifiers = 0;
    std::uint8_t usage = 0;
    platform::MenuItemRef item = 0;
};

// Filled by the hidden menu's installer; main thread only, like the items themselves.
std::vector<MenuItemEntry>& menu_item_registry();

// The localized form of the first registered item for the chord. Main thread only; other threads ask
// through run_on_main_thread ("menu shortcut").
std::optional<MenuShortcut> menu_shortcut_of_item(std::uint8_t modifiers, std::uint8_t usage);

// The attribute names the menu walk reads.
struct MenuAttributeNames {
    std::string role = "AXRole";
    std::string enabled = "AXEnabled";
    std::string cmd_char = "AXMenuItemCmdChar";
    std::string cmd_modifiers = "AXMenuItemCmdModifiers";
};

// Depth first, each element before its children, at most `depth` levels below `element` (borrowed):
// the first enabled menu item showing the shortcut, owned by the caller.
AxElementRef find_menu_item_for_shortcut(platform::AxElements& ax, platform::AXUIElementRef element,
                                         const MenuShortcut& shortcut, const MenuAttributeNames& names,
                                         std::uint8_t depth);
// The per-child step: the child itself when it matches, else the search below it.
AxElementRef match_menu_item(platform::AxElements& ax, AxElementRef child, const MenuShortcut& shortcut,
                             const MenuAttributeNames& names, std::uint8_t depth);

// The outcome of the dispatcher's own Accessibility attempt at browser navigation.
void trace_browser_nav_succeeded(bool forward);
void trace_browser_nav_press_failed(bool forward);
void trace_browser_nav_button_not_found(bool forward);

// Full Unicode lower-casing (root locale).
std::string lower_case(std::string_view utf8);

}  // namespace quilmet::inject

template <>
struct fmt::formatter<quilmet::inject::Modifiers> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::inject::Modifiers& m, Ctx& ctx) const {
        auto debug = spec;
        debug.debug = true;
        return fmt::format_to(ctx.out(), "{}",
                              quilmet::core::DebugWriter(debug, "Modifiers")
                                  .field("command", m.command)
                                  .field("shift", m.shift)
                                  .field("option", m.option)
                                  .field("control", m.control)
                                  .finish());
    }
};

template <>
struct fmt::formatter<quilmet::inject::MenuShortcut> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::inject::MenuShortcut& s, Ctx& ctx) const {
        auto debug = spec;
        debug.debug = true;
        return fmt::format_to(ctx.out(), "{}",
                              quilmet::core::DebugWriter(debug, "MenuShortcut")
                                  .field("key", s.key)
                                  .field("modifiers", s.modifiers)
                                  .finish());
    }
};
