/*
 * Builds the button maps for the current device and for the app whose bindings should apply, then
 * swaps them into a shared cell. The app comes from the focus or the pointer; default bindings are
 * laid down first, configured ones replace them, and gesture tables are split off into a map of
 * their own. Without a device key the defaults stand, while a disabled device yields empty maps.
 * Building needs no lock, so the cell's write guard is held just for the swap.
 */
#include "quilmet/agent-core/orchestrator/hook_maps.hpp"

#include <array>
#include <utility>
#include <variant>

#include "quilmet/agent-core/orchestrator/devices.hpp"
#include "quilmet/core/config/resolve.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::orchestrator {

namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::Button;
using core::binding::ButtonKind;
using core::binding::GestureDirection;
using core::binding::GestureTable;

struct DefaultRow {
    ButtonKind button;
    ActionKind action;
};

// In the order the defaults are laid down; the native click action of each is the same.
constexpr std::array<DefaultRow, 13> kDefaultBindings{{
    {ButtonKind::LeftClick, ActionKind::LeftClick},
    {ButtonKind::RightClick, ActionKind::RightClick},
    {ButtonKind::MiddleClick, ActionKind::MiddleClick},
    {ButtonKind::WheelTiltLeft, ActionKind::HorizontalScrollLeft},
    {ButtonKind::WheelTiltRight, ActionKind::HorizontalScrollRight},
    {ButtonKind::Back, ActionKind::MouseBack},
    {ButtonKind::Forward, ActionKind::MouseForward},
    {ButtonKind::DpiToggle, ActionKind::CycleDpiPresets},
    {ButtonKind::Thumbwheel, ActionKind::None},
    {ButtonKind::ThumbwheelScrollUp, ActionKind::HorizontalScrollLeft},
    {ButtonKind::ThumbwheelScrollDown, ActionKind::HorizontalScrollRight},
    {ButtonKind::GestureButton, ActionKind::MissionControl},
    {ButtonKind::HapticPanel, ActionKind::ShowActionsRing},
}};

// Without a device key nothing configured applies, not even bindings meant for the given app.
BindingMap effective_bindings(const core::config::DeviceEntries& devices, const std::optional<std::string>& key,
                              const std::optional<std::string>& app) {
    if (!key) return {};
    std::optional<std::string_view> app_key;
    if (app) app_key = *app;
    return core::config::effective_bindings_for_app(devices, *key, app_key);
}

// Gesture tables set on other buttons stay in the bindings map and do not enter the gesture map.
bool is_hook_gesture_button(Button b) {
    return b == ButtonKind::MiddleClick || b == ButtonKind::Back || b == ButtonKind::Forward;
}

}  // namespace

AppChoice choose_binding_app(const AppContext& context) {
    // A context that defers to the focus carries no window, like following the focus.
    if (context.target == core::config::MouseProfileTarget::Focused || !context.pointer ||
        std::holds_alternative<inject::pointer::FocusedApp>(context.pointer->target))
        return AppChoice{context.focused_app, std::nullopt};
    const auto& pointer = *context.pointer;
    // Here the two halves of the choice come from different places: bindings follow the focused
    // app, while the pointer target is still passed on as context.
    if (std::holds_alternative<inject::pointer::Other>(pointer.target))
        return AppChoice{context.focused_app, pointer.target};
    // A pointer target whose app is not known leaves the app empty. The focused app is
    // deliberately not put in its place, since its bindings would then act on another window.
    std::optional<std::string> app;
    if (pointer.app) app = pointer.app->id;
    return AppChoice{std::move(app), pointer.target};
}

// Buttons missing from the table get None, the same result as Thumbwheel, which is listed with
// None.
Action native_click_action(Button button) {
    for (const auto& row : kDefaultBindings) {
        if (row.button == button.kind()) return Action(row.action);
    }
    return Action(ActionKind::None);
}

