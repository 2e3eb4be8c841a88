/*
 * Decides which controls of each online device are to be captured, and publishes the result as a
 * plan. It first picks at most one keyboard whose keys can be diverted, then builds an entry for
 * each eligible device from the bindings of the application that applies to it. Controls claimed
 * by the keyboard plan are taken out of the entry with the same route, so that two sessions do not
 * compete for them. The new plan replaces the published one only when the two differ.
 */
#include "quilmet/agent-core/orchestrator/capture_plan.hpp"

#include <algorithm>
#include <variant>

#include "quilmet/core/config/resolve.hpp"
#include "quilmet/device/session/keyboard.hpp"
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
using core::binding::LongPressBinding;
using core::hid::DeviceRoute;

// Any other sensitivity makes build_capture_plan divert the thumbwheel, even if its bindings are
// all native.
constexpr std::uint8_t kDefaultThumbwheelSensitivity = 14;

const GestureTable& default_gesture_directions() {
    static const GestureTable table{{GestureDirection::Up, ActionKind::MissionControl},
                                    {GestureDirection::Down, ActionKind::ShowDesktop},
                                    {GestureDirection::Left, ActionKind::PrevTab},
                                    {GestureDirection::Right, ActionKind::NextTab},
                                    {GestureDirection::Click, ActionKind::AppExpose}};
    return table;
}

// The configuration model's default of a control: GestureButton swipes, the others act plainly.
Binding default_binding_for_button(Button button) {
    if (button == ButtonKind::GestureButton) return Binding::gestures(default_gesture_directions());
    if (button == ButtonKind::Control) return Binding::single(ActionKind::None);
    return Binding::single(native_click_action(button));
}

// For the divert decision the gesture controls do nothing natively.
Action divert_native_action(Button button) {
    if (button == ButtonKind::GestureButton || button == ButtonKind::HapticPanel) return ActionKind::None;
    return native_click_action(button);
}

// Diverts a control only when its binding asks for something the device does not do by itself.
// Back bound to its own native click stays native, while Back bound to MissionControl is diverted
// if mouse capture is on. Controls with a native gesture table or without a binding are left
// alone. A long press is diverted whatever its actions are, without a comparison to the native
// one.
bool should_divert_control(Button button, const core::config::Config& config, const BindingMap& bindings,
                           const GestureButtonMap& native_tables) {
    const bool hook_button =
        button == ButtonKind::MiddleClick || button == ButtonKind::Back || button == ButtonKind::Forward;
    if (hook_button && !config.app_settings.capture_mouse_events) return false;
    if (native_tables.contains(button)) return false;
    auto found = bindings.find(button);
    if (found == bindings.end()) return false;
    if (std::holds_alternative<LongPressBinding>(found->second.value)) return true;
    return core::binding::press_plan_action(found->second) != divert_native_action(button);
}

// A missing binding counts as native, so it gives false.
bool acts_other_than(const BindingMap& bindings, ButtonKind button, ActionKind native) {
    auto found = bindings.find(button);
    return found != bindings.end() && core::binding::press_plan_action(found->second) != Action(native);
}

// Keyboards follow the focused application and clear the pointer target. Other devices follow
// choose_binding_app, whose pointer context is handed back through the reference parameter
// together with the application.
std::optional<std::string> app_for(const DeviceEntry& entry, const AppContext& context,
                                   std::optional<inject::PointerTarget>& pointer) {
    if (entry.kind == core::config::DeviceKind::Keyboard) {
        pointer.reset();
        return context.focused_app;
    }
    auto choice = choose_binding_app(context);
    pointer = std::move(choice.pointer_context);
    return std::move(choice.app);
}

// Tries identities in order: a non-empty serial, or else the unit id, then a key built from route
// and slot, and last the configuration key. If none gives a usable text the result is nullopt, and
// build_capture_plan leaves the device out.
std::optional<std::string> plan_key(const DeviceEntry& entry) {
    const bool has_serial = entry.serial && !entry.serial->empty();
    const auto identity = has_serial ? core::hid::DeviceIdentityKey::serial(*entry.serial)
                                     : core::hid::DeviceIdentityKey::unit(entry.unit_id);
    if (identity.is_usable()) {
        if (auto text = core::hid::parse_route_key(core::hid::fmt_device_identity_suffix(identity))) return text;
    }
    if (auto stable = core::hid::stable_route_key_text(
            core::hid::build_route_key(entry.route, entry.slot, entry.serial, entry.unit_id)))
        return stable;
    return core::hid::parse_route_key(entry.config_key);
}

std::uint8_t thumbwheel_sensitivity_of(const core::config::Config& config, const core::config::RawDeviceConfig* entry) {
    // A sensitivity set for the device wins over the application-wide one.
    if (entry != nullptr && entry->thumbwheel_sensitivity) return entry->thumbwheel_sensitivity->value();
    return config.app_settings.thumbwheel_sensitivity.value();
}

