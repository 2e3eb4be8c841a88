/*
 * Triggers a system symbolic hot key by pressing the chord the system has assigned to it. The
 * chord's key code and modifiers come from private functions resolved at run time. A hot key that
 * is off is switched on for the press, and a HotKeyRestoreGuard then switches it off again when it
 * leaves scope, after the chord has been posted.
 */
#include "quilmet/inject/symbolic_hotkey.hpp"

#include <optional>
#include <string>

#include "quilmet/inject/private_symbols.hpp"
#include "quilmet/platform/events.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::inject {
namespace {

constexpr std::string_view kTarget = "quilmet_inject::inject::macos::symbolic_hotkey";

// The device-independent modifier bits and the non-coalesced bit.
constexpr std::uint64_t kHotKeyFlagMask = 0x00FF0100;

template <class Fn>
Fn load_hotkey_function(const char* name) {
    return load_private_function<Fn>(APPLICATION_SERVICES_FRAMEWORK, application_services_cell(), name);
}

// Down and up at the session tap, without the injected-event marker: the system must take the
// chord as the user's own for the hot key to fire.
void post_chord(platform::Events& events, std::uint16_t vk, std::uint64_t flags) {
    const auto source = events.create_event_source(platform::kCGEventSourceStateHIDSystemState);
    if (source == 0) {
        log::warn(kTarget, "CGEventSource::new failed for symbolic hotkey");
        return;
    }
    const auto down = events.create_keyboard_event(source, vk, true);
    if (down == 0) {
        log::warn(kTarget, "CGEvent::new_keyboard_event(down) failed", {{"vk", std::to_string(vk)}});
        events.release(source);
        return;
    }
    // Set outright on both events, so that modifiers the user happens to hold do not join the
    // chord.
    events.event_set_flags(down, flags);
    events.post(platform::kCGSessionEventTap, down);
    const auto up = events.create_keyboard_event(source, vk, false);
    events.release(source);
    if (up == 0) {
        log::warn(kTarget, "CGEvent::new_keyboard_event(up) failed", {{"vk", std::to_string(vk)}});
    } else {
        events.event_set_flags(up, flags);
        events.post(platform::kCGSessionEventTap, up);
        events.release(up);
    }
    events.release(down);
}

}  // namespace

HotKeyRestoreGuard::~HotKeyRestoreGuard() { restore_symbolic_hotkey(*this); }

// Called from the guard's destructor, which has no way to return an error, so a failure is only
// logged.
void restore_symbolic_hotkey(const HotKeyRestoreGuard& guard) {
    const auto err = guard.set_enabled()(guard.hotkey(), false);
    if (err != 0) {
        log::warn(kTarget, "CGSSetSymbolicHotKeyEnabled(false) failed",
                  {{"hotkey", std::to_string(guard.hotkey())}, {"err", std::to_string(err)}});
    }
}

void press_symbolic_hotkey(std::uint32_t hotkey) {
    const auto get_value = load_hotkey_function<platform::CGSGetSymbolicHotKeyValueFn>("CGSGetSymbolicHotKeyValue");
    // Each load runs only if the one before it succeeded, so a null set_enabled stands for any of
    // the three missing and one check covers them. Nothing has been changed by then, so returning
    // needs no undo.
    const auto is_enabled =
        get_value ? load_hotkey_function<platform::CGSIsSymbolicHotKeyEnabledFn>("CGSIsSymbolicHotKeyEnabled") : nullptr;
    const auto set_enabled =
        is_enabled ? load_hotkey_function<platform::CGSSetSymbolicHotKeyEnabledFn>("CGSSetSymbolicHotKeyEnabled")
                   : nullptr;
    if (set_enabled == nullptr) {
        log::warn(kTarget, "CGS symbolic hotkey API unavailable", {{"hotkey", std::to_string(hotkey)}});
        return;
    }

    std::uint16_t key_equivalent = 0;
    std::uint16_t vk = 0;
    std::uint32_t modifiers = 0;
    if (const auto err = get_value(hotkey, &key_equivalent, &vk, &modifiers); err != 0) {
        log::warn(kTarget, "CGSGetSymbolicHotKeyValue failed",
                  {{"hotkey", std::to_string(hotkey)}, {"err", std::to_string(err)}});
        return;
    }

    // Stays empty for a hot key that was already on, which must remain on. Being declared outside
    // the block below, the guard lives until the function returns, so the key is switched off
    // after the post, and also when no Events is installed and nothing is posted.
    std::optional<HotKeyRestoreGuard> guard;
    if (!is_enabled(hotkey)) {
        const auto err = set_enabled(hotkey, true);
        if (err != 0) {
            log::warn(kTarget, "CGSSetSymbolicHotKeyEnabled(true) failed",
                      {{"hotkey", std::to_string(hotkey)}, {"err", std::to_string(err)}});
        }
        // The guard even when enabling failed: the press is still tried, and the key must end off.
        guard.emplace(set_enabled, hotkey);
    }

    if (auto events = platform::Installed<platform::Events>::get()) {
        // Bits outside the mask are dropped: modifiers of 0x00100108 become 0x00100100.
        post_chord(*events, vk, modifiers & kHotKeyFlagMask);
    }
}

}  // namespace quilmet::inject