// Order matters: defaults go in first so that a configured binding overwrites the default of its
// button, and buttons without configuration keep theirs.
BindingMap bindings_with_defaults(const core::config::DeviceEntries& devices, const std::optional<std::string>& key,
                                  const std::optional<std::string>& app) {
    BindingMap out;
    for (const auto& row : kDefaultBindings) out.insert_or_assign(Button(row.button), Binding::single(row.action));
    // The map is a temporary owned by this loop, so its bindings can be changed and moved out
    // without touching the configuration.
    for (auto& [button, binding] : effective_bindings(devices, key, app)) {
        // A gesture table with no Click entry would leave a plain click without an action. A table
        // on Back that holds just an upward gesture gains Click as MouseBack, while a Click that
        // is already configured is kept.
        if (auto* table = std::get_if<GestureTable>(&binding.value); table && !table->contains(GestureDirection::Click))
            table->emplace(GestureDirection::Click, native_click_action(button));
        out.insert_or_assign(button, std::move(binding));
    }
    return out;
}

GestureButtonMap native_gesture_tables(const core::config::DeviceEntries& devices,
                                       const std::optional<std::string>& key, const std::optional<std::string>& app) {
    GestureButtonMap out;
    for (auto& [button, binding] : effective_bindings(devices, key, app)) {
        auto* table = std::get_if<GestureTable>(&binding.value);
        if (table && is_hook_gesture_button(button)) out.insert_or_assign(button, std::move(*table));
    }
    return out;
}

// These are the tables build_hook_maps takes away from the hook, and there are none unless
// capture_mouse_events is on. MiddleClick is dropped from the result, so it stays with the hook;
// Back and Forward can remain.
GestureButtonMap hook_excluded_gesture_tables(const core::config::Config& config,
                                              const std::optional<std::string>& key,
                                              const std::optional<std::string>& app) {
    if (!config.app_settings.capture_mouse_events) return {};
    auto tables = native_gesture_tables(config.devices, key, app);
    std::erase_if(tables, [](const auto& entry) { return entry.first == ButtonKind::MiddleClick; });
    return tables;
}

HookMaps build_hook_maps(const core::config::Config& config, const AppContext& context,
                         const std::optional<std::string>& current_key) {
    if (current_key) {
        auto entry = config.devices.find(*current_key);
        // A disabled device gets no default bindings either, and the returned maps carry no device
        // key.
        if (entry != config.devices.end() && !entry->second.enabled) return HookMaps{};
    }
    auto choice = choose_binding_app(context);
    HookMaps maps;
    maps.bindings = bindings_with_defaults(config.devices, current_key, choice.app);
    maps.gesture_buttons = native_gesture_tables(config.devices, current_key, choice.app);
    if (current_key) {
        // The button must leave both maps, or the hook would still hold a binding for it. With
        // capture_mouse_events on, Back with a gesture table ends up in neither map, while Back
        // with a single action stays in bindings. The loop runs over a separately built map, so
        // erasing here does not disturb it.
        for (const auto& [button, table] : hook_excluded_gesture_tables(config, current_key, choice.app)) {
            maps.bindings.erase(button);
            maps.gesture_buttons.erase(button);
        }
    }
    maps.device_key = current_key;
    maps.pointer_context = std::move(choice.pointer_context);
    return maps;
}

void rebuild_hook_maps(HookMapsCell& cell, HookMaps maps) {
    auto guard = cell.write();
    // On a poisoned lock the new maps are discarded and the cell keeps its earlier content; the
    // caller is not told apart from this warning.
    if (cell.is_poisoned()) {
        log::warn(kOrchestratorTarget, "lock poisoned — keeping stale value",
                  {{"error", std::string(kPoisonedLockText)}, {"lock", "hook_maps"}});
        return;
    }
    // build_hook_maps does not fill device_flags, so the flags already in the cell are carried
    // over before the assignment replaces everything. Without this step each rebuild would lose
    // them.
    maps.device_flags = std::move(guard->device_flags);
    *guard = std::move(maps);
}

}  // namespace quilmet::agent_core::orchestrator
