/*
 * Posts synthetic mouse clicks and scroll events. Scroll amounts arrive as fractions but are sent
 * as whole steps, so each goes through a quantizer that keeps the rounding remainder for the next
 * call, under a mutex. Precise scrolls use one quantizer per unit and post nothing while the steps
 * are zero; smooth scrolls turn everything into pixels, share a single quantizer and also carry a
 * gesture phase. Finished events go out through mark_and_post, which releases them.
 */
#include "quilmet/inject/mouse.hpp"

#include "post.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <exception>

#include "quilmet/platform/events.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::inject {

namespace {

constexpr std::string_view kTarget = "quilmet_inject::inject::macos";
constexpr std::string_view kScrollTarget = "quilmet_inject::inject::macos::scroll";

// Marks the quantizer poisoned when an exception leaves its critical section.
struct PoisonOnUnwind {
    ScrollQuantizer& quantizer;
    // The count at construction is the baseline, so a guard created while another exception is
    // already unwinding does not poison the quantizer by mistake.
    int exceptions = std::uncaught_exceptions();
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions) quantizer.poisoned = true;
    }
};

struct Steps {
    std::int32_t vx = 0;
    std::int32_t vy = 0;
};

// Quantizes x then y under the quantizer's lock; nullopt when it is poisoned.
std::optional<Steps> quantize(ScrollQuantizer& q, double ax, double ay) {
    std::lock_guard lock(q.mutex);
    if (q.poisoned) return std::nullopt;
    // Declared after the lock, so it is destroyed first and sets `poisoned` while the mutex is
    // still held.
    PoisonOnUnwind guard{q};
    Steps steps;
    steps.vx = quantize_axis(ax + q.carry_x, q.carry_x);
    steps.vy = quantize_axis(ay + q.carry_y, q.carry_y);
    return steps;
}

void write_pixel_fields(platform::Events& events, platform::EventRef event, Steps s) {
    // Converts tenths of a line to 16.16 fixed point, widened to 64 bits first so the product
    // cannot overflow. For 25 pixels the fields read 2 lines, 163840 (2.5 x 65536) and 25 points;
    // for 7 the line field truncates to 0 while the other two keep the movement.
    auto fixed = [](std::int32_t v) { return static_cast<std::int64_t>(v) * 65536 / 10; };
    events.event_set_integer_field(event, platform::kCGScrollWheelEventIsContinuous, 1);
    events.event_set_integer_field(event, platform::kCGScrollWheelEventDeltaAxis1, s.vy / 10);
    events.event_set_integer_field(event, platform::kCGScrollWheelEventFixedPtDeltaAxis1, fixed(s.vy));
    events.event_set_integer_field(event, platform::kCGScrollWheelEventPointDeltaAxis1, s.vy);
    events.event_set_integer_field(event, platform::kCGScrollWheelEventDeltaAxis2, s.vx / 10);
    events.event_set_integer_field(event, platform::kCGScrollWheelEventFixedPtDeltaAxis2, fixed(s.vx));
    events.event_set_integer_field(event, platform::kCGScrollWheelEventPointDeltaAxis2, s.vx);
}

struct ButtonTypes {
    std::uint32_t down;
    std::uint32_t up;
};

// The click's steps; `button_number` is written on both events when given.
void post_button(std::uint32_t button, ButtonTypes types, std::optional<std::int64_t> button_number,
                 std::string_view source_failed, std::string_view event_failed) {
    auto events = platform::Installed<platform::Events>::get();
    auto source = events ? events->create_event_source(platform::kCGEventSourceStateHIDSystemState) : 0;
    if (source == 0) {
        log::warn(kTarget, source_failed);
        return;
    }
    platform::EventPoint position;
    // A newly created event reports the current pointer location, so this probe is read for its
    // position and never posted.
    if (auto probe = events->create_event(source); probe != 0) {
        position = events->event_get_location(probe);
        events->release(probe);
    }
    for (auto [type, phase] : {std::pair{types.down, "down"}, std::pair{types.up, "up"}}) {
        auto event = events->create_mouse_event(source, type, position, button);
        if (event == 0) {
            log::warn(kTarget, event_failed, {{"phase", phase}});
            continue;
        }
        if (button_number) events->event_set_integer_field(event, platform::kCGMouseEventButtonNumber, *button_number);
        detail::mark_and_post(*events, event);
    }
    // Both events are made from the one source, so it is released only after the loop.
    events->release(source);
}

}  // namespace

std::int64_t scroll_phase_value(ScrollPhase phase) {
    switch (phase) {
        case ScrollPhase::Began: return 1;
        case ScrollPhase::Changed: return 2;
        case ScrollPhase::Ended: return 4;
        case ScrollPhase::Cancelled: return 8;
    }
    // A value outside the enum counts as Changed.
    return 2;
}

// Lines and pixels have separate quantizers because a remainder of 0.4 line is not 0.4 pixel.
ScrollQuantizer& precise_line_quantizer() {
    static ScrollQuantizer q;
    return q;
}
ScrollQuantizer& precise_pixel_quantizer() {
    static ScrollQuantizer q;
    return q;
}
ScrollQuantizer& smooth_quantizer() {
    static ScrollQuantizer q;
    return q;
}

