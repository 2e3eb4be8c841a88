/*
 * Tells which application is in front and which window lies under the pointer or has the focus.
 * Application queries go through the installed workspace interface, and both the direct query and
 * the activation notification keep FRONTMOST_SAFARI_PID in step with what they find. The pointer
 * lookup gets a window number from the main thread, reads that window's description and sorts it
 * by layer into desktop, ordinary window or other. focused_window_of_frontmost_app can then test
 * such a window against the current focus.
 */
#include "quilmet/inject/foreground.hpp"

#include <limits>
#include <mutex>

#include "quilmet/inject/ax.hpp"
#include "quilmet/inject/main_thread.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/private_calls.hpp"
#include "quilmet/platform/window_server.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/take_once.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::inject {

namespace {

constexpr std::string_view kTarget = "quilmet_hook::macos::foreground";

// Stores the pid when the application is Safari and the pid is positive, and 0 in every other
// case, so readers can take 0 as "Safari is not in front".
void apply_safari_rule(const std::optional<ForegroundApp>& app, std::int32_t pid) {
    const std::int32_t value = app && app->id == SAFARI_BUNDLE_ID && pid > 0 ? pid : 0;
    FRONTMOST_SAFARI_PID.store(value, std::memory_order_release);
}

// A CFNumber of the window description as a signed integer of type T, when it converts exactly.
template <class T>
std::optional<T> read_number(const platform::WindowInfo& info, std::string_view key) {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    // For a 64-bit T the largest value has no exact double and rounds up to 2^63. Adding 1.0
    // changes nothing there, and the strict comparison below still keeps 2^63 out.
    constexpr auto lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr auto hi = static_cast<double>(std::numeric_limits<T>::max());
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) {
        if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(*i);
    }
    if (const auto* d = std::get_if<double>(&it->second)) {
        // The range test comes first because casting an out-of-range double to an integer is
        // undefined; written in the negative, it also rejects NaN. The round trip then rejects
        // fractions: 3.5 becomes 3, which differs from 3.5.
        if (!(*d >= lo && *d < hi + 1.0) || static_cast<double>(static_cast<std::int64_t>(*d)) != *d) return std::nullopt;
        return static_cast<T>(*d);
    }
    return std::nullopt;
}

// The window number under the pointer, asked of the main thread; none in time reads as none.
std::optional<std::int64_t> window_number_under_pointer() {
    auto [answer_tx, answer_rx] = runtime::oneshot<std::int64_t>();
    detail::submit_to_main_queue([item = runtime::TakeOnce(std::move(answer_tx))] {
        auto answer = item.take();
        if (!answer || !detail::on_main_thread()) return;
        auto server = platform::Installed<platform::WindowServer>::get();
        if (!server) return;
        const auto location = server->mouse_location();
        (void)std::move(*answer).send(server->window_number_at_point(location, 0));
    });
    const auto& clock = runtime::real_clock();
    // The wait has a deadline so that a busy main thread cannot hold up the caller for good.
    auto got = answer_rx.recv_until(clock, clock.now() + WINDOW_UNDER_POINTER_DEADLINE);
    if (!got) return std::nullopt;
    return *got;
}

bool frontmost_is(std::int32_t pid) { return frontmost_pid() == pid; }

// The optional tells two cases apart: empty means the symbol has not been looked up yet, while a
// stored null pointer means it was looked up and not found.
struct GetWindowCell {
    std::mutex mutex;
    std::optional<platform::AXUIElementGetWindowFn> fn;
};

GetWindowCell& get_window_cell() {
    static GetWindowCell cell;
    return cell;
}

}  // namespace

// The identifier is the bundle identifier, or the executable path for a program without one; with
// neither there is no result. A missing localized name is replaced by the identifier. The
// reference stays with the caller, who has to release it.
std::optional<ForegroundApp> foreground_app_from_running_application(platform::RunningAppRef app) {
    auto workspace = platform::Installed<platform::Applications>::get();
    if (!workspace || app == 0) return std::nullopt;
    auto key = workspace->bundle_identifier(app);
    if (!key) key = workspace->executable_path(app);
    if (!key) return std::nullopt;
    auto name = workspace->localized_name(app);
    return ForegroundApp{*key, name ? std::move(*name) : *key};
}

std::optional<ForegroundApp> current_foreground_app() {
    auto workspace = platform::Installed<platform::Applications>::get();
    const auto app = workspace ? workspace->frontmost_application() : 0;
    if (app == 0) {
        FRONTMOST_SAFARI_PID.store(0, std::memory_order_release);
        return std::nullopt;
    }
    auto value = foreground_app_from_running_application(app);
    // The pid has to be read while the application reference is still held, so this comes before
    // the release.
    apply_safari_rule(value, workspace->process_identifier(app));
    workspace->release(app);
    return value;
}

// Every exception is caught and logged here, so that none unwinds into the system code that
// delivers the notification. The Safari pid is updated before the callback runs, so the callback
// sees the new value; it gets an empty value when no application is known.
void on_app_activation_notification(platform::NotificationRef notification, const ForegroundAppCallback& callback) {
    try {
        auto workspace = platform::Installed<platform::Applications>::get();
        const auto app = workspace ? workspace->notification_application(notification) : 0;
        std::optional<ForegroundApp> value;
        if (app == 0) {
            FRONTMOST_SAFARI_PID.store(0, std::memory_order_release);
        } else {
            value = foreground_app_from_running_application(app);
            apply_safari_rule(value, workspace->process_identifier(app));
        }
        if (callback) callback(value);
    } catch (...) {
        log::error(kTarget, "foreground-application activation callback panicked",
                   {{"panic", runtime::describe_exception(std::current_exception())}});
    }
}

