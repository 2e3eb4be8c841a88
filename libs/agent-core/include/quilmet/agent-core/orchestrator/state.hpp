#pragma once
// The orchestrator's state: the configuration, the device list of the last applied snapshot, the
// input-side cells and watches it rebuilds, and the handles its device writes start from. One
// value behind one asynchronous mutex; every operation on it runs with the mutex held and never
// waits for a device.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/agent-core/orchestrator/bindings.hpp"
#include "quilmet/agent-core/orchestrator/capture_plan.hpp"
#include "quilmet/agent-core/orchestrator/devices.hpp"
#include "quilmet/agent-core/orchestrator/hook_maps.hpp"
#include "quilmet/agent-core/orchestrator/scroll_preferences.hpp"
#include "quilmet/agent-core/orchestrator/write_starters.hpp"
#include "quilmet/core/config.hpp"
#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/runtime/fifo_lock.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::orchestrator {

// What the inventory watcher has told so far.
struct InventoryState {
    struct Pending {
        friend bool operator==(const Pending&, const Pending&) = default;
    };
    struct Ready {
        std::vector<core::hid::ReceiverInfo> receivers;
        std::vector<core::hid::StandaloneDevice> standalone;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Unavailable {
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    std::variant<Pending, Ready, Unavailable> value;
    bool is_pending() const { return std::holds_alternative<Pending>(value); }
    friend bool operator==(const InventoryState&, const InventoryState&) = default;
};

// A light's power chosen at run time by a client, over what the configuration says.
enum class LightPower : std::uint8_t { Off, On };
enum class CameraActivity : std::uint8_t { Unknown, Inactive, Active };

using CaptureGeneration = std::atomic<std::uint64_t>;
using CapturePlanSender = runtime::WatchSender<CapturePlan>;
using KeyboardCapturePlanSender = runtime::WatchSender<std::optional<KeyboardCapturePlan>>;

struct OrchestratorState {
    explicit OrchestratorState(core::config::Config initial = {},
                               std::shared_ptr<DeviceWriteStarters> starters = background_write_starters());

    core::config::Config config;
    std::vector<DeviceEntry> devices;
    std::size_t current_device = 0;
    InventoryState inventory;
    bool snapshot_flag = false;
    bool replay_pending = false;
    std::unordered_map<std::string, std::uint8_t> reapply_countdown;
    std::shared_ptr<CaptureGeneration> capture_generation = std::make_shared<CaptureGeneration>(0);
    hardware::HardwareContext hardware;
    std::shared_ptr<DeviceWriteStarters> writes;

    // Written by the watchers and the armed session; read when the tables are built.
    std::optional<std::string> focused_app;
    std::optional<inject::PointerContext> pointer_context;
    bool hook_active = false;
    std::map<std::string, LightPower> light_power_overrides;
    CameraActivity camera_activity = CameraActivity::Unknown;

    // Read by the input side.
    std::shared_ptr<HookMapsCell> hook_maps = std::make_shared<HookMapsCell>();
    std::shared_ptr<DpiCycleCell> dpi_cycle = std::make_shared<DpiCycleCell>();
    std::shared_ptr<KeyboardBindingsCell> keyboard_bindings = std::make_shared<KeyboardBindingsCell>();
    std::shared_ptr<ScrollPreferences> scroll_preferences = std::make_shared<ScrollPreferences>();
    std::shared_ptr<RuntimeStatusSender> status = std::make_shared<RuntimeStatusSender>(RuntimeStatus{});
    CapturePlanSender capture_plan{CapturePlan{}};
    KeyboardCapturePlanSender keyboard_capture_plan{std::nullopt};
    HostSwitchTargetsSender host_switch_targets{HostSwitchTargets{}};
};

// The state and the mutex that every operation on it holds.
struct SharedOrchestratorState {
    runtime::FifoLock mutex;
    OrchestratorState state;
};

// What the application choice reads: the configured profile target and the focus.
AppContext app_context(const OrchestratorState& state);

// A light's settings with `enabled` decided: with auto_camera the run-time power override, else
// the camera activity once known, else the configured value.
core::config::LightSettings light_settings_now(const OrchestratorState& state, const std::string& key,
                                               core::config::LightSettings settings);

// Builds the hook maps for the current device and installs them.
void rebuild_hook_maps_for_current_device(OrchestratorState& state);

// Publishes an unchanged keyboard capture plan to nobody; true when it replaced the value.
bool publish_keyboard_capture_plan(KeyboardCapturePlanSender& sender, std::optional<KeyboardCapturePlan> plan);

// Every input table beside the hook maps, in order: the capture plan, the DPI cycle, the key
// triggers, the host-switch targets and the keyboard capture plan.
void rebuild_bindings_and_dpi_cycle(OrchestratorState& state);

// How many more snapshots re-apply a device that is new to the list.
inline constexpr std::uint8_t kReapplySnapshots = 4;

// Indices into `after` of the online, routed devices that came (back): every one on a replay or
// after an empty list, else those whose route key was unknown or offline before.
std::vector<std::size_t> collect_reconnected_devices(const std::vector<DeviceEntry>& before,
                                                     const std::vector<DeviceEntry>& after, bool replay);

// Starts the writes of what a device forgets: wheel mode, DPI and SmartShift, keyboard lighting,
// Fn lock and light. Nothing for a disabled entry.
void reapply_device_settings(OrchestratorState& state, const DeviceEntry& entry);

// One inventory snapshot: published, listed, re-applied where devices came back or are still
// counting down, the capture generation raised, and the tables rebuilt.
void apply_device_inventory(OrchestratorState& state, const std::vector<core::hid::ReceiverInfo>& receivers,
                            const std::vector<core::hid::StandaloneDevice>& standalone, bool snapshot_flag);

// The watcher could not enumerate devices: published as unavailable while nothing was applied yet.
void apply_inventory_unavailable(OrchestratorState& state);

// A reloaded configuration: stored, its scroll and launch-at-login settings published, the tables
// rebuilt, and wheel mode, a changed Fn lock and the light pushed to every online device.
void apply_reloaded_config(OrchestratorState& state, core::config::Config config);

// Sets the published launch-at-login flag; an equal value leaves the generation and wakes nobody.
void publish_launch_at_login_flag(RuntimeStatusSender& status, bool launch_at_login);

}  // namespace quilmet::agent_core::orchestrator
