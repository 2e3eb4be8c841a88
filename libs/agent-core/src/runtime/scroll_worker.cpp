/*
 * Turns queued scroll deltas into posted scroll events on one worker loop. Animated deltas become
 * eased legs stepped frame by frame, phased deltas are posted at once and keep a timed hold, and
 * the remaining mode is posted as precise scrolling outside any gesture. All sources share a
 * single gesture, tracked by gesture_open: it begins with the first nonzero frame and ends when
 * the last animation and hold are gone. Each pass of the loop drains control messages, waits for
 * an item or the next due time, refreshes generation and preferences, and then applies the item or
 * steps what is due.
 */
#include "quilmet/agent-core/runtime/scroll_worker.hpp"

#include <algorithm>

namespace quilmet::agent_core::input_runtime {

using inject::ScrollPhase;
using runtime::Instant;

namespace {

class SystemScrollPoster final : public ScrollPoster {
public:
    void post_smooth(const hook::ScrollDelta& delta, ScrollPhase phase) override {
        inject::post_smooth_scroll_event(delta, phase);
    }
    void post_precise(const hook::ScrollDelta& delta) override { inject::post_precise_scroll(delta); }
};

void post_frame(ScrollPoster& poster, double dx, double dy, ScrollPhase phase) {
    poster.post_smooth(hook::ScrollDelta{hook::ScrollUnit::Line, dx, dy}, phase);
}

template <class Table>
auto find_source(Table& table, const InputSource& source) {
    return std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == source; });
}

// The shared gesture may end only when this holds, since another source's leg or hold still needs
// it open.
bool idle(const SmoothScrollState& state) { return state.animations.empty() && state.holds.empty(); }

// Smoothstep of the time since `start`, over the animation's length.
double eased(Instant start, Instant now) {
    // A `now` before `start` counts as zero elapsed time, so progress never runs backwards past
    // the origin.
    auto elapsed = now > start ? now - start : runtime::Duration::zero();
    double t = std::min(std::chrono::duration<double>(elapsed).count() /
                            std::chrono::duration<double>(kScrollAnimationLength).count(),
                        1.0);
    // On a 100 ms leg, 25 ms gives t = 0.25 and 0.0625 * 2.5 = 0.15625, while 50 ms gives exactly
    // 0.5.
    return t * t * (3.0 - 2.0 * t);
}

ScrollPoint eased_position(const SmoothScrollAnimation& animation, Instant now) {
    double e = eased(animation.start, now);
    return {animation.from.x + (animation.to.x - animation.from.x) * e,
            animation.from.y + (animation.to.y - animation.from.y) * e};
}

// A cancel covers its epoch and the ones before it: with 3 stored for a device, epochs 2 and 3 are
// dropped and 4 passes. Sources that are not session keys are never matched.
bool cancelled_session(const SmoothScrollState& state, const InputSource& source) {
    const auto* session = std::get_if<SessionKey>(&source.value);
    if (!session) return false;
    auto it = state.cancelled.find(*session->device);
    return it != state.cancelled.end() && session->epoch <= it->second;
}

void apply_phased(SmoothScrollState& state, ScrollPoster& poster, const ScrollOutput::Delta& delta, Instant at) {
    if (state.smooth) return;
    // Runs before the delta is posted, so a gesture whose last hold has already lapsed gets its
    // Ended and this delta opens a new one.
    expire_scroll_holds(state, poster, at);
    if (delta.dx != 0.0 || delta.dy != 0.0) {
        post_frame(poster, delta.dx, delta.dy, state.gesture_open ? ScrollPhase::Changed : ScrollPhase::Began);
        state.gesture_open = true;
    }
    // A zero delta posts nothing but still renews the hold, which keeps an open gesture from
    // ending.
    auto deadline = at + kScrollHold;
    if (auto it = find_source(state.holds, delta.source); it != state.holds.end()) {
        it->second = deadline;
    } else {
        state.holds.emplace_back(delta.source, deadline);
    }
}

