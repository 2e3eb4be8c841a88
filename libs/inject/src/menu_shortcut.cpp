/*
 * Finds the shortcut of a registered menu item and searches an accessibility tree for the enabled
 * menu item that carries a given shortcut. Both sides are brought to one form, a lower-case key
 * plus four modifier flags, so they can be compared directly. The search is a depth-limited
 * recursion in which find_menu_item_for_shortcut walks the children and match_menu_item tests one
 * child before descending into it.
 */
#include "quilmet/inject/menu_shortcut.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::inject {

namespace {

constexpr std::string_view kBrowserTarget = "quilmet_inject::inject::macos::browser";

// "AXMenuItemCmdModifiers": Command unless bit 3; shift bit 0, option bit 1, control bit 2.
Modifiers ax_modifiers(std::int64_t bits) {
    // Bits 0 mean Command alone, and 9 (8 + 1) means Shift without Command. A missing attribute
    // reads as 0 and so also counts as plain Command.
    return {(bits & 8) == 0, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
}

// A number attribute; an error, no value or another type reads as 0.
std::int64_t read_ax_number(platform::AxElements& ax, platform::AXUIElementRef element, std::string_view name) {
    auto read = ax.copy_attribute_value(element, name);
    if (!read.value) return 0;
    std::int64_t n = 0;
    if (read.error == platform::kAXErrorSuccess) {
        if (const auto* v = std::get_if<std::int64_t>(&read.value->value)) n = *v;
    }
    // Reached on an error or an unexpected type too, since any value handed back has to be
    // released.
    release_ax_value(ax, *read.value);
    return n;
}

bool read_ax_true(platform::AxElements& ax, platform::AXUIElementRef element, std::string_view name) {
    auto read = ax.copy_attribute_value(element, name);
    if (!read.value) return false;
    bool yes = false;
    if (read.error == platform::kAXErrorSuccess) {
        if (const auto* v = std::get_if<bool>(&read.value->value)) yes = *v;
    }
    release_ax_value(ax, *read.value);
    return yes;
}

}  // namespace

// The root locale keeps the result independent of the user's language; under Turkish rules 'I'
// would not become 'i'.
std::string lower_case(std::string_view utf8) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::vector<MenuItemEntry>& menu_item_registry() {
    static std::vector<MenuItemEntry> registry;
    return registry;
}

// Modifier bytes are compared as they are, so 0x01 and 0x10 differ here even though
// chord_has_command accepts both. With duplicate entries the first one wins.
std::optional<MenuShortcut> menu_shortcut_of_item(std::uint8_t modifiers, std::uint8_t usage) {
    auto apps = platform::Installed<platform::Applications>::get();
    if (!apps) return std::nullopt;
    for (const auto& entry : menu_item_registry()) {
        if (entry.modifiers != modifiers || entry.usage != usage) continue;
        const auto mask = apps->menu_item_key_equivalent_modifier_mask(entry.item);
        const auto key = apps->menu_item_key_equivalent(entry.item);
        return MenuShortcut{lower_case(key),
                            {(mask & platform::NSEventModifierFlagCommand) != 0,
                             (mask & platform::NSEventModifierFlagShift) != 0,
                             (mask & platform::NSEventModifierFlagOption) != 0,
                             (mask & platform::NSEventModifierFlagControl) != 0}};
    }
    return std::nullopt;
}

// Depth counts levels below the element: 2 covers children and grandchildren, 0 finds nothing. The
// walk goes depth first and stops at the first match.
AxElementRef find_menu_item_for_shortcut(platform::AxElements& ax, platform::AXUIElementRef element,
                                         const MenuShortcut& shortcut, const MenuAttributeNames& names,
                                         std::uint8_t depth) {
    if (depth == 0) return {};
    auto children = copy_ax_children(ax, element);
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto child = children.take(i);
        if (!child) continue;
        if (auto found = match_menu_item(ax, std::move(child), shortcut, names, depth)) return found;
    }
    return {};
}

// Takes the child by value so that a match can be handed back to the caller. Depth must be at
// least 1, because 0 would wrap to 255 in the subtraction below.
AxElementRef match_menu_item(platform::AxElements& ax, AxElementRef child, const MenuShortcut& shortcut,
                             const MenuAttributeNames& names, std::uint8_t depth) {
    if (copy_ax_string_attribute(ax, child.get(), names.role) == "AXMenuItem") {
        if (auto cmd_char = copy_ax_string_attribute(ax, child.get(), names.cmd_char)) {
            const auto modifiers = ax_modifiers(read_ax_number(ax, child.get(), names.cmd_modifiers));
            // The shortcut's key must already be lower case, as menu_shortcut_of_item makes it. A
            // disabled item is passed over and the search goes on beneath it and then among its
            // siblings.
            if (lower_case(*cmd_char) == shortcut.key && modifiers == shortcut.modifiers &&
                read_ax_true(ax, child.get(), names.enabled)) {
                return child;
            }
        }
    }
    return find_menu_item_for_shortcut(ax, child.get(), shortcut, names, static_cast<std::uint8_t>(depth - 1));
}

void trace_browser_nav_succeeded(bool forward) {
    log::debug(kBrowserTarget, "AX browser navigate succeeded", {{"forward", forward}});
}

void trace_browser_nav_press_failed(bool forward) {
    log::debug(kBrowserTarget, "AX browser navigate: AXPress failed", {{"forward", forward}});
}

void trace_browser_nav_button_not_found(bool forward) {
    log::debug(kBrowserTarget, "AX browser navigate: button not found", {{"forward", forward}});
}

}  // namespace quilmet::inject
