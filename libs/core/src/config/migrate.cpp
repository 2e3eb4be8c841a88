// The steps that bring a configuration of an older schema to the current one, and the check of
// link owners that every load runs.

#include "quilmet/core/config/migrate.hpp"

#include <map>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::core::config {

namespace {

using binding::Action;
using binding::ActionKind;
using binding::Binding;
using binding::Button;
using binding::ButtonKind;
using binding::GestureDirection;
using binding::GestureTable;


const GestureTable* gesture_table_of(const Binding& binding) {
    return std::get_if<GestureTable>(&binding.value);
}

// False for an unbound button and for one that holds a gesture table, not only for another action.
bool is_plain(const Binding* binding, ActionKind kind) {
    if (!binding) return false;
    const auto* action = std::get_if<Action>(&binding->value);
    return action && action->kind() == kind;
}

const Binding* find_binding(const RawDeviceConfig& entry, ButtonKind kind) {
    auto it = entry.bindings.find(kind);
    return it == entry.bindings.end() ? nullptr : &it->second;
}

// Infers the owner when the entry declares none. Another button with a gesture table goes before
// GestureButton. Failing that, GestureButton owns the gestures if it holds a table or is unbound,
// since its default binding is a table; bound to a plain action, it leaves the entry without an
// owner.
std::optional<Button> choose_gesture_owner(const RawDeviceConfig& entry) {
    for (const auto& [control, binding] : entry.bindings)
        if (control != Button(ButtonKind::GestureButton) && gesture_table_of(binding)) return control;
    if (const Binding* gesture = find_binding(entry, ButtonKind::GestureButton))
        return gesture_table_of(*gesture) ? std::optional<Button>(ButtonKind::GestureButton) : std::nullopt;
    return Button(ButtonKind::GestureButton);
}

// Replaces the single gesture owner of older schemas with bindings that say the same on their own.
// Only the owner keeps a live gesture table; the tables of other buttons are set aside in
// disabled_gestures and the buttons get a plain action.
void migrate_entry_gesture_owner(RawDeviceConfig& entry) {
    std::optional<GestureOwner> declared = std::move(entry.gesture_owner);
    // Moving from an optional leaves it engaged, so it has to be reset to be gone from the entry.
    entry.gesture_owner.reset();
    std::optional<Button> owner;
    // Three cases: nothing declared means the owner is inferred, a named button is taken as it is,
    // and any other declared value leaves owner empty, so the loop below turns every gesture table
    // into a plain action.
    if (!declared) {
        owner = choose_gesture_owner(entry);
    } else if (const auto* named = std::get_if<GestureOwner::Owner>(&declared->value)) {
        owner = named->button;
    }

    for (auto& [control, binding] : entry.bindings) {
        if (owner && control == *owner) continue;
        const GestureTable* table = gesture_table_of(binding);
        if (!table) continue;
        // The table lives inside the binding that is overwritten below, so both this copy and the
        // click action must be taken before that.
        entry.disabled_gestures.insert_or_assign(control, *table);
        auto click = table->find(GestureDirection::Click);
        Action action = click != table->end() ? click->second : default_action(control);
        binding = Binding::single(std::move(action));
    }

    // An owner of these three kinds gets the default gestures even if it was bound to a plain
    // action, which is then replaced. Other owners keep the binding they have.
    if (owner && (owner->kind() == ButtonKind::DpiToggle || owner->kind() == ButtonKind::GestureButton ||
                  owner->kind() == ButtonKind::HapticPanel)) {
        auto it = entry.bindings.find(*owner);
        if (it != entry.bindings.end()) {
            if (!gesture_table_of(it->second)) it->second = Binding::gestures(default_gesture_table());
        } else if (!gesture_table_of(default_binding(*owner))) {
            entry.bindings.emplace(*owner, Binding::gestures(default_gesture_table()));
        }
    }

    // An unbound GestureButton would fall back to its default gesture table. When it is not the
    // owner, which includes having no owner, a plain action is written out to prevent that.
    if (owner != Button(ButtonKind::GestureButton) && !entry.bindings.contains(ButtonKind::GestureButton))
        entry.bindings.emplace(ButtonKind::GestureButton, Binding::single(ActionKind::MissionControl));
}

}  // namespace