void apply_animated(SmoothScrollState& state, ScrollPoster& poster, const ScrollOutput::Delta& delta, Instant at) {
    if (!state.smooth) return;
    auto it = find_source(state.animations, delta.source);
    if (it != state.animations.end() && at >= it->second.start + kScrollAnimationLength) {
        // A leg that was never stepped to its end: its remainder goes out first.
        SmoothScrollAnimation stale = it->second;
        // Copied out and erased before posting, because post_scroll_phase_events looks at the
        // remaining entries to decide whether the gesture ends.
        state.animations.erase(it);
        auto step = step_smooth_scroll(stale, at);
        post_scroll_phase_events(state, poster, step);
        // The erase invalidated the iterator; the new lookup finds no entry, so the delta starts a
        // fresh leg below.
        it = find_source(state.animations, delta.source);
    }
    if (it == state.animations.end()) {
        // A first delta posts nothing yet; its movement goes out from the first frame onwards.
        ScrollPoint target{delta.dx, delta.dy};
        state.animations.emplace_back(delta.source,
                                      SmoothScrollAnimation{{}, {}, target, at, at + kScrollFrameInterval});
        return;
    }
    // The delta joins the running leg: what that leg owed up to now goes out at once, and a new
    // 100 ms leg starts from the eased position toward the extended target.
    auto& animation = it->second;
    ScrollPoint pos = eased_position(animation, at);
    ScrollPoint new_to{animation.to.x + delta.dx, animation.to.y + delta.dy};
    // Suppose a leg to 10 has posted 3 when another 10 arrives at 50 ms. The eased position is 5,
    // so 2 goes out now and the new leg runs from 5 to 20: 3 + 2 + 15 gives the full 20.
    ScrollStep catch_up{false, pos.x - animation.current.x, pos.y - animation.current.y};
    animation.current = pos;
    // An opposite delta can leave nothing to travel: at position 5 of a leg to 10, a delta of -5
    // makes the target 5. The leg is removed before posting so that the gesture can end with this
    // step.
    if (new_to == pos) {
        state.animations.erase(it);
        catch_up.finished = true;
    } else {
        animation.from = pos;
        animation.to = new_to;
        animation.start = at;
        animation.next_frame = at + kScrollFrameInterval;
    }
    post_scroll_phase_events(state, poster, catch_up);
}

}  // namespace

ScrollPoster& system_scroll_poster() {
    static SystemScrollPoster poster;
    return poster;
}

// Only the top bit counts: 0x80 is on, 0x7F is off.
bool smooth_scrolling_on(std::uint8_t preferences) { return (preferences & 0x80U) != 0; }

// Returns the movement since the last posted position, not since the start of the leg, so late
// steps lose no distance. The caller must remove the animation once the step is finished.
ScrollStep step_smooth_scroll(SmoothScrollAnimation& animation, Instant now) {
    auto end = animation.start + kScrollAnimationLength;
    ScrollPoint pos = eased_position(animation, now);
    ScrollStep step{false, pos.x - animation.current.x, pos.y - animation.current.y};
    animation.current = pos;
    if (now >= end) {
        step.finished = true;
        return step;
    }
    // Missed frames are skipped, not replayed; the last one falls exactly at the end.
    while (animation.next_frame <= now) animation.next_frame += kScrollFrameInterval;
    animation.next_frame = std::min(animation.next_frame, end);
    return step;
}

// Posts one step with the phase the shared gesture needs. A caller must erase a finished animation
// first, otherwise the state is not idle and the gesture stays open.
void post_scroll_phase_events(SmoothScrollState& state, ScrollPoster& poster, const ScrollStep& step) {
    bool zero = step.dx == 0.0 && step.dy == 0.0;
    if (step.finished && idle(state)) {
        // An open gesture gets its Ended even when the final step is zero, whereas a closed one
        // with movement left needs a Began and Ended pair of its own.
        if (state.gesture_open) {
            post_frame(poster, step.dx, step.dy, ScrollPhase::Ended);
        } else if (!zero) {
            post_frame(poster, step.dx, step.dy, ScrollPhase::Began);
            post_frame(poster, 0.0, 0.0, ScrollPhase::Ended);
        }
        state.gesture_open = false;
        return;
    }
    if (zero) return;
    post_frame(poster, step.dx, step.dy, state.gesture_open ? ScrollPhase::Changed : ScrollPhase::Began);
    state.gesture_open = true;
}

