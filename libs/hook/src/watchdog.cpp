/*
 * Ends the process when the hook stops making progress, because a stuck tap can freeze the
 * system's input. One watchdog times a single callback through its entry stamp; the other times
 * the tap thread through its phases, progress stamps and stop flag. Each loop gathers readings and
 * passes them to a look function that keeps its state between calls and gives the verdict. Both
 * add up the time between looks instead of trusting raw elapsed time, and cap a step during which
 * the machine's sleep or wake time changed, so a sleep is not mistaken for a hang.
 */
#include "quilmet/hook/watchdog.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/session.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/process_exit.hpp"

namespace quilmet::hook {

namespace {

constexpr std::string_view kTarget = "quilmet_hook::macos";

std::int64_t saturating_us(std::int64_t seconds, std::int64_t micros) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    std::int64_t scaled = 0;
    // The factor is positive, so the sign of seconds alone tells which end was passed.
    if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000}, &scaled)) return seconds < 0 ? min : max;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(scaled, micros, &sum)) return micros < 0 ? min : max;
    return sum;
}

std::int64_t read_time_value(platform::Session& session, std::string_view name) {
    std::array<std::uint8_t, 16> buffer{};
    auto size = session.sysctl_by_name(name, buffer);
    // Only a full 16-byte answer is decoded. Failure gives 0, so a read that keeps failing looks
    // unchanged and does not pass for a sleep.
    if (!size || *size != buffer.size()) return 0;
    std::int64_t seconds = 0;
    std::int32_t micros = 0;
    // The layout is a 64-bit macOS timeval: eight bytes of seconds, four of microseconds, then
    // padding.
    std::memcpy(&seconds, buffer.data(), 8);
    std::memcpy(&micros, buffer.data() + 8, 4);
    return saturating_us(seconds, micros);
}

runtime::Duration non_negative(runtime::Duration d) { return d < runtime::Duration::zero() ? runtime::Duration::zero() : d; }

[[noreturn]] void exit_stuck() { runtime::exit_process_now(HOOK_STUCK_EXIT_STATUS); }

}  // namespace

SleepWakeTimes read_sleep_wake_times() {
    auto session = platform::Installed<platform::Session>::get();
    if (!session) return {};
    return {read_time_value(*session, "kern.sleeptime"), read_time_value(*session, "kern.waketime")};
}

// ---------------------------------------------------------------- callback watchdog

std::optional<CallbackStuck> callback_watchdog_look(CallbackWatchdogState& state, std::uint64_t entry,
                                                    std::uint64_t now_ms, const SleepWakeTimes& fingerprint,
                                                    const std::function<bool(std::uint64_t)>& still_stuck) {
    runtime::Duration tick = now_ms > state.last_look_ms ? std::chrono::milliseconds(now_ms - state.last_look_ms)
                                                          : runtime::Duration::zero();
    // The pair of times changed, so the machine slept or woke since the last look. An hour's gap
    // then counts as no more than CALLBACK_SLEEP_STEP.
    if (fingerprint != state.last_fingerprint && tick > CALLBACK_SLEEP_STEP) tick = CALLBACK_SLEEP_STEP;
    std::optional<CallbackStuck> verdict;
    if (entry == 0) {
        state.watched.reset();
    } else {
        runtime::Duration stalled =
            now_ms > entry ? std::chrono::milliseconds(now_ms - entry) : runtime::Duration::zero();
        if (!state.watched || state.watched_entry != entry) {
            // A callback seen for the first time cannot have been watched longer than it has run:
            // with the last look at 5000, entry 5001 and now 5100, the tick is 100 but watched
            // starts at 99. The next look at 5200 makes it 199.
            state.watched = std::min(tick, stalled);
        } else {
            *state.watched += tick;
        }
        state.watched_entry = entry;
        // The cell is read again just before the verdict, since the callback may have returned
        // after entry was sampled.
        if (*state.watched >= CALLBACK_BUDGET && still_stuck(entry)) {
            verdict = CallbackStuck{duration_ms(stalled), duration_ms(*state.watched)};
        }
    }
    state.last_look_ms = now_ms;
    state.last_fingerprint = fingerprint;
    return verdict;
}

void run_hook_callback_watchdog(std::shared_ptr<HookLifecycle> lifecycle, CallbackEnteredCell callback_entered_ms) {
    auto ended = [&] {
        auto phase = lifecycle->load_phase();
        return phase == TapPhase::TapStopped || phase == TapPhase::ThreadExited;
    };
    CallbackWatchdogState state;
    // Without this baseline the first tick would span the lifecycle's whole age so far and could
    // use up the budget at once.
    state.last_look_ms = lifecycle->stamp();
    state.last_fingerprint = read_sleep_wake_times();
    auto still_stuck = [&](std::uint64_t entry) {
        // The same stamp must still be there and the phase still Armed; a callback overlapping a
        // probe or teardown is left to the lifecycle watchdog.
        return callback_entered_ms->load(std::memory_order_acquire) == entry &&
               lifecycle->load_phase() == TapPhase::Armed;
    };
    if (ended()) return;
    for (;;) {
        lifecycle->clock.sleep_for(CALLBACK_WATCHDOG_PERIOD);
        auto entry = callback_entered_ms->load(std::memory_order_acquire);
        auto now_ms = lifecycle->stamp();
        auto fingerprint = read_sleep_wake_times();
        if (auto stuck = callback_watchdog_look(state, entry, now_ms, fingerprint, still_stuck)) {
            log::error(kTarget,
                       "OS mouse-hook callback stuck past budget — exiting agent to restore system input (HID "
                       "CGEventTap freeze hazard)",
                       {{"stalled_ms", stuck->stalled_ms}, {"watched_ms", stuck->watched_ms}});
            exit_stuck();
        }
        if (ended()) return;
    }
}

