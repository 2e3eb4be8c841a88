#pragma once
// What the event tap hands the input runtime: one classified input event (HookEvent) and the
// runtime's answer (TapDecision); the device that sent an event; scroll amounts; and the marker the
// agent writes into every event it posts, so that its own tap lets them pass.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quilmet/core/binding/button.hpp"

namespace quilmet::hook {

// Written into the source user-data field (42) of the agent's own events; compared as a whole 64-bit
// value, so the upper half must be 0.
inline constexpr std::uint32_t INJECTED_EVENT_MARKER = 0x51554C4D;

enum class ScrollUnit : std::uint8_t { Pixel = 0, Line = 1 };

struct ScrollDelta {
    ScrollUnit unit = ScrollUnit::Line;
    double dx = 0.0;  // horizontal
    double dy = 0.0;  // vertical
    friend bool operator==(const ScrollDelta&, const ScrollDelta&) = default;
};

struct EventSourceDevice {
    std::optional<std::string> product_name;
    std::optional<std::uint32_t> vendor_id;
    std::optional<std::uint32_t> product_id;
    friend bool operator==(const EventSourceDevice&, const EventSourceDevice&) = default;
};

namespace hook_event {
struct Button {
    std::optional<EventSourceDevice> source;
    core::binding::Button button;
    bool pressed = false;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Scroll {
    ScrollDelta delta;
    std::optional<EventSourceDevice> source;
    bool trackpad = false;
    // The event carries a scroll phase, a momentum phase or a scroll count: gesture or momentum
    // scrolling, whatever the device.
    bool phased = false;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Motion {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Motion&, const Motion&) = default;
};
struct TapDisabled {
    friend bool operator==(const TapDisabled&, const TapDisabled&) = default;
};
struct Key {
    std::uint16_t key_code = 0;
    bool down = false;
    bool shift = false;
    bool control = false;
    bool option = false;
    bool command = false;
    friend bool operator==(const Key&, const Key&) = default;
};
}  // namespace hook_event

using HookEvent = std::variant<hook_event::Button, hook_event::Scroll, hook_event::Motion, hook_event::TapDisabled,
                               hook_event::Key>;

enum class TapDecision : std::uint8_t { Pass = 0, Drop = 1 };

// The input runtime's handler: called on the tap thread, answers at once.
using HookEventHandler = std::shared_ptr<const std::function<TapDecision(HookEvent)>>;

}  // namespace quilmet::hook
