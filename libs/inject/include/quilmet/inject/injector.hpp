#pragma once
// Carries out one bound action at the operating-system level: clicks, key chords, text, scroll
// steps, media keys, Dock notifications, system hot keys, Space switches, sleep, application launch,
// scripts and workflows. Nothing is returned: every failure is logged and the action ends. Events
// are posted on the calling thread; scripts, workflows and the wait for the sleep command run on
// detached threads of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/binding/action.hpp"
#include "quilmet/inject/menu_shortcut.hpp"

namespace quilmet::inject {

// OpenApplication opens its target; every other action goes to execute_macos_action.
void inject_action(const core::binding::Action& action);
void execute_macos_action(const core::binding::Action& action);

// The chord's own menu form, or none for a key that has none.
std::optional<MenuShortcut> menu_shortcut_for_chord(std::uint8_t modifiers, std::uint8_t usage);

// The internal-error stop for a fixed shortcut text that does not parse: throws, like any fault that
// ends the running action; the thread's guard logs it.
[[noreturn]] void panic_bad_shortcut_table_entry(std::string_view text, const core::binding::ShortcutError& error);

// A leading "~" or "~/" replaced by the home directory: HOME when set and not empty, else the user
// database's entry for the real user. Anything else, or no usable home, is left as it is.
std::string expand_tilde(std::string_view path);

}  // namespace quilmet::inject