// Returns how many items were removed. The cid_of callback lets one function serve both the lists
// of pairs and the list of bare control ids.
template <class T, class Cid>
std::size_t remove_keys(std::vector<T>& list, const std::map<std::uint16_t, Button>& keys, Cid cid_of) {
    const auto before = list.size();
    std::erase_if(list, [&](const T& item) { return keys.contains(cid_of(item)); });
    return before - list.size();
}

}  // namespace

// publish_capture_plan detects changes through this comparison. A new field has to be added here
// too, or a plan that differs only in that field would not be published. The generation takes
// part, so raising it is enough to publish an otherwise equal plan.
bool operator==(const CapturePlanEntry& a, const CapturePlanEntry& b) {
    return a.key == b.key && a.route == b.route && a.device_key == b.device_key && a.generation == b.generation &&
           a.pointer_context == b.pointer_context && a.bindings == b.bindings && a.gesture_tables == b.gesture_tables &&
           a.native_gesture_tables == b.native_gesture_tables &&
           a.capture.diverted_controls == b.capture.diverted_controls &&
           a.capture.native_gesture_controls == b.capture.native_gesture_controls &&
           a.capture.gesture_cids == b.capture.gesture_cids &&
           a.capture.divert_thumbwheel == b.capture.divert_thumbwheel &&
           a.thumbwheel_sensitivity == b.thumbwheel_sensitivity;
}

// Without a device key no bindings are looked up and only the defaults count. In that case
// GestureButton alone gets a table, because the other two kinds default to a plain action.
GestureButtonMap button_gesture_tables(const core::config::DeviceEntries& devices,
                                       const std::optional<std::string>& key, const std::optional<std::string>& app) {
    BindingMap effective;
    if (key) {
        std::optional<std::string_view> app_key;
        if (app) app_key = *app;
        effective = core::config::effective_bindings_for_app(devices, *key, app_key);
    }
    GestureButtonMap out;
    for (ButtonKind kind : {ButtonKind::DpiToggle, ButtonKind::GestureButton, ButtonKind::HapticPanel}) {
        auto found = effective.find(kind);
        // This is a copy, so completing and moving its table below leaves the effective bindings
        // as they are.
        Binding binding = found != effective.end() ? found->second : default_binding_for_button(kind);
        auto* table = std::get_if<GestureTable>(&binding.value);
        if (table == nullptr) continue;
        // emplace does not overwrite, so a table that sets only Up keeps its own Up and gains the
        // default Down, Left, Right and Click.
        for (const auto& [direction, action] : default_gesture_directions()) table->emplace(direction, action);
        out.insert_or_assign(kind, std::move(*table));
    }
    return out;
}

// Collects the enabled keyboards that have a route and at least one key to divert, then returns
// the plan of the first online one. If none is online, the first candidate in list order is used.
std::optional<KeyboardCapturePlan> check_key_bindings_divertable(const CapturePlanInputs& inputs) {
    struct Candidate {
        const DeviceEntry* entry;
        KeyboardCapturePlan plan;
        std::vector<std::uint16_t> reserved;
    };
    std::vector<Candidate> candidates;
    for (const auto& entry : inputs.devices) {
        if (entry.kind != core::config::DeviceKind::Keyboard || !entry.route) continue;
        const auto* configured = config_entry(inputs.config, entry.config_key);
        if (configured != nullptr && !configured->enabled) continue;
        // The candidate points into inputs.devices, which outlives it, and so can read the online
        // flag later.
        Candidate c{&entry, KeyboardCapturePlan{entry.config_key, *entry.route, {}, {}}, {}};
        c.plan.bindings = bindings_with_defaults(inputs.config.devices, entry.config_key, inputs.app.focused_app);
        for (const auto& [button, binding] : c.plan.bindings) {
            if (button.kind() != ButtonKind::Control) continue;
            // A key bound to None stays native. A long press is let through without looking at its
            // press action.
            if (!std::holds_alternative<LongPressBinding>(binding.value) &&
                core::binding::press_plan_action(binding) == Action(ActionKind::None))
                continue;
            const std::uint16_t cid = button.cid().value;
            if (std::ranges::find(device::RESERVED_KEY_CONTROLS, cid) != device::RESERVED_KEY_CONTROLS.end()) {
                // Set aside instead of logged at once, so that warnings appear only for the
                // keyboard finally chosen.
                c.reserved.push_back(cid);
            } else {
                c.plan.keys.emplace(cid, button);
            }
        }
        if (!c.plan.keys.empty()) candidates.push_back(std::move(c));
    }
    if (candidates.empty()) return std::nullopt;
    auto chosen = std::ranges::find_if(candidates, [](const Candidate& c) { return c.entry->online; });
    if (chosen == candidates.end()) chosen = candidates.begin();
    for (std::uint16_t cid : chosen->reserved) {
        log::warn(kOrchestratorTarget, "binding names a control Quilmet never diverts as a key — left native",
                  {{"cid", fmt::format("0x{:04x}", cid)}, {"key", chosen->plan.key}});
    }
    return std::move(chosen->plan);
}

