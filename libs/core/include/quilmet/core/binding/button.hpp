#pragma once
// Bindable controls: the thirteen named mouse controls and any reprogrammable control by id, with
// the texts config.toml names them by.
//
// `{}` formats a Button as its display label ("Back", "Brightness Down Key", "Control 0x00c4");
// `{:?}` gives the log form ("Back", "Control(Cid(199))") and `{:#?}` its pretty form.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "quilmet/core/config/reader.hpp"
#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::binding {

// A device's reprogrammable control id.
struct Cid {
    std::uint16_t value = 0;
    friend constexpr auto operator<=>(const Cid&, const Cid&) = default;
};

enum class ButtonKind : std::uint8_t {
    LeftClick,
    RightClick,
    MiddleClick,
    Back,
    Forward,
    DpiToggle,
    Thumbwheel,
    ThumbwheelScrollUp,
    ThumbwheelScrollDown,
    GestureButton,
    HapticPanel,
    WheelTiltLeft,
    WheelTiltRight,
    Control,
};

// Ordered by kind, then (for Control) by control id.
class Button {
  public:
    constexpr Button(ButtonKind kind = ButtonKind::LeftClick) : kind_(kind) {}  // NOLINT(implicit)
    static constexpr Button control(Cid cid) { return Button(ButtonKind::Control, cid); }
    static constexpr Button control(std::uint16_t cid) { return Button(ButtonKind::Control, Cid{cid}); }

    constexpr ButtonKind kind() const { return kind_; }
    // The control id of a Control; 0 for the named controls.
    constexpr Cid cid() const { return cid_; }

    friend constexpr auto operator<=>(const Button&, const Button&) = default;

  private:
    constexpr Button(ButtonKind kind, Cid cid) : kind_(kind), cid_(cid) {}
    ButtonKind kind_;
    Cid cid_{};
};

// The configuration word of a named control ("LeftClick", ...); "Control" for a control id.
std::string_view button_kind_name(ButtonKind kind);

struct KeyboardControl {
    std::string_view name;
    std::string_view label;
    std::string_view catalog_key;
    std::uint16_t cid;
};

// The special keys of a keyboard that can be diverted and bound, in table order.
extern const std::array<KeyboardControl, 43> KEYBOARD_CONTROLS;

// The row of a control id, or null.
const KeyboardControl* keyboard_control_by_cid(std::uint16_t cid);

// The control a text names: a named control's word, "control:0x" and hexadecimal digits (at most
// 0xFFFF), or a keyboard-control name; all exact. A rejection carries the text unchanged.
Result<Button, std::string> parse_button_name(std::string_view text);

// "unknown button `{}`"
config::TomlError unknown_button_error(std::string_view text);

// Reads a control name from a string value; a rejection is "unknown button `{}`".
config::ReadResult<Button> deserialize_button_name(const config::Value& value);

// The display label: the named controls' words, a keyboard row's label, else "Control 0x%04x".
void button_label(const Button& button, std::string& sink);
std::string button_label(const Button& button);

// "LeftClick", "Control(Cid(199))"; pretty spreads the nesting over indented lines.
std::string button_debug(const Button& button, const DebugSpec& spec);

}  // namespace quilmet::core::binding

template <>
struct fmt::formatter<quilmet::core::binding::Button> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        return quilmet::core::parse_debug_spec(ctx, spec);
    }
    template <class Ctx>
    auto format(const quilmet::core::binding::Button& b, Ctx& ctx) const {
        const std::string text = spec.debug ? quilmet::core::binding::button_debug(b, spec)
                                            : quilmet::core::binding::button_label(b);
        return fmt::format_to(ctx.out(), "{}", text);
    }
};
