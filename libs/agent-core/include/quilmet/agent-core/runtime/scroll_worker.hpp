#pragma once
// The smooth-scroll worker "quilmet-scroll". With smooth scrolling on it eases each stream's deltas
// over 100 ms (smoothstep, one frame per 8 ms); with it off it posts them at once, as frames of a
// phased gesture held open for 120 ms or as plain line scrolls. All streams share one gesture
// (Began, Changed, Ended, Cancelled). A reset, a cancel or a stop drops what was meant for the old
// state. The state is the worker thread's alone; the loop's steps are exposed so that they can be
// driven one at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quilmet/agent-core/runtime/scroll.hpp"
#include "quilmet/hook/event.hpp"
#include "quilmet/inject/mouse.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core::input_runtime {

inline constexpr runtime::Duration kScrollAnimationLength = std::chrono::milliseconds(100);
inline constexpr runtime::Duration kScrollFrameInterval = std::chrono::milliseconds(8);
inline constexpr runtime::Duration kScrollHold = std::chrono::milliseconds(120);

// Where the worker's events leave; the system poster goes through the injection library.
class ScrollPoster {
public:
    virtual ~ScrollPoster() = default;
    virtual void post_smooth(const hook::ScrollDelta& delta, inject::ScrollPhase phase) = 0;
    virtual void post_precise(const hook::ScrollDelta& delta) = 0;
};
ScrollPoster& system_scroll_poster();

struct ScrollPoint {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const ScrollPoint&, const ScrollPoint&) = default;
};

// One stream's animation; coordinates in lines.
struct SmoothScrollAnimation {
    ScrollPoint current;  // posted so far
    ScrollPoint from;     // where this leg starts
    ScrollPoint to;       // the target
    runtime::Instant start;
    runtime::Instant next_frame;
};

// What one step leaves to post.
struct ScrollStep {
    bool finished = false;
    double dx = 0.0;
    double dy = 0.0;
};

struct SmoothScrollState {
    // A handful of streams at most: flat tables in arrival order.
    std::vector<std::pair<InputSource, SmoothScrollAnimation>> animations;
    std::vector<std::pair<InputSource, runtime::Instant>> holds;
    bool gesture_open = false;
    std::map<std::string, std::uint64_t, std::less<>> cancelled;  // session text -> highest number
    std::uint64_t generation = 0;
    bool smooth = false;
};

// Bit 7 of the preference byte.
bool smooth_scrolling_on(std::uint8_t preferences);

ScrollStep step_smooth_scroll(SmoothScrollAnimation& animation, runtime::Instant now);
void post_scroll_phase_events(SmoothScrollState& state, ScrollPoster& poster, const ScrollStep& step);
void expire_scroll_holds(SmoothScrollState& state, ScrollPoster& poster, runtime::Instant t);
void forget_scroll_source(SmoothScrollState& state, ScrollPoster& poster, const InputSource& source);
void reset_scroll_state(SmoothScrollState& state, ScrollPoster& poster);

// The loop's steps.
// A fresh state for the counters read at start.
SmoothScrollState start_scroll_state(std::uint8_t preferences, std::uint64_t generation);
// Handles one control message; true for a Stop (state reset, acknowledged): the worker ends.
bool apply_scroll_control(SmoothScrollState& state, ScrollPoster& poster, ScrollControl message);
// After every wait: a new generation or a flipped smooth flag resets the state.
void refresh_scroll_state(SmoothScrollState& state, ScrollPoster& poster, std::uint8_t preferences,
                          std::uint64_t generation);
void apply_scroll_output(SmoothScrollState& state, ScrollPoster& poster, ScrollOutput output);
// A wait that ended without an item: due holds expire, due animations step.
void step_due_scrolls(SmoothScrollState& state, ScrollPoster& poster, runtime::Instant now);
// The earliest frame or hold deadline; none when idle.
std::optional<runtime::Instant> next_scroll_wake(const SmoothScrollState& state);

// The worker's body: returns after a Stop or once every sender of the queue is gone.
void run_scroll_worker(ScrollWorkerInputs inputs, const runtime::Clock& clock, ScrollPoster& poster);

// The entry of "quilmet-scroll".
void scroll_worker_thread_main(ScrollWorkerInputs inputs, const runtime::Clock& clock, ScrollPoster& poster);

}  // namespace quilmet::agent_core::input_runtime
