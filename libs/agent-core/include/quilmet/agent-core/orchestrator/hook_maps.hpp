#pragma once
// The hook maps: what the native mouse controls of the current device are bound to, for the
// application whose per-application bindings apply now, installed as one value into the
// "hook_maps" cell that the hook's event handler reads for every event.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/binding/binding.hpp"
#include "quilmet/core/config.hpp"
#include "quilmet/inject/foreground.hpp"
#include "quilmet/runtime/rw_cell.hpp"

namespace quilmet::agent_core::orchestrator {

// The display text of a poisoned lock in the warnings that keep a stale value.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

using BindingMap = core::binding::ControlTable<core::binding::Binding>;
using GestureButtonMap = core::binding::ControlTable<core::binding::GestureTable>;

// A copy of the binding of `button`; none when it has none.
inline std::optional<core::binding::Binding> lookup_binding(const BindingMap& bindings,
                                                            const core::binding::Button& button) {
    if (const auto found = bindings.find(button); found != bindings.end()) return found->second;
    return std::nullopt;
}

struct HookMaps {
    std::optional<std::string> device_key;  // none: no current device, a light, or a disabled entry
    // The pointer target the per-application bindings were chosen for; none when the focused
    // application was used.
    std::optional<inject::PointerTarget> pointer_context;
    BindingMap bindings;
    GestureButtonMap gesture_buttons;  // MiddleClick, Back, Forward with their tables
    std::map<std::string, bool> device_flags;  // owned by other code; carried across rebuilds
    friend bool operator==(const HookMaps&, const HookMaps&) = default;
};

using HookMapsCell = runtime::RwCell<HookMaps>;

// What the application choice reads of the orchestrator's state.
struct AppContext {
    core::config::MouseProfileTarget target = core::config::MouseProfileTarget::Pointer;
    std::optional<std::string> focused_app;  // the focused application's identifier
    std::optional<inject::PointerContext> pointer;  // none: nothing reported yet
};

struct AppChoice {
    std::optional<std::string> app;  // whose per-application bindings apply
    std::optional<inject::PointerTarget> pointer_context;
    friend bool operator==(const AppChoice&, const AppChoice&) = default;
};

// Focused, or no pointer context yet: the focused application, nothing recorded. Otherwise the
// pointer's kind is recorded; an application window gives its application, a system surface
// none, any other kind the focused application.
AppChoice choose_binding_app(const AppContext& context);

// The plain action a control does natively; None for a Control (cid).
core::binding::Action native_click_action(core::binding::Button button);

// The 13 defaults overlaid with the entry's effective bindings for `app`; a gesture table
// without Click gets the control's native click action.
BindingMap bindings_with_defaults(const core::config::DeviceEntries& devices, const std::optional<std::string>& key,
                                  const std::optional<std::string>& app);
// The gesture tables the entry binds to MiddleClick, Back or Forward (none without a key).
GestureButtonMap native_gesture_tables(const core::config::DeviceEntries& devices,
                                       const std::optional<std::string>& key, const std::optional<std::string>& app);
// Back and Forward of native_gesture_tables while mouse events are captured: they are diverted
// over HID++ instead and must not reach the hook.
GestureButtonMap hook_excluded_gesture_tables(const core::config::Config& config,
                                              const std::optional<std::string>& key,
                                              const std::optional<std::string>& app);

// `current_key`: the current device's configuration key; none without a current device or when
// it is a raw HID light. A disabled entry gives the empty maps.
HookMaps build_hook_maps(const core::config::Config& config, const AppContext& context,
                         const std::optional<std::string>& current_key);

// Installs `maps`, carrying the old value's device flags over. A poisoned cell keeps its stale
// value with WARN "lock poisoned — keeping stale value".
void rebuild_hook_maps(HookMapsCell& cell, HookMaps maps);

}  // namespace quilmet::agent_core::orchestrator
