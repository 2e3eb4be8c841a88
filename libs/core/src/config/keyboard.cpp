/*
 * Reads the keyboard bindings of a configuration. Each key of the bindings table, such as cmd+f5,
 * goes through parse_key_trigger and its value through binding::read_standalone_action, and the
 * pairs fill a map ordered by trigger. The first bad entry ends the read, so a caller gets the
 * whole map or an error.
 */
#include "quilmet/core/config/keyboard.hpp"

#include <array>
#include <utility>

#include "config/text.hpp"

namespace quilmet::core::config {

using detail::ascii_lower;

namespace {

// Names are lower case because the lookup compares them with lower-cased input. The codes follow
// no order, so a name needs its own row.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 20> KEY_CODES = {{
    {"esc", 53},  {"f1", 122},  {"f2", 120},  {"f3", 99},   {"f4", 118},  {"f5", 96},   {"f6", 97},
    {"f7", 98},   {"f8", 100},  {"f9", 101},  {"f10", 109}, {"f11", 103}, {"f12", 111}, {"f13", 105},
    {"f14", 107}, {"f15", 113}, {"f16", 106}, {"f17", 64},  {"f18", 79},  {"f19", 80},
}};

}  // namespace

Result<KeyTrigger, std::string> parse_key_trigger(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto plus = text.find('+', start);
        // With no plus left, the rest of the text is the last piece. So there is at least one
        // piece: empty text gives one empty piece, and cmd+ gives cmd and an empty one.
        pieces.push_back(
            text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Checked over all pieces first: it wins over every other error.
    for (auto piece : pieces)
        if (piece.empty()) return err(std::string("empty segment"));
    KeyTrigger trigger;
    // The last piece is the key, so the loop stops before it. Modifiers only set flags, so their
    // order and repeats do not matter.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const auto word = ascii_lower(pieces[i]);
        if (word == "cmd" || word == "command")
            trigger.command = true;
        else if (word == "alt" || word == "option")
            trigger.option = true;
        else if (word == "ctrl" || word == "control")
            trigger.control = true;
        else if (word == "shift")
            trigger.shift = true;
        else
            return err(fmt::format("unknown modifier '{}'", word));
    }
    const auto key = ascii_lower(pieces.back());
    // A modifier on its own, such as cmd, is looked up here and reported as an unknown key.
    for (const auto& [name, code] : KEY_CODES) {
        if (name == key) {
            trigger.key_code = code;
            return trigger;
        }
    }
    return err(fmt::format("unknown key '{}'", key));
}

TomlError fmt_invalid_key_trigger(std::string_view error) {
    return TomlError::custom(fmt::format("invalid key trigger: {}", error));
}

ReadResult<std::map<KeyTrigger, binding::Action>> read_keyboard_bindings(const Value& value) {
    if (!value.is_table_like() || value.kind() == ValueKind::Datetime)
        return err(
            TomlError::invalid_type(value.unexpected(), "a map").set_position_if_none(value.position()));
    std::map<KeyTrigger, binding::Action> out;
    for (const auto& entry : value.entries()) {
        auto trigger = parse_key_trigger(entry.key);
        if (!trigger)
            return err(fmt_invalid_key_trigger(trigger.error()).set_position_if_none(entry.key_position));
        auto action = binding::read_standalone_action(entry.value());
        if (!action) {
            auto e = std::move(action).error();
            // The position of the key stands in when the value has none.
            e.set_position_if_none(entry.value().position() ? entry.value().position() : entry.key_position);
            e.add_key_front(entry.key);
            return err(std::move(e));
        }
        // cmd+f1 and command+f1 parse to the same trigger; the later entry wins.
        out.insert_or_assign(*trigger, std::move(action).value());
    }
    return out;
}

ReadResult<KeyboardConfig> deserialize_keyboard_config(const Value& value) {
    static const auto record =
        Record<KeyboardConfig>("KeyboardConfig")
            .field("bindings", &KeyboardConfig::bindings, read_keyboard_bindings, Presence::Defaulted);
    return record.read(value);
}

}  // namespace quilmet::core::config