CapturePlan build_capture_plan(const CapturePlanInputs& inputs, const std::optional<KeyboardCapturePlan>& keyboard) {
    CapturePlan plan;
    const auto& config = inputs.config;
    for (const auto& entry : inputs.devices) {
        const auto* configured = config_entry(config, entry.config_key);
        // Offline, disabled and routeless devices get no entry. A device missing from the
        // configuration counts as enabled.
        if (!entry.online || (configured != nullptr && !configured->enabled) || !entry.route) continue;
        // A raw HID light has no HID++ controls: a capture session there could only fail and be
        // re-armed every second.
        if (entry.route->is<core::hid::DeviceRoute::RawHid>()) continue;
        auto key = plan_key(entry);
        if (!key) continue;

        CapturePlanEntry e;
        e.key = std::move(*key);
        // This call also fills the entry's pointer context, through the last argument.
        const auto app = app_for(entry, inputs.app, e.pointer_context);
        const std::optional<std::string> device_key = entry.config_key;
        e.bindings = bindings_with_defaults(config.devices, device_key, app);
        // The two native tables serve different ends: this one keeps controls from being diverted,
        // while the hook-excluded one stored in the entry selects the native gesture controls
        // below.
        const auto native_tables = native_gesture_tables(config.devices, device_key, app);
        e.native_gesture_tables = hook_excluded_gesture_tables(config, device_key, app);
        e.gesture_tables = button_gesture_tables(config.devices, device_key, app);

        auto& capture = e.capture;
        // Without an active hook, only the DPI button handled next can enter this list.
        if (inputs.hook_active) {
            for (const auto& [cid, kind] : NATIVE_CONTROL_CIDS)
                if (e.native_gesture_tables.contains(kind)) capture.native_gesture_controls.emplace_back(cid, kind);
        }
        if (e.gesture_tables.contains(ButtonKind::DpiToggle)) {
            for (std::uint16_t cid : device::DPI_BUTTON_CIDS) capture.native_gesture_controls.emplace_back(cid, ButtonKind::DpiToggle);
        }
        for (const auto& [cid, kind] : NATIVE_CONTROL_CIDS)
            if (should_divert_control(kind, config, e.bindings, native_tables)) capture.diverted_controls.emplace_back(cid, kind);
        for (const auto& [cid, kind] : GESTURE_CONTROL_CIDS) {
            // A control with a gesture table goes into gesture_cids further down, so it must not
            // be listed as a plain diverted control as well.
            if (e.gesture_tables.contains(kind)) continue;
            if (should_divert_control(kind, config, e.bindings, native_tables)) capture.diverted_controls.emplace_back(cid, kind);
        }
        e.thumbwheel_sensitivity = thumbwheel_sensitivity_of(config, configured);
        // One reason is enough: a bound click, a scroll direction bound to something else than its
        // native horizontal scroll, or a changed sensitivity. With native bindings, 14 leaves the
        // wheel alone and 20 diverts it.
        capture.divert_thumbwheel = acts_other_than(e.bindings, ButtonKind::Thumbwheel, ActionKind::None) ||
                                    acts_other_than(e.bindings, ButtonKind::ThumbwheelScrollUp, ActionKind::HorizontalScrollLeft) ||
                                    acts_other_than(e.bindings, ButtonKind::ThumbwheelScrollDown, ActionKind::HorizontalScrollRight) ||
                                    e.thumbwheel_sensitivity != kDefaultThumbwheelSensitivity;
        for (const auto& [cid, kind] : GESTURE_CONTROL_CIDS)
            if (e.gesture_tables.contains(kind)) capture.gesture_cids.push_back(cid);

        // Has to come after all three lists are filled, since a control added later would escape
        // the removal.
        if (keyboard && keyboard->route == *entry.route) {
            const auto by_pair = [](const ControlButton& c) { return c.first; };
            std::size_t released = remove_keys(capture.diverted_controls, keyboard->keys, by_pair);
            released += remove_keys(capture.native_gesture_controls, keyboard->keys, by_pair);
            released += remove_keys(capture.gesture_cids, keyboard->keys, [](std::uint16_t cid) { return cid; });
            if (released > 0) {
                log::debug(kOrchestratorTarget, "controls left to the keyboard session",
                           {{"released", released}, {"route", core::hid::fmt_device_route(*entry.route)}});
            }
        }
        e.route = *entry.route;
        e.device_key = entry.config_key;
        e.generation = inputs.generation;
        plan.push_back(std::move(e));
    }
    return plan;
}

void publish_capture_plan(const CapturePlanInputs& inputs, runtime::WatchSender<CapturePlan>& plan) {
    // The keyboard is chosen first because building the entries needs its route and keys.
    const auto keyboard = check_key_bindings_divertable(inputs);
    auto built = build_capture_plan(inputs, keyboard);
    plan.send_if_modified([&](CapturePlan& current) {
        // The new plan is moved from only after the comparison, and returning false leaves the
        // published value untouched.
        if (current == built) return false;
        current = std::move(built);
        return true;
    });
}

}  // namespace quilmet::agent_core::orchestrator
