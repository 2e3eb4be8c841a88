#pragma once
// Pressing the chord the system currently assigns to one of its hot keys (the screenshot shortcuts).
// A hot key the user switched off is switched on for the press only. Failures are logged.

#include <cstdint>

#include "quilmet/platform/private_calls.hpp"

namespace quilmet::inject {

inline constexpr std::uint32_t HOTKEY_SCREENSHOT = 28;
inline constexpr std::uint32_t HOTKEY_CAPTURE_REGION = 31;

// Exists while a switched-off hot key is enabled for one press; its end (unwinding too) disables it.
class HotKeyRestoreGuard {
public:
    HotKeyRestoreGuard(platform::CGSSetSymbolicHotKeyEnabledFn set_enabled, std::uint32_t hotkey)
        : set_enabled_(set_enabled), hotkey_(hotkey) {}
    ~HotKeyRestoreGuard();
    HotKeyRestoreGuard(const HotKeyRestoreGuard&) = delete;
    HotKeyRestoreGuard& operator=(const HotKeyRestoreGuard&) = delete;

    platform::CGSSetSymbolicHotKeyEnabledFn set_enabled() const { return set_enabled_; }
    std::uint32_t hotkey() const { return hotkey_; }

private:
    platform::CGSSetSymbolicHotKeyEnabledFn set_enabled_;
    std::uint32_t hotkey_;
};

void press_symbolic_hotkey(std::uint32_t hotkey);
void restore_symbolic_hotkey(const HotKeyRestoreGuard& guard);

}  // namespace quilmet::inject