GestureTable default_gesture_table() {
    return GestureTable{{GestureDirection::Up, ActionKind::MissionControl},
                        {GestureDirection::Down, ActionKind::ShowDesktop},
                        {GestureDirection::Left, ActionKind::PrevTab},
                        {GestureDirection::Right, ActionKind::NextTab},
                        {GestureDirection::Click, ActionKind::AppExpose}};
}

Action default_action(Button button) {
    switch (button.kind()) {
        case ButtonKind::LeftClick:
            return ActionKind::LeftClick;
        case ButtonKind::RightClick:
            return ActionKind::RightClick;
        case ButtonKind::MiddleClick:
            return ActionKind::MiddleClick;
        case ButtonKind::Back:
            return ActionKind::MouseBack;
        case ButtonKind::Forward:
            return ActionKind::MouseForward;
        case ButtonKind::DpiToggle:
            return ActionKind::CycleDpiPresets;
        case ButtonKind::Thumbwheel:
            return ActionKind::None;
        case ButtonKind::ThumbwheelScrollUp:
            return ActionKind::HorizontalScrollLeft;
        case ButtonKind::ThumbwheelScrollDown:
            return ActionKind::HorizontalScrollRight;
        case ButtonKind::GestureButton:
            return ActionKind::MissionControl;
        case ButtonKind::HapticPanel:
            return ActionKind::ShowActionsRing;
        case ButtonKind::WheelTiltLeft:
            return ActionKind::HorizontalScrollLeft;
        case ButtonKind::WheelTiltRight:
            return ActionKind::HorizontalScrollRight;
        case ButtonKind::Control:
            return ActionKind::None;
    }
    // Reached only by a kind outside the cases above. With no default label, compilers can warn
    // when a new kind is not handled.
    return ActionKind::None;
}

Binding default_binding(Button button) {
    // Differs from default_action, which gives this button the plain MissionControl used when a
    // table without a click is flattened.
    if (button.kind() == ButtonKind::GestureButton) return Binding::gestures(default_gesture_table());
    return Binding::single(default_action(button));
}

void migrate_gesture_owner(Config& config) {
    for (auto& [name, entry] : config.devices) migrate_entry_gesture_owner(entry);
}

// Moves devices from their old direct route keys to their identities, then renames the references
// to them. Keys are collected before anything moves, so the selection and the switch targets are
// translated by the same records as the devices.
void migrate_direct_route_keys(Config& config) {
    // Keyed by K: taken in byte order of K, each once.
    std::map<std::string, hid::DirectRoutePrefix> records;
    auto collect = [&](const std::string& text) {
        if (auto record = hid::direct_route_prefix(text))
            records.try_emplace(record->key, std::move(*record));
    };
    for (const auto& [name, entry] : config.devices) collect(name);
    if (config.selected_device) collect(*config.selected_device);
    for (const auto& [name, entry] : config.devices)
        for (const auto& target : entry.host_switch_targets) collect(target);

    for (const auto& [key, record] : records) {
        auto node = config.devices.extract(key);
        // The key may come only from the selection or a switch target, with no device entry under
        // it.
        if (!node) continue;
        RawDeviceConfig moved = std::move(node.mapped());
        // Keeps the old route as a link of the device; settings already stored for that link stay.
        moved.links.try_emplace(record.prefix, LinkConfig{});
        // The identity may be taken by an entry that was there before or by one moved in an
        // earlier round. If two old keys share a new identity, the lower key becomes the canonical
        // entry and the other is merged into it.
        if (auto existing = config.devices.find(record.identity); existing != config.devices.end()) {
            merge_duplicate_device_entries(existing->second, std::move(moved), record.prefix);
        } else {
            config.devices.emplace(record.identity, std::move(moved));
        }
    }

    if (config.selected_device) {
        // Renamed even when no device entry was found under the old key.
        if (auto it = records.find(*config.selected_device); it != records.end())
            config.selected_device = it->second.identity;
    }
    if (records.empty()) return;
    for (auto& [name, entry] : config.devices) {
        for (auto& target : entry.host_switch_targets) {
            if (auto it = records.find(target); it != records.end()) target = it->second.identity;
        }
    }
}