// Each failed step gives the default context, so callers need no separate error case. Only a
// normal-level window comes back with its owner, and both desktop results leave the application
// empty.
PointerContext window_owner_under_cursor() {
    const PointerContext other{};
    const auto number = window_number_under_pointer();
    // The window list call takes an unsigned 32-bit number, so anything outside 1 to 4294967295 is
    // refused before the cast could wrap it.
    if (!number || *number < 1 || *number > std::numeric_limits<std::uint32_t>::max()) return other;
    auto server = platform::Installed<platform::WindowServer>::get();
    if (!server) return other;
    auto list = server->copy_window_info(platform::kCGWindowListOptionIncludingWindow,
                                         static_cast<std::uint32_t>(*number));
    if (!list || list->empty() || !list->front()) return other;
    const auto& info = *list->front();

    std::optional<std::int32_t> owner = read_number<std::int32_t>(info, platform::kCGWindowOwnerPID);
    // An owner that is not positive is treated as unknown, which also skips the application
    // lookup.
    if (owner && *owner <= 0) owner.reset();
    std::optional<ForegroundApp> app;
    if (owner) {
        if (auto workspace = platform::Installed<platform::Applications>::get()) {
            if (auto running = workspace->running_application_with_pid(*owner); running != 0) {
                app = foreground_app_from_running_application(running);
                workspace->release(running);
            }
        }
    }
    const auto layer = read_number<std::int32_t>(info, platform::kCGWindowLayer);
    // Without a layer the window cannot be classified, even if its owner is known.
    if (!layer) return other;
    const auto window_number = read_number<std::int64_t>(info, platform::kCGWindowNumber);

    if (*layer == server->window_level_for_key(platform::kCGDesktopWindowLevelKey) ||
        *layer == server->window_level_for_key(platform::kCGDesktopIconWindowLevelKey)) {
        return {std::nullopt, pointer::Desktop{}};
    }
    if (*layer == server->window_level_for_key(platform::kCGNormalWindowLevelKey)) {
        // All parts are needed to name a window later: its number, the owner's pid and the
        // application. If one is missing, the result is the default context.
        if (window_number && *window_number > 0 && owner && app) {
            return {std::move(app), pointer::Window{*owner, *window_number}};
        }
        return other;
    }
    // Windows of these two system processes outside the levels handled above count as desktop.
    if (app && (app->id == "com.apple.WindowManager" || app->id == "com.apple.dock")) {
        return {std::nullopt, pointer::Desktop{}};
    }
    return other;
}

// The lookup runs once under the lock, and its result is kept even when it is null, so an absent
// symbol is not searched for on each call. Callers must test the pointer before use.
platform::AXUIElementGetWindowFn ax_get_window() {
    auto& cell = get_window_cell();
    std::lock_guard lock(cell.mutex);
    if (!cell.fn) {
        auto calls = platform::Installed<platform::PrivateCalls>::get();
        cell.fn = reinterpret_cast<platform::AXUIElementGetWindowFn>(
            calls ? calls->dl_sym(platform::kRtldDefault, "_AXUIElementGetWindow") : nullptr);
    }
    return *cell.fn;
}

// Empties the cell so that the next call looks the symbol up again, for instance after a test has
// installed other private calls.
void reset_ax_get_window_for_tests() {
    auto& cell = get_window_cell();
    std::lock_guard lock(cell.mutex);
    cell.fn.reset();
}

// Returns true just when the target is a window, its process is in front and that process's
// focused window has the same number. Anything that cannot be read counts as false.
bool focused_window_of_frontmost_app(const PointerTarget& target) {
    const auto* window = std::get_if<pointer::Window>(&target);
    if (window == nullptr) return false;
    const auto get_window = ax_get_window();
    if (get_window == nullptr) return false;
    if (!frontmost_is(window->pid)) return false;
    auto ax = platform::Installed<platform::AxElements>::get();
    if (!ax) return false;
    AxElementRef app(ax.get(), ax->create_application(window->pid));
    // The timeout is set before the first attribute read, so an application that does not respond
    // cannot stall this thread for the longer default time.
    if (!app || ax->set_messaging_timeout(app.get(), AX_MESSAGING_TIMEOUT_SECONDS) != platform::kAXErrorSuccess) {
        return false;
    }
    auto focused = copy_ax_element_attribute(*ax, app.get(), "AXFocusedWindow");
    if (!focused) return false;
    if (ax->set_messaging_timeout(focused.get(), AX_MESSAGING_TIMEOUT_SECONDS) != platform::kAXErrorSuccess) {
        return false;
    }
    std::uint32_t window_id = 0;
    if (get_window(focused.get(), &window_id) != platform::kAXErrorSuccess || window_id == 0) return false;
    // Asked a second time because the front application may have changed during the accessibility
    // calls, which would make the focused window just read out of date.
    if (!frontmost_is(window->pid)) return false;
    return window->window_number == static_cast<std::int64_t>(window_id);
}

bool frontmost_app_is_safari_pid(std::int32_t pid) {
    auto workspace = platform::Installed<platform::Applications>::get();
    const auto app = workspace ? workspace->frontmost_application() : 0;
    if (app == 0) return false;
    // The pid alone is not enough, since the system can reuse it for another program after Safari
    // quits.
    const bool safari = workspace->process_identifier(app) == pid && workspace->bundle_identifier(app) == SAFARI_BUNDLE_ID;
    workspace->release(app);
    return safari;
}

std::optional<std::int32_t> frontmost_pid() {
    auto workspace = platform::Installed<platform::Applications>::get();
    const auto app = workspace ? workspace->frontmost_application() : 0;
    if (app == 0) return std::nullopt;
    const auto pid = workspace->process_identifier(app);
    workspace->release(app);
    return pid;
}

}  // namespace quilmet::inject
