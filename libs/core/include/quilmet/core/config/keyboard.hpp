#pragma once
// The `keyboard` table: key triggers of the system keyboard (Esc, F1 to F19 with modifiers)
// bound to actions. A key trigger is not a shortcut: no trimming, modifiers first, key last.

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "quilmet/core/binding/action.hpp"
#include "quilmet/core/config/reader.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::config {

struct KeyTrigger {
    bool shift = false;
    bool control = false;
    bool option = false;
    bool command = false;
    std::uint16_t key_code = 0;  // macOS virtual key code

    friend bool operator==(const KeyTrigger&, const KeyTrigger&) = default;
    // By key code, then shift, control, option, command.
    friend auto operator<=>(const KeyTrigger& a, const KeyTrigger& b) {
        return std::tie(a.key_code, a.shift, a.control, a.option, a.command) <=>
               std::tie(b.key_code, b.shift, b.control, b.option, b.command);
    }
};

// "cmd+shift+f5": modifier words, then Esc or F1 to F19, blind to ASCII case. The error is one
// of "empty segment", "unknown modifier '{}'", "unknown key '{}'" (the piece lower-cased).
Result<KeyTrigger, std::string> parse_key_trigger(std::string_view text);

// "invalid key trigger: {}"
TomlError fmt_invalid_key_trigger(std::string_view error);

struct KeyboardConfig {
    std::map<KeyTrigger, binding::Action> bindings;
    friend bool operator==(const KeyboardConfig&, const KeyboardConfig&) = default;
};

// The `bindings` table; a later trigger equal to an earlier one replaces its action.
ReadResult<std::map<KeyTrigger, binding::Action>> read_keyboard_bindings(const Value& value);

// The value of the root key `keyboard`; only `bindings`, which defaults to empty.
ReadResult<KeyboardConfig> deserialize_keyboard_config(const Value& value);

}  // namespace quilmet::core::config
