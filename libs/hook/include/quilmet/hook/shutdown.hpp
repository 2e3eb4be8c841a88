#pragma once
// Stopping the hook, the grant probe, and the hook's errors.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quilmet/hook/lifecycle.hpp"
#include "quilmet/platform/events.hpp"
#include "quilmet/runtime/joinable_thread.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::hook {

// Whether the agent may install an event tap now: trusted for Accessibility and a trial tap can be
// made (it is invalidated at once, never enabled). No log.
bool can_create_event_tap();

// One retained run-loop reference, released (through the installed events area) when dropped.
class RetainedRunLoop {
public:
    RetainedRunLoop() = default;
    // Takes over a reference the caller retained.
    explicit RetainedRunLoop(platform::RunLoopRef ref) : ref_(ref) {}
    RetainedRunLoop(RetainedRunLoop&& o) noexcept : ref_(std::exchange(o.ref_, 0)) {}
    RetainedRunLoop& operator=(RetainedRunLoop&& o) noexcept {
        if (this != &o) {
            reset();
            ref_ = std::exchange(o.ref_, 0);
        }
        return *this;
    }
    ~RetainedRunLoop() { reset(); }

    platform::RunLoopRef get() const { return ref_; }
    void reset();

private:
    platform::RunLoopRef ref_ = 0;
};

// The running hook, as its start hands it over. Dropping it releases the run loop and detaches
// both threads: it does not stop them (shutdown_input_hook does).
struct HookHandle {
    runtime::JoinableThread tap_thread;          // "quilmet-hook"
    runtime::JoinableThread lifecycle_watchdog;  // "quilmet-hook-lifecycle-watchdog"
    std::shared_ptr<runtime::Parker> lifecycle_watchdog_parker;  // wakes it
    std::shared_ptr<HookLifecycle> lifecycle;
    RetainedRunLoop run_loop;  // the tap thread's, retained for the handle
};

// Stops the hook in the slot and waits for both of its threads; an empty slot does nothing.
void shutdown_input_hook(std::optional<HookHandle>& slot);

// The opaque form in which a thread's panic payload is shown.
inline constexpr std::string_view PANIC_PAYLOAD_TEXT = "Any { .. }";

// Start-up events of a tap thread or lifecycle watchdog that ended by a panic before the hook ran.
void trace_hook_thread_startup_panic(const std::exception_ptr& panic);
void trace_hook_watchdog_startup_panic(const std::exception_ptr& panic);

struct HookError {
    enum class Kind : std::uint8_t {
        Unsupported,
        AccessibilityNotGranted,
        MacSetup,
        NoLinuxMouseDevice,
        LinuxInput,
        WindowsSetup,
    };
    Kind kind = Kind::Unsupported;
    std::string text;        // MacSetup, WindowsSetup
    std::error_code io_error;  // LinuxInput

    static HookError unsupported() { return {Kind::Unsupported, {}, {}}; }
    static HookError accessibility_not_granted() { return {Kind::AccessibilityNotGranted, {}, {}}; }
    static HookError mac_setup(std::string text) { return {Kind::MacSetup, std::move(text), {}}; }
    static HookError no_linux_mouse_device() { return {Kind::NoLinuxMouseDevice, {}, {}}; }
    static HookError linux_input(std::error_code error) { return {Kind::LinuxInput, {}, error}; }
    static HookError windows_setup(std::string text) { return {Kind::WindowsSetup, std::move(text), {}}; }
    friend bool operator==(const HookError&, const HookError&) = default;
};

inline constexpr std::string_view TAP_THREAD_EXITED_EARLY =
    "background thread exited before the run loop started; CGEventTapCreate likely returned null";

void fmt_hook_error(const HookError& error, std::string& sink);

}  // namespace quilmet::hook

template <>
struct fmt::formatter<quilmet::hook::HookError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::hook::HookError& e, Ctx& ctx) const {
        std::string text;
        quilmet::hook::fmt_hook_error(e, text);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
