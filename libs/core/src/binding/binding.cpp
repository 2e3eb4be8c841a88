/*
 * Reads control bindings from configuration and picks the action a plain press stands for. A
 * binding is a single action, a table of gestures or a pair of short and long press, and
 * read_binding tries them in that order. The table readers at the end pass these smaller readers
 * to shared map helpers.
 */
#include "quilmet/core/binding/binding.hpp"

#include <array>

namespace quilmet::core::binding {

using config::ReadResult;
using config::TomlError;
using config::Value;
using config::ValueKind;

namespace {

// Positions equal GestureDirection values and are cast both ways, so the order must match the
// enum.
constexpr std::array<std::string_view, 5> DIRECTION_NAMES = {"Up", "Down", "Left", "Right", "Click"};

bool is_table(const Value& value) {
    return value.kind() == ValueKind::Table || value.kind() == ValueKind::InlineTable;
}

// The context goes unchanged to read_action; it is what separates gestures inside bindings from
// standalone ones.
ReadResult<GestureTable> read_gesture_table_in(const Value& value, ActionContext context) {
    if (!is_table(value))
        return err(
            TomlError::invalid_type(value.unexpected(), "a map").set_position_if_none(value.position()));
    GestureTable out;
    for (const auto& entry : value.entries()) {
        std::optional<GestureDirection> direction;
        for (std::size_t i = 0; i < DIRECTION_NAMES.size(); ++i)
            if (DIRECTION_NAMES[i] == entry.key) direction = static_cast<GestureDirection>(i);
        if (!direction)
            return err(TomlError::unknown_variant(entry.key, DIRECTION_NAMES)
                           .set_position_if_none(entry.key_position));
        auto action = read_action(entry.value(), context);
        if (!action) {
            auto e = std::move(action).error();
            e.set_position_if_none(entry.value().position() ? entry.value().position() : entry.key_position);
            e.add_key_front(entry.key);
            return err(std::move(e));
        }
        out.insert_or_assign(*direction, std::move(action).value());
    }
    return out;
}

// Field order matters: in the array form the first element is the short action and the second the
// long one.
const config::Record<LongPressBinding>& long_press_record() {
    static const auto record = config::Record<LongPressBinding>("LongPressBinding")
                                   .field("short", &LongPressBinding::short_action, read_bindings_action)
                                   .field("long", &LongPressBinding::long_action, read_bindings_action);
    return record;
}

}  // namespace

std::string_view gesture_direction_name(GestureDirection direction) {
    return DIRECTION_NAMES[static_cast<std::size_t>(direction)];
}

// The reference points into the binding, or to a shared None when a gesture table has no Click, so
// the binding must outlive it.
const Action& press_plan_action(const Binding& binding) {
    static const Action none(ActionKind::None);
    if (const auto* action = std::get_if<Action>(&binding.value)) return *action;
    if (const auto* press = std::get_if<LongPressBinding>(&binding.value)) return press->short_action;
    const auto& table = std::get<GestureTable>(binding.value);
    auto click = table.find(GestureDirection::Click);
    return click == table.end() ? none : click->second;
}

ReadResult<GestureTable> read_gesture_table(const Value& value) {
    return read_gesture_table_in(value, ActionContext::Standalone);
}

ReadResult<LongPressBinding> read_long_press_binding(const Value& value) {
    // The array form takes exactly two actions; the record alone would ignore a third.
    if (value.kind() == ValueKind::Array) {
        const auto count = value.elements().size();
        if (count != 2)
            return err(TomlError::invalid_length(count, long_press_record().positional_expecting())
                           .set_position_if_none(value.position()));
    }
    return long_press_record().read(value);
}

// A table with the keys short and long fails as gestures, since neither is a direction, and so
// reaches the long press reader.
ReadResult<Binding> read_binding(const Value& value) {
    return config::read_untagged<Binding>(
        value, "Binding", [](const Value& v) { return read_bindings_action(v).map(&Binding::single); },
        [](const Value& v) {
            return read_gesture_table_in(v, ActionContext::InBindings).map(&Binding::gestures);
        },
        [](const Value& v) { return read_long_press_binding(v).map(&Binding::long_press); });
}

TomlError duplicate_control_error(std::string_view first, std::string_view second) {
    return TomlError::custom(fmt::format("`{}` and `{}` name the same control; keep one", first, second));
}

ReadResult<ControlTable<Binding>> read_bindings_table(const Value& value) {
    return read_control_table<Binding>(value, read_binding);
}

// Gestures here are read in the standalone context, unlike those in read_binding.
ReadResult<ControlTable<GestureTable>> read_disabled_gestures_table(const Value& value) {
    return read_control_table<GestureTable>(value, read_gesture_table);
}

ReadResult<ControlTable<Action>> read_control_action_table(const Value& value) {
    return read_control_table<Action>(value, read_standalone_action);
}

// Two levels, application and then control, ending in single actions: gestures and long presses
// are not accepted per application.
ReadResult<PerAppBindings> read_per_app_bindings(const Value& value) {
    return config::read_map<PerAppBindings>(value, read_control_action_table);
}

}  // namespace quilmet::core::binding
