#pragma once
// Gesture swipes: the movement made while a gesture source is held becomes one swipe (Up, Down,
// Left, Right), or a Click when the source is released without one.
//
// GestureAccumulator is the caller's, one per held source. The capture forwarder keeps a
// GestureHold for the source held now and drives it with update_gesture_hold (each
// pressed-control report) and step_gesture_movement (each raw-movement report), under its state
// mutex; the hook handler drives its own accumulator with classify_gesture_swipe.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quilmet/device/session/capture_input.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::device {

inline constexpr std::string_view kGestureAccumTarget = "quilmet_device::session::gesture::accum";

// A fresh press of this control drops its first raw-movement report.
inline constexpr std::uint16_t kHapticPanelCid = 0x01A0;

struct GestureAccumulator {
    std::optional<runtime::Instant> armed_at;  // nullopt: not armed
    std::int32_t sum_dx = 0;                   // saturating
    std::int32_t sum_dy = 0;
    bool committed = false;

    // Starts a gesture at `now`: sums 0, not committed.
    void arm(runtime::Instant now) { *this = GestureAccumulator{now, 0, 0, false}; }
};

// Adds one movement report and returns the swipe once it is clear: at least 160 ms after arming,
// the major axis at least 50, the minor axis at most max(40, 35 % of the major). Positive dx is
// Right, positive dy Down; a tie never commits. At most one direction per arming; an accumulator
// that is not armed sums nothing. Reads the clock once; allocates nothing.
std::optional<GestureDirection> classify_gesture_swipe(GestureAccumulator& accumulator, std::int32_t dx,
                                                       std::int32_t dy, const runtime::Clock& clock);

// One entry of a pressed-control report's gesture-capable list.
struct GestureControl {
    std::uint16_t cid = 0;
    Button button;
    friend bool operator==(const GestureControl&, const GestureControl&) = default;
};

struct GestureHold {
    GestureAccumulator accumulator;
    Button button;
    std::uint16_t cid = 0;
    bool chord = false;                // more than one gesture-capable control pressed
    bool skip_first_movement = false;  // started by a fresh haptic-panel press
};

// Follows one pressed-control report: a held source that is gone ends its hold (with a Click
// when it never committed, logged "gesture click"); with no hold, the first pressed entry starts
// one, armed now. Returns the Click to send, if any.
std::optional<CaptureInput> update_gesture_hold(std::optional<GestureHold>& hold,
                                                std::span<const GestureControl> pressed,
                                                std::span<const std::uint16_t> previous, const runtime::Clock& clock);

// Follows one raw-movement report: ignored without a hold or during a chord; the first after a
// fresh haptic-panel press is dropped; otherwise classified. Returns the Gesture to send on a
// committed swipe (logged "gesture committed").
std::optional<CaptureInput> step_gesture_movement(std::optional<GestureHold>& hold, std::int32_t dx, std::int32_t dy,
                                                  const runtime::Clock& clock);

}  // namespace quilmet::device
