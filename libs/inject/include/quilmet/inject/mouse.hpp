#pragma once
// Synthetic mouse buttons and scroll events, each from a fresh event source in the HID system state,
// marked as the agent's own and posted at the HID event tap. Scrolls carry their sub-step remainders
// from call to call in three process-wide quantizers (precise lines, precise pixels, smooth frames),
// which are never reset.

#include <cstdint>
#include <mutex>

#include "quilmet/hook/event.hpp"

namespace quilmet::inject {

using hook::ScrollDelta;
using hook::ScrollUnit;

enum class ScrollPhase : std::uint8_t { Began = 0, Changed = 1, Ended = 2, Cancelled = 3 };
// The system scroll phase written for it: 1, 2, 4 or 8.
std::int64_t scroll_phase_value(ScrollPhase phase);

// One event stream's carried remainders behind a lock; poisoned (never used again) when an update
// is cut short by an exception.
struct ScrollQuantizer {
    double carry_x = 0.0;
    double carry_y = 0.0;
    std::mutex mutex;
    bool poisoned = false;
};

ScrollQuantizer& precise_line_quantizer();
ScrollQuantizer& precise_pixel_quantizer();
ScrollQuantizer& smooth_quantizer();

// One axis: the sum s (amount and carry) rounded half away from zero and clamped to i32 is the
// step v; the carry becomes s - v, so whatever the clamp cut off is carried too.
std::int32_t quantize_axis(double sum, double& carry);

// 0 left, 1 right, 2 middle; down then up at the pointer.
void post_mouse_click(std::uint8_t button);
// 3 back, 4 forward: other-mouse events with button 2 and the button number field.
void post_extra_mouse_button(std::int64_t button);
void post_precise_scroll(const ScrollDelta& delta);
void post_smooth_scroll_event(const ScrollDelta& delta, ScrollPhase phase);

}  // namespace quilmet::inject
