#pragma once
// What a control is bound to, and the tables of a device entry keyed by control name.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quilmet/core/binding/action.hpp"
#include "quilmet/core/binding/button.hpp"
#include "quilmet/core/config/reader.hpp"

namespace quilmet::core::binding {

enum class GestureDirection : std::uint8_t { Up, Down, Left, Right, Click };

std::string_view gesture_direction_name(GestureDirection direction);

// At most one action per direction, ordered Up, Down, Left, Right, Click.
using GestureTable = std::map<GestureDirection, Action>;

struct LongPressBinding {
    Action short_action;  // `short`
    Action long_action;   // `long`
    friend bool operator==(const LongPressBinding&, const LongPressBinding&) = default;
};

// One of three forms, in the order the reader tries them.
struct Binding {
    enum class Form : std::uint8_t { Single, Gestures, LongPress };
    std::variant<Action, GestureTable, LongPressBinding> value;

    static Binding single(Action action) { return Binding{std::move(action)}; }
    static Binding gestures(GestureTable table) { return Binding{std::move(table)}; }
    static Binding long_press(LongPressBinding binding) { return Binding{std::move(binding)}; }

    Form form() const { return static_cast<Form>(value.index()); }
    friend bool operator==(const Binding&, const Binding&) = default;
};

template <class T>
using ControlTable = std::map<Button, T>;

// What a plain click fires: the action, the gesture table's Click entry (None without one), or
// the long press's short action. Read in place: it lives as long as the binding.
const Action& press_plan_action(const Binding& binding);

// A gesture table on its own (`disabled_gestures` values, `gesture_bindings`): keys are direction
// words, values standalone actions; errors are reported as they are.
config::ReadResult<GestureTable> read_gesture_table(const config::Value& value);

// `{ short = ..., long = ... }` or `[short, long]`, as it stands inside `bindings`.
config::ReadResult<LongPressBinding> read_long_press_binding(const config::Value& value);

// A value of `bindings`: a plain action, a gesture table or a long press, tried in this order on
// the whole value; when none fits, "data did not match any variant of untagged enum Binding".
config::ReadResult<Binding> read_binding(const config::Value& value);

// "`{}` and `{}` name the same control; keep one"
config::TomlError duplicate_control_error(std::string_view first, std::string_view second);

// A table keyed by control name, each value read by `value_reader`. Unknown names, two names of
// one control and bad values end the read; the value is read before the duplicate check.
template <class T, class R>
config::ReadResult<ControlTable<T>> read_control_table(const config::Value& value, const R& value_reader) {
    if (!value.is_table_like() || value.kind() == config::ValueKind::Datetime)
        return err(config::TomlError::invalid_type(value.unexpected(), "a table keyed by button name")
                       .set_position_if_none(value.position()));
    ControlTable<T> out;
    std::map<Button, std::string> seen;
    for (const auto& entry : value.entries()) {
        auto button = parse_button_name(entry.key);
        if (!button) return err(unknown_button_error(entry.key).set_position_if_none(entry.key_position));
        config::ReadResult<T> r = value_reader(entry.value());
        if (!r) {
            auto e = std::move(r).error();
            e.set_position_if_none(entry.value().position() ? entry.value().position() : entry.key_position);
            e.add_key_front(entry.key);
            return err(std::move(e));
        }
        auto [at, inserted] = seen.emplace(*button, entry.key);
        if (!inserted)
            return err(
                duplicate_control_error(at->second, entry.key).set_position_if_none(entry.key_position));
        out.emplace(*button, std::move(r).value());
    }
    return out;
}

// `bindings`
config::ReadResult<ControlTable<Binding>> read_bindings_table(const config::Value& value);
// `disabled_gestures`
config::ReadResult<ControlTable<GestureTable>> read_disabled_gestures_table(const config::Value& value);
// A table of `per_app_bindings`, and `button_bindings`: standalone actions.
config::ReadResult<ControlTable<Action>> read_control_action_table(const config::Value& value);

// Application key (stored as written, ordered by bytes) to its table of actions.
using PerAppBindings = std::map<std::string, ControlTable<Action>>;
config::ReadResult<PerAppBindings> read_per_app_bindings(const config::Value& value);

}  // namespace quilmet::core::binding