// ---------------------------------------------------------------- lifecycle watchdog

LifecycleLook lifecycle_watchdog_look(LifecycleWatchdogState& state, const LifecycleReads& reads,
                                      const std::function<TapPhase()>& reread_phase) {
    const runtime::Duration progress = stamp_elapsed(reads.progress_ms);
    // The first look has no predecessor, so it contributes no watched time.
    runtime::Duration gap = state.last_look ? non_negative(reads.now - *state.last_look) : runtime::Duration::zero();
    if (state.last_look && reads.fingerprint != state.last_fingerprint && gap > LIFECYCLE_SLEEP_STEP) {
        gap = LIFECYCLE_SLEEP_STEP;
    }
    // Saves this look as the base for the next gap. Return and Fatal skip it because the loop ends
    // there.
    auto next = [&](LookNext n) {
        state.last_look = reads.now;
        state.last_fingerprint = reads.fingerprint;
        return LifecycleLook{n, {}};
    };
    switch (reads.phase) {
        case TapPhase::Starting: return next(LookNext::Wait);
        case TapPhase::ThreadExited: return LifecycleLook{LookNext::Return, {}};
        case TapPhase::TapStopped:
            // A tap stopped by itself needs no more watching. After a stop request the watch goes
            // on until ThreadExited, because shutdown is waiting to join that thread.
            if (!reads.stop_requested) return LifecycleLook{LookNext::Return, {}};
            break;
        default: break;
    }
    // Latched on first sight, so progress stamps recorded during teardown cannot push the stop
    // deadline back.
    if (reads.stop_requested && !state.stop_seen_at) state.stop_seen_at = reads.now;
    const bool stop = state.stop_seen_at.has_value();
    const runtime::Duration reference = stop ? *state.stop_seen_at : progress;
    const runtime::Duration budget = reads.phase == TapPhase::Probing ? runtime::Duration(PROBING_BUDGET)
                                                                      : runtime::Duration(LIFECYCLE_BUDGET);
    // New progress, a first stop request or a different budget changes the key and restarts the
    // count, so watched grows only while nothing moves.
    const LifecycleWatchKey key{stop, reference, budget};
    if (state.watch_key == key) {
        state.watched += gap;
    } else {
        // With the last look at 10.0 s, progress at 10.3 s and now at 10.5 s, the gap is 0.5 s but
        // only the 0.2 s since the progress counts.
        state.watched = std::min(gap, non_negative(reads.now - reference));
        state.watch_key = key;
    }
    if (state.watched < budget) return next(LookNext::Wait);

    const runtime::Duration stalled = non_negative(reads.now - reference);
    // The phase in reads may be stale by now; a thread that has moved on in the meantime must not
    // cost the process its life.
    const TapPhase phase = reread_phase();
    auto fatal = [&](std::string_view reason) {
        return LifecycleLook{LookNext::Fatal, {reason, stalled, state.watched, phase}};
    };
    if (stop) {
        if (phase == TapPhase::ThreadExited) return next(LookNext::LookAgain);
        return fatal("hook stop requested but tap thread did not exit");
    }
    switch (phase) {
        case TapPhase::Arming: return fatal("HID tap creation or activation stopped making progress");
        case TapPhase::Probing: return fatal("HID tap capability probe stopped making progress");
        case TapPhase::Armed: return fatal("HID tap thread stopped making progress while tap remained active");
        // The tap is gone or the thread has ended, so a fresh set of reads decides.
        default: return next(LookNext::LookAgain);
    }
}

void run_hook_lifecycle_watchdog(std::shared_ptr<HookLifecycle> lifecycle, std::shared_ptr<runtime::Parker> parker) {
    LifecycleWatchdogState state;
    auto reread = [&] { return lifecycle->load_phase(); };
    for (;;) {
        LifecycleReads reads;
        reads.phase = lifecycle->load_phase();
        reads.stop_requested = lifecycle->stop_is_requested();
        reads.progress_ms = lifecycle->progress_ms.load(std::memory_order_acquire);
        reads.fingerprint = read_sleep_wake_times();
        // Taken last so that the progress stamp read above does not lie after now.
        reads.now = lifecycle->elapsed();
        auto look = lifecycle_watchdog_look(state, reads, reread);
        switch (look.next) {
            case LookNext::Return: return;
            case LookNext::LookAgain: continue;
            // Shutdown's unpark cuts this wait short, so a stop request is noticed and timed
            // without waiting out the period.
            case LookNext::Wait: parker->park_for(LIFECYCLE_WATCHDOG_PARK); continue;
            case LookNext::Fatal:
                log::error(kTarget,
                           "HID CGEventTap lifecycle did not make progress before deadline — exiting agent to restore "
                           "system input",
                           {{"reason", look.stuck.reason},
                            {"stalled_ms", duration_ms(look.stuck.stalled)},
                            {"watched_ms", duration_ms(look.stuck.watched)},
                            {"phase", tap_phase_name(look.stuck.phase)}});
                exit_stuck();
        }
    }
}

}  // namespace quilmet::hook