void expire_scroll_holds(SmoothScrollState& state, ScrollPoster& poster, Instant t) {
    // Without holds there is nothing to expire, and an open gesture then belongs to the
    // animations.
    if (state.holds.empty()) return;
    std::erase_if(state.holds, [&](const auto& hold) { return hold.second <= t; });
    if (idle(state) && state.gesture_open) {
        post_frame(poster, 0.0, 0.0, ScrollPhase::Ended);
        state.gesture_open = false;
    }
}

// Drops a source without posting its remaining movement. The gesture is cancelled only if this
// source was the last one keeping it open.
void forget_scroll_source(SmoothScrollState& state, ScrollPoster& poster, const InputSource& source) {
    bool held = false;
    if (auto it = find_source(state.animations, source); it != state.animations.end()) {
        state.animations.erase(it);
        held = true;
    }
    if (auto it = find_source(state.holds, source); it != state.holds.end()) {
        state.holds.erase(it);
        held = true;
    }
    // An unknown source must not touch a gesture that it had no part in.
    if (!held) return;
    if (idle(state) && state.gesture_open) {
        post_frame(poster, 0.0, 0.0, ScrollPhase::Cancelled);
        state.gesture_open = false;
    }
}

void reset_scroll_state(SmoothScrollState& state, ScrollPoster& poster) {
    state.animations.clear();
    state.holds.clear();
    if (state.gesture_open) post_frame(poster, 0.0, 0.0, ScrollPhase::Cancelled);
    state.gesture_open = false;
}

SmoothScrollState start_scroll_state(std::uint8_t preferences, std::uint64_t generation) {
    SmoothScrollState state;
    state.generation = generation;
    state.smooth = smooth_scrolling_on(preferences);
    return state;
}

// Returns true when the worker must stop. Stop closes any open gesture before it acknowledges, so
// the waiting side knows that the last events are out.
bool apply_scroll_control(SmoothScrollState& state, ScrollPoster& poster, ScrollControl message) {
    if (auto* stop = std::get_if<ScrollControl::Stop>(&message.message)) {
        reset_scroll_state(state, poster);
        (void)std::move(stop->ack).send(ScrollAck{});
        return true;
    }
    auto& cancel = std::get<ScrollControl::Cancel>(message.message);
    // A cancel stamped with another generation does not apply to this state.
    if (cancel.generation != state.generation) return false;
    const std::string& text = *cancel.session.device;
    auto it = state.cancelled.find(text);
    if (it == state.cancelled.end()) {
        state.cancelled.emplace(text, cancel.session.epoch);
    } else {
        // Epochs only move up, so an older cancel arriving late cannot readmit a newer cancelled
        // session.
        it->second = std::max(it->second, cancel.session.epoch);
    }
    forget_scroll_source(state, poster, InputSource{cancel.session});
    return false;
}

// A new generation discards cancellations along with the scroll state, while a change of the
// smooth setting alone keeps the cancellations. Either way an open gesture is cancelled, so no
// gesture spans the change.
void refresh_scroll_state(SmoothScrollState& state, ScrollPoster& poster, std::uint8_t preferences,
                          std::uint64_t generation) {
    bool smooth = smooth_scrolling_on(preferences);
    if (generation != state.generation) {
        state.generation = generation;
        state.cancelled.clear();
        reset_scroll_state(state, poster);
    } else if (smooth != state.smooth) {
        reset_scroll_state(state, poster);
    }
    state.smooth = smooth;
}