// Rounds to the nearest step and leaves the difference in `carry`, which callers have already
// added to `s`. Two deltas of 0.4 give 0 with carry 0.4, then 0.8 gives 1 with carry -0.2.
// Anything beyond the 32-bit range stays in the carry too. Callers must reject infinities and NaN
// first, as an infinite carry would spoil every later result.
std::int32_t quantize_axis(double s, double& carry) {
    const double r = std::clamp(std::round(s), -2147483648.0, 2147483647.0);
    const auto v = static_cast<std::int32_t>(r);
    carry = s - v;
    return v;
}

void post_mouse_click(std::uint8_t button) {
    static constexpr ButtonTypes kTypes[] = {
        {platform::kCGEventLeftMouseDown, platform::kCGEventLeftMouseUp},
        {platform::kCGEventRightMouseDown, platform::kCGEventRightMouseUp},
        {platform::kCGEventOtherMouseDown, platform::kCGEventOtherMouseUp},
    };
    // Also guards the index into kTypes; larger numbers are ignored without a warning.
    if (button > 2) return;
    post_button(button, kTypes[button], std::nullopt, "CGEventSource::new failed for click",
                "CGEvent::new_mouse_event failed");
}

// Goes out as an "other" button event, with the real number then written into the button field.
void post_extra_mouse_button(std::int64_t button) {
    post_button(2, {platform::kCGEventOtherMouseDown, platform::kCGEventOtherMouseUp}, button,
                "CGEventSource::new failed for extra mouse button", "CGEvent::new_mouse_event failed for extra button");
}

void post_precise_scroll(const ScrollDelta& delta) {
    if (!std::isfinite(delta.dx) || !std::isfinite(delta.dy)) return;
    if (delta.dx == 0.0 && delta.dy == 0.0) return;
    auto& q = delta.unit == ScrollUnit::Line ? precise_line_quantizer() : precise_pixel_quantizer();
    auto steps = quantize(q, delta.dx, delta.dy);
    if (!steps) {
        log::warn(kScrollTarget, "macOS scroll quantizer mutex poisoned");
        return;
    }
    // Too little movement for a whole step posts nothing, but the quantizer has kept it: a delta
    // of 0.3 counts towards the next call.
    if (steps->vx == 0 && steps->vy == 0) return;
    auto events = platform::Installed<platform::Events>::get();
    auto source = events ? events->create_event_source(platform::kCGEventSourceStateHIDSystemState) : 0;
    if (source == 0) {
        log::warn(kScrollTarget, "CGEventSource::new failed for precise scroll");
        return;
    }
    // The vertical step comes first, as axis 1. The unit is cast straight to the platform's
    // number, so the values of ScrollUnit must match it.
    auto event = events->create_scroll_wheel_event2(source, static_cast<std::uint32_t>(delta.unit), 2, steps->vy,
                                                    steps->vx, 0);
    events->release(source);
    if (event == 0) {
        log::warn(kScrollTarget, "CGEvent::new_scroll_event failed for precise scroll");
        return;
    }
    if (delta.unit == ScrollUnit::Pixel) write_pixel_fields(*events, event, *steps);
    detail::mark_and_post(*events, event);
}

void post_smooth_scroll_event(const ScrollDelta& delta, ScrollPhase phase) {
    if (!std::isfinite(delta.dx) || !std::isfinite(delta.dy)) return;
    // Ten pixels to a line, matching the division by 10 in write_pixel_fields. A delta of 0.25
    // line becomes 2.5, sent as 3 with carry -0.5; the same delta again gives 2 with carry 0.
    const double scale = delta.unit == ScrollUnit::Line ? 10.0 : 1.0;
    auto& q = smooth_quantizer();
    std::optional<Steps> steps;
    {
        std::lock_guard lock(q.mutex);
        if (!q.poisoned) {
            PoisonOnUnwind guard{q};
            // One fused multiply-add per axis: amount x scale + carry.
            auto vx = quantize_axis(std::fma(delta.dx, scale, q.carry_x), q.carry_x);
            auto vy = quantize_axis(std::fma(delta.dy, scale, q.carry_y), q.carry_y);
            steps = Steps{vx, vy};
        }
    }
    // Logging and posting happen after the block above has released the lock.
    if (!steps) {
        log::warn(kScrollTarget, "macOS smooth-scroll quantizer mutex poisoned");
        return;
    }
    auto events = platform::Installed<platform::Events>::get();
    auto source = events ? events->create_event_source(platform::kCGEventSourceStateHIDSystemState) : 0;
    if (source == 0) {
        log::warn(kScrollTarget, "CGEventSource::new failed for smooth scroll");
        return;
    }
    auto event = events->create_scroll_wheel_event2(source, platform::kCGScrollEventUnitPixel, 2, steps->vy,
                                                    steps->vx, 0);
    events->release(source);
    if (event == 0) {
        log::warn(kScrollTarget, "CGEvent::new_scroll_event failed for smooth scroll");
        return;
    }
    // Zero steps are still posted, unlike in post_precise_scroll, so that a phase such as Ended
    // goes out even without movement.
    write_pixel_fields(*events, event, *steps);
    events->event_set_integer_field(event, platform::kCGScrollWheelEventScrollPhase, scroll_phase_value(phase));
    events->event_set_integer_field(event, platform::kCGScrollWheelEventMomentumPhase, 0);
    detail::mark_and_post(*events, event);
}

}  // namespace quilmet::inject
