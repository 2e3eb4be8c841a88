#pragma once
// Which application is frontmost, whether it is Safari, and what lies under the mouse pointer.
// Every failure reads as no application, `Other` or false; nothing here returns an error.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/platform/accessibility_elements.hpp"
#include "quilmet/platform/applications.hpp"

namespace quilmet::inject {

// An application as the agent names it: its bundle identifier (else its executable's path) and its
// localized name (else a copy of `id`).
struct ForegroundApp {
    std::string id;
    std::string display_name;
    friend bool operator==(const ForegroundApp&, const ForegroundApp&) = default;
};

namespace pointer {
// A normal-level window of an application.
struct Window {
    std::int32_t pid = 0;
    std::int64_t window_number = 0;
    friend bool operator==(const Window&, const Window&) = default;
};
// The desktop, a desktop icon, or a window of the Dock or the window manager at another level.
struct Desktop {
    friend bool operator==(const Desktop&, const Desktop&) = default;
};
// Anything else, or no answer.
struct Other {
    friend bool operator==(const Other&, const Other&) = default;
};
// A context that defers to the focused application: the profile follows the focus, as when the
// profile target is the focused application, and no window is compared. Never what lies under
// the pointer, so never a captured window owner.
struct FocusedApp {
    friend bool operator==(const FocusedApp&, const FocusedApp&) = default;
};
}  // namespace pointer

// Variant index 0 Window, 1 Desktop, 2 Other, 3 FocusedApp (the pointer context's kind).
using PointerTarget = std::variant<pointer::Window, pointer::Desktop, pointer::Other, pointer::FocusedApp>;

// What lies under the pointer; `app` is present only with a `Window` target.
struct PointerContext {
    std::optional<ForegroundApp> app;
    PointerTarget target = pointer::Other{};
    friend bool operator==(const PointerContext&, const PointerContext&) = default;
};

// The frontmost application's pid while it is Safari, else 0. Stored with release, read with acquire.
inline std::atomic<std::int32_t> FRONTMOST_SAFARI_PID{0};

inline constexpr std::string_view SAFARI_BUNDLE_ID = "com.apple.Safari";

// The frontmost application; refreshes FRONTMOST_SAFARI_PID.
std::optional<ForegroundApp> current_foreground_app();
std::optional<ForegroundApp> foreground_app_from_running_application(platform::RunningAppRef app);

// The body of the workspace's activation block: refreshes FRONTMOST_SAFARI_PID from the notified
// application, then calls `callback` with it. Never throws.
using ForegroundAppCallback = std::function<void(const std::optional<ForegroundApp>&)>;
void on_app_activation_notification(platform::NotificationRef notification, const ForegroundAppCallback& callback);

// Asks the main thread for the window under the pointer (100 ms at most) and classifies it. Meant
// for other threads: on the main thread it always waits out its deadline.
PointerContext window_owner_under_cursor();

// Whether `target` is still the focused window of the frontmost application.
bool focused_window_of_frontmost_app(const PointerTarget& target);

bool frontmost_app_is_safari_pid(std::int32_t pid);

// The frontmost application's process id.
std::optional<std::int32_t> frontmost_pid();

// The private window-id lookup, resolved on first use and never again (reset: tests only).
platform::AXUIElementGetWindowFn ax_get_window();
void reset_ax_get_window_for_tests();

inline constexpr std::chrono::milliseconds WINDOW_UNDER_POINTER_DEADLINE{100};
inline constexpr float AX_MESSAGING_TIMEOUT_SECONDS = 0.1f;

}  // namespace quilmet::inject

template <>
struct fmt::formatter<quilmet::inject::ForegroundApp> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::inject::ForegroundApp& app, Ctx& ctx) const {
        auto debug = spec;
        debug.debug = true;
        return fmt::format_to(ctx.out(), "{}",
                              quilmet::core::DebugWriter(debug, "ForegroundApp")
                                  .field("id", app.id)
                                  .field("display_name", app.display_name)
                                  .finish());
    }
};
