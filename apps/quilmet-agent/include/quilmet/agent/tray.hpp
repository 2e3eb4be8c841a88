#pragma once
// The menu-bar status item and its menu, the companion application's URLs, the hidden menu that
// carries the injector's two key equivalents, the targets that receive AppKit's callbacks, and the
// main-queue jobs with which a configuration reload refreshes the icon and the menu. Everything
// here runs on the main thread, except the posting of the jobs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilmet/agent/activity_macos.hpp"
#include "quilmet/agent/lifecycle/stop_request.hpp"
#include "quilmet/core/config/app_settings.hpp"
#include "quilmet/platform/appkit.hpp"
#include "quilmet/runtime/device_io.hpp"

namespace quilmet::agent::tray {

inline constexpr std::string_view kTrayTarget = "quilmet_agent::tray";
// What the status item shows when its icon cannot be made.
inline constexpr std::string_view kStatusItemTitle = "Quilmet";
inline constexpr std::string_view kQuitSymbol = "xmark.square";

// The page of the companion application a URL names.
enum class CompanionUrlPath : std::uint8_t {
    Show = 0,
    OpenSettings = 1,
    OpenAbout = 2,
    CheckForUpdates = 3,
    Quit = 4
};

std::string_view companion_url_path_text(CompanionUrlPath path);
// "quilmet://" and the path text.
std::string companion_url(CompanionUrlPath path);
// Runs "open" with the URL and waits for it; the outcome is logged, never returned.
void open_companion_url(CompanionUrlPath path);

// --- the target classes
// A class of AppKit callback receivers: its name and its methods in registration order. Each is
// registered once per process, the first time it is asked for; registering a taken name is fatal.
struct TargetClass {
    std::string name;
    std::vector<std::string> methods;
};
const TargetClass& menu_target_class();
const TargetClass& session_target_class();
// The process-wide registration itself: a second class of one name ends the process.
void register_target_class(const TargetClass& target_class);

// The target of the five status-menu items.
class QuilmetAgentMenuTarget final : public platform::ActionTarget {
  public:
    QuilmetAgentMenuTarget();  // asks for the class, so it is registered first
    void openQuilmet(platform::MenuItemRef sender);
    void openSettings(platform::MenuItemRef sender);
    void openAbout(platform::MenuItemRef sender);
    void checkForUpdates(platform::MenuItemRef sender);
    // Does not return.
    void quitQuilmet(platform::MenuItemRef sender);
    // Dispatches by selector; an unknown selector does nothing.
    void perform(std::string_view selector, platform::MenuItemRef sender) override;
};

// What the main thread sets of the host-activity state (the levels that gate device I/O).
class HostActivityLevels {
  public:
    virtual ~HostActivityLevels() = default;
    virtual void set_console_activity(bool on_console) = 0;
    virtual void clear_activity_starting() = 0;
};

// The receiver of the workspace's session notifications; holds a share of the host-activity state.
class QuilmetAgentWorkspaceSessionTarget {
  public:
    explicit QuilmetAgentWorkspaceSessionTarget(std::shared_ptr<HostActivityLevels> activity);
    void workspaceSessionDidResignActive();
    void workspaceSessionDidBecomeActive();

  private:
    std::shared_ptr<HostActivityLevels> activity_;
};

// --- the AppKit loop
// What the loop takes of the host-activity module; an empty port is skipped.
struct AppKitLoopPorts {
    // The state over the gate with the levels on_console false, power Sleep, starting true.
    std::function<std::shared_ptr<HostActivityLevels>()> create_host_activity;
    // The power-event subscription of the state, kept for the life of the process.
    std::function<std::shared_ptr<void>(const std::shared_ptr<HostActivityLevels>&)> subscribe_power_events;
    std::function<bool()> read_session_on_console;
};

// The main thread's life after arming: sets the application up, installs the status item when
// `show_in_menu_bar`, lets device I/O run, then runs the event loop. Ends the process: off the main
// thread with status 1 (unless the core ends it), after the loop through the quit hand-off.
[[noreturn]] void run_appkit_loop(bool show_in_menu_bar, core::config::AppIcon app_icon,
                                  runtime::DeviceIoGateSender& gate, lifecycle::StopRequestSender core,
                                  AppKitLoopPorts ports = {});

// The ports over the host-activity module: its state over `gate` (which must outlive the
// process's use of it), its power subscription and its console read.
AppKitLoopPorts host_activity_loop_ports(runtime::DeviceIoGateSender& gate);

// --- the main thread's cells
// The installed status item and the menu target of its items (`StatusItemSlot`).
struct StatusItemSlot {
    platform::StatusItemRef item = 0;
    std::shared_ptr<QuilmetAgentMenuTarget> target;
};
// Empty until install_status_item, and for good when the menu-bar item is off. Main thread only.
std::optional<StatusItemSlot>& tray_state();

// --- the status item and its menu
struct InstalledStatusItem {
    platform::StatusItemRef item = 0;
    std::shared_ptr<QuilmetAgentMenuTarget> target;
    platform::MenuRef menu = 0;
};
InstalledStatusItem install_status_item(core::config::AppIcon app_icon);
// The image at 18 x 18 points as a template, or the title "Quilmet" when the bytes give no image;
// nothing without a button.
void set_status_item_image(platform::StatusItemRef item, std::span<const std::uint8_t> png);
// Seven rows in the current interface language, every item enabled and aimed at the target.
platform::MenuRef build_status_menu(const std::shared_ptr<QuilmetAgentMenuTarget>& target);
platform::MenuItemRef make_menu_item(std::string_view title, std::string_view action,
                                     const std::shared_ptr<platform::ActionTarget>& target,
                                     std::string_view key_equivalent);

// --- the hidden shortcut menu
// The character a menu's key equivalent uses for a HID keyboard usage, if it has one.
std::optional<char> shortcut_key_character(std::uint8_t usage);
// The NSEventModifierFlags of a chord's modifier set.
std::uint64_t shortcut_modifier_mask(std::uint8_t modifiers);
// Appends the hidden item with Command-"[" and Command-"]" to the main menu and registers both
// items with the injector.
void install_shortcut_menu();

// --- the status icons
std::span<const std::uint8_t> status_icon_png(core::config::AppIcon app_icon);
// The stored setting's byte: 0 the quilmet icon, any other value the prism icon.
std::span<const std::uint8_t> status_icon_png_for_byte(std::uint8_t app_icon);

// --- the main-queue jobs of a configuration reload, in the form of dispatch_async_f
// Ignores its context. Main thread with a status item only.
void rebuild_status_menu(void* context);
// Owns its context, a one-byte block from new holding the app_icon byte, and always frees it.
void set_status_icon(void* context);
// Post the jobs on the main queue without waiting; false when there is no main queue (the icon
// context is freed then).
bool post_set_status_icon(core::config::AppIcon app_icon);
bool post_rebuild_status_menu();

// --- the power subscription's release
// Lets go of the power-management connection (a failing release is logged and the rest goes on),
// waits for every power callback queued or running on its queue, then drops the state and queue.
// Nothing without a state.
void release_power_subscription(activity_macos::PowerSubscription subscription);

// --- log events
void log_appkit_loop_started(bool show_in_menu_bar);
void log_appkit_loop_ended();

}  // namespace quilmet::agent::tray