void apply_scroll_output(SmoothScrollState& state, ScrollPoster& poster, ScrollOutput output) {
    if (auto* forget = std::get_if<ScrollOutput::Forget>(&output.item)) {
        forget_scroll_source(state, poster, forget->source);
        return;
    }
    auto* delta = std::get_if<ScrollOutput::Delta>(&output.item);
    if (!delta) return;  // Wake
    if (delta->generation != state.generation || cancelled_session(state, delta->source)) return;
    if (auto* animated = std::get_if<ScrollMode::Animated>(&delta->mode.value)) {
        apply_animated(state, poster, *delta, animated->at);
    } else if (auto* phased = std::get_if<ScrollMode::Phased>(&delta->mode.value)) {
        apply_phased(state, poster, *delta, phased->at);
    } else {
        // Outside any gesture, whatever the smooth flag says.
        forget_scroll_source(state, poster, delta->source);
        poster.post_precise(hook::ScrollDelta{hook::ScrollUnit::Line, delta->dx, delta->dy});
    }
}

void step_due_scrolls(SmoothScrollState& state, ScrollPoster& poster, Instant now) {
    expire_scroll_holds(state, poster, now);
    // Sources are copied out first, since stepping may erase entries from the table being walked.
    std::vector<InputSource> due;
    for (const auto& [source, animation] : state.animations) {
        if (animation.next_frame <= now) due.push_back(source);
    }
    for (const auto& source : due) {
        auto it = find_source(state.animations, source);
        if (it == state.animations.end()) continue;
        auto step = step_smooth_scroll(it->second, now);
        // Erased before posting, so that the last leg to finish is able to end the gesture.
        if (step.finished) state.animations.erase(it);
        post_scroll_phase_events(state, poster, step);
    }
}

// Gives the earliest frame or hold deadline, or nullopt when nothing is pending and the worker may
// block without a time limit.
std::optional<Instant> next_scroll_wake(const SmoothScrollState& state) {
    std::optional<Instant> wake;
    auto earlier = [&](Instant t) {
        if (!wake || t < *wake) wake = t;
    };
    for (const auto& entry : state.animations) earlier(entry.second.next_frame);
    for (const auto& entry : state.holds) earlier(entry.second);
    return wake;
}

void run_scroll_worker(ScrollWorkerInputs inputs, const runtime::Clock& clock, ScrollPoster& poster) {
    auto read_preferences = [&] { return inputs.preferences->load_byte(); };
    auto state = start_scroll_state(read_preferences(), inputs.generation->load(std::memory_order_acquire));
    for (;;) {
        // Control is read only here, so a sender has to wake a worker blocked on the queue.
        while (auto message = inputs.control.try_recv()) {
            if (apply_scroll_control(state, poster, std::move(message).value())) return;
        }
        std::optional<ScrollOutput> item;
        bool closed = false;
        if (auto wake = next_scroll_wake(state)) {
            auto received = inputs.queue.recv_until(clock, *wake);
            if (received) {
                item.emplace(std::move(received).value());
            } else {
                closed = received.error() == runtime::RecvTimeoutError::Closed;
            }
        } else {
            item = inputs.queue.recv();
            closed = !item;
        }
        // Refreshed after the wait and before the item is applied, because the generation or the
        // preference may have changed while the worker slept.
        refresh_scroll_state(state, poster, read_preferences(), inputs.generation->load(std::memory_order_acquire));
        if (closed) {
            reset_scroll_state(state, poster);
            return;
        }
        if (item) {
            apply_scroll_output(state, poster, std::move(*item));
        } else {
            step_due_scrolls(state, poster, clock.now());
        }
    }
}

void scroll_worker_thread_main(ScrollWorkerInputs inputs, const runtime::Clock& clock, ScrollPoster& poster) {
    run_scroll_worker(std::move(inputs), clock, poster);
}

}  // namespace quilmet::agent_core::input_runtime
