#pragma once
// What a diverted thumb wheel's rotation reports become: a line scroll, posted at once or
// animated by the smooth-scroll worker, or discrete steps of the action bound to the rotation's
// direction, carried in an accumulator with a pause reset and a repeat debounce. Runs on the
// gesture watcher's task and never waits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "quilmet/agent-core/orchestrator/hook_maps.hpp"
#include "quilmet/core/binding/action.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core::watchers {

// The sensitivity at which one unit of rotation scrolls one line.
inline constexpr double kThumbwheelBaseSensitivity = 14.0;
// A longer pause between two reports drops the carried rotation.
inline constexpr std::chrono::milliseconds kThumbwheelPauseReset{300};
// The least time between two fires of an action other than a volume step.
inline constexpr std::chrono::milliseconds kThumbwheelRepeatDebounce{200};
// Volume steps fired by one report at most.
inline constexpr int kThumbwheelMaxRepeats = 20;

namespace thumbwheel {
enum class ScrollKind : std::uint8_t { Up, Down, Right, Left };

struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};
// The direction last produced a scroll.
struct Scroll {
    std::uint16_t native_resolution = 0;
    std::uint16_t diverted_resolution = 0;
    std::uint8_t sensitivity = 0;
    ScrollKind kind = ScrollKind::Up;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
// The direction is bound to another action and carries rotation toward its next step.
struct Accumulating {
    core::binding::Action action;
    std::uint8_t sensitivity = 0;
    runtime::Instant last_report;
    std::optional<runtime::Instant> last_fire;
    std::int32_t remainder = 0;
    friend bool operator==(const Accumulating&, const Accumulating&) = default;
};
}  // namespace thumbwheel

using ThumbwheelState = std::variant<thumbwheel::Empty, thumbwheel::Scroll, thumbwheel::Accumulating>;

// One session's two directions.
struct ThumbwheelStates {
    ThumbwheelState up;
    ThumbwheelState down;
    friend bool operator==(const ThumbwheelStates&, const ThumbwheelStates&) = default;
};

struct ThumbwheelActions {
    core::binding::Action up;
    core::binding::Action down;
    std::uint8_t sensitivity = 0;
};

// The click actions bound to ThumbwheelScrollUp and ThumbwheelScrollDown, else the sideways
// scrolls (up scrolls left); a binding without a click action gives None.
ThumbwheelActions thumbwheel_actions(const orchestrator::BindingMap& bindings, std::uint8_t sensitivity);

// The scroll a rotation of magnitude `m` gives, in lines: m × sensitivity ÷ 14 × native ÷
// diverted (the ratio is 1 when either resolution is 0).
double thumbwheel_scroll_amount(std::int32_t m, std::uint8_t sensitivity, std::uint16_t native_resolution,
                                std::uint16_t diverted_resolution);

// What one report does to an accumulating direction: the state it leaves and how often the
// action runs now (0: not at all).
struct ThumbwheelStep {
    thumbwheel::Accumulating state;
    int repeats = 0;
};
ThumbwheelStep step_thumbwheel_action(const ThumbwheelState& previous, const core::binding::Action& action,
                                      std::uint8_t sensitivity, std::int32_t m, runtime::Instant now);

}  // namespace quilmet::agent_core::watchers