// Swaps the old pair, Up to the right and Down to the left, for the one default_action gives now.
// The swap needs both sides to match, so a pair the user changed on either side is left alone.
void migrate_thumbwheel_scroll_pair(Config& config) {
    for (auto& [name, entry] : config.devices) {
        const Binding* up = find_binding(entry, ButtonKind::ThumbwheelScrollUp);
        const Binding* down = find_binding(entry, ButtonKind::ThumbwheelScrollDown);
        // An unbound side counts as old, because it followed the default. These flags are taken
        // before any change and also serve the tables of the apps.
        const bool up_old = !up || is_plain(up, ActionKind::HorizontalScrollRight);
        const bool down_old = !down || is_plain(down, ActionKind::HorizontalScrollLeft);

        for (auto& [app, table] : entry.per_app_bindings) {
            auto up_it = table.find(ButtonKind::ThumbwheelScrollUp);
            auto down_it = table.find(ButtonKind::ThumbwheelScrollDown);
            // An app that binds neither side needs no change of its own.
            if (up_it == table.end() && down_it == table.end()) continue;
            // A side the app does not bind is judged by the binding of the device.
            const bool a =
                up_it != table.end() ? up_it->second.kind() == ActionKind::HorizontalScrollRight : up_old;
            const bool b = down_it != table.end() ? down_it->second.kind() == ActionKind::HorizontalScrollLeft
                                                  : down_old;
            if (!a || !b) continue;
            // Both sides are written, even one the app left out, so the pair holds together in the
            // app when the device's own bindings are not swapped. With only Up bound to the right
            // and an old Down on the device, the app ends with Up left and Down right.
            table.insert_or_assign(ButtonKind::ThumbwheelScrollUp, Action(ActionKind::HorizontalScrollLeft));
            table.insert_or_assign(ButtonKind::ThumbwheelScrollDown,
                                   Action(ActionKind::HorizontalScrollRight));
        }

        if (!up_old || !down_old) continue;
        // An unbound side stays unbound, since default_action already gives the new direction.
        if (auto it = entry.bindings.find(ButtonKind::ThumbwheelScrollUp);
            it != entry.bindings.end() && std::holds_alternative<Action>(it->second.value))
            it->second = Binding::single(ActionKind::HorizontalScrollLeft);
        if (auto it = entry.bindings.find(ButtonKind::ThumbwheelScrollDown);
            it != entry.bindings.end() && std::holds_alternative<Action>(it->second.value))
            it->second = Binding::single(ActionKind::HorizontalScrollRight);
    }
}

// Only logs and leaves the configuration as it is. The first owner is the device met first in the
// loop. The views point into the strings of config, which outlive the local map.
void check_link_route_owners(const Config& config) {
    std::map<std::string_view, std::string_view> owners;
    for (const auto& [name, entry] : config.devices) {
        for (const auto& [link, settings] : entry.links) {
            auto [it, inserted] = owners.try_emplace(link, name);
            if (!inserted)
                log::warn(IDENTITY_LOG_TARGET, "route is indexed by multiple devices; keeping the first owner",
                          {{"route_key", link},
                           {"owner", it->second},
                           {"duplicate_owner", std::string_view(name)}});
        }
    }
}

}  // namespace quilmet::core::config
