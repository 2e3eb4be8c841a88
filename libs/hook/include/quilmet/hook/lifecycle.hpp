#pragma once
// The record the hook's threads share without a lock: when the hook started, the tap thread's last
// progress stamp and phase, and the stop request; and the two cells each tap shares with its
// callback. Every store is a release store, every load an acquire load.
//
// A millisecond stamp is the time since `started` in whole milliseconds plus 1 (so 0 means "nothing
// recorded"), saturating at 2^64 - 1.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quilmet/runtime/clock.hpp"

namespace quilmet::hook {

enum class TapPhase : std::uint8_t {
    Starting = 0,
    Arming = 1,
    Armed = 2,
    Probing = 3,
    TapStopped = 4,
    ThreadExited = 5,
};

// A stored byte above 5 reads as Armed.
TapPhase tap_phase_from_byte(std::uint8_t byte);
std::string_view tap_phase_name(TapPhase phase);

// The stamp of an elapsed time given as whole seconds and nanoseconds.
std::uint64_t millisecond_stamp(std::uint64_t seconds, std::uint32_t nanoseconds);
// The stamp of `now` relative to `started`; a clock reading earlier than `started` gives 1.
std::uint64_t millisecond_stamp(runtime::Instant started, runtime::Instant now);
// The time after `started` a stamp stands for: stamp - 1 milliseconds, floored at 0.
runtime::Duration stamp_elapsed(std::uint64_t stamp);
// Saturating whole milliseconds of a duration (0 when negative).
std::uint64_t duration_ms(runtime::Duration duration);

struct HookLifecycle {
    // `clock` is the hook's monotonic clock; it must outlive the record.
    explicit HookLifecycle(const runtime::Clock& clock);

    const runtime::Clock& clock;
    const runtime::Instant started;
    std::atomic<std::uint64_t> progress_ms{0};
    std::atomic<std::uint8_t> phase{static_cast<std::uint8_t>(TapPhase::Starting)};
    std::atomic<bool> stop_requested{false};

    // A fresh stamp of the clock's now.
    std::uint64_t stamp() const;
    // Time since `started`, zero when the clock reads earlier.
    runtime::Duration elapsed() const;
    void record_progress() { progress_ms.store(stamp(), std::memory_order_release); }
    TapPhase load_phase() const { return tap_phase_from_byte(phase.load(std::memory_order_acquire)); }
    void store_phase(TapPhase p) { phase.store(static_cast<std::uint8_t>(p), std::memory_order_release); }
    bool stop_is_requested() const { return stop_requested.load(std::memory_order_acquire); }
};

// The per-tap cells: the callback's entry stamp (0 while none runs) and the OS's disable notice.
using CallbackEnteredCell = std::shared_ptr<std::atomic<std::uint64_t>>;
using ReenableRequestedCell = std::shared_ptr<std::atomic<bool>>;

}  // namespace quilmet::hook
