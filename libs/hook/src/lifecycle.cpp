/*
 * Keeps the hook's time as single 64-bit stamps: whole milliseconds since the lifecycle was
 * constructed, plus one, so that 0 stays free to mean that nothing is stamped. stamp() and
 * elapsed() measure from the same start and treat a clock that reads earlier as zero elapsed. Raw
 * phase bytes are turned back into phases and log names here as well.
 */
#include "quilmet/hook/lifecycle.hpp"

#include <limits>

namespace quilmet::hook {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}

TapPhase tap_phase_from_byte(std::uint8_t byte) {
    // A byte past the last enumerator reads as Armed, a phase that both watchdogs keep watching.
    return byte > static_cast<std::uint8_t>(TapPhase::ThreadExited) ? TapPhase::Armed : static_cast<TapPhase>(byte);
}

std::string_view tap_phase_name(TapPhase phase) {
    switch (phase) {
        case TapPhase::Starting: return "Starting";
        case TapPhase::Arming: return "Arming";
        case TapPhase::Armed: return "Armed";
        case TapPhase::Probing: return "Probing";
        case TapPhase::TapStopped: return "TapStopped";
        case TapPhase::ThreadExited: return "ThreadExited";
    }
    return "Armed";
}

// Seconds 2 and nanoseconds 345,678,901 give 2000 + 345 + 1 = 2346. Sums that would overflow stop
// at kMax.
std::uint64_t millisecond_stamp(std::uint64_t seconds, std::uint32_t nanoseconds) {
    if (seconds > kMax / 1000) return kMax;
    std::uint64_t ms = seconds * 1000;
    std::uint64_t extra = nanoseconds / 1'000'000;
    if (ms > kMax - extra) return kMax;
    ms += extra;
    return ms == kMax ? kMax : ms + 1;
}

std::uint64_t millisecond_stamp(runtime::Instant started, runtime::Instant now) {
    if (now < started) return 1;
    auto elapsed = now - started;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    return millisecond_stamp(static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count()));
}

// Undoes the plus one: 2346 gives 2345 ms, while 0 and 1 both give zero.
runtime::Duration stamp_elapsed(std::uint64_t stamp) {
    if (stamp <= 1) return runtime::Duration::zero();
    auto ms = stamp - 1;
    // Beyond this many milliseconds the conversion to nanosecond ticks would overflow.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<runtime::Duration::rep>::max() / 1'000'000);
    if (ms > limit) return runtime::Duration::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::uint64_t duration_ms(runtime::Duration duration) {
    if (duration <= runtime::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

HookLifecycle::HookLifecycle(const runtime::Clock& c) : clock(c), started(c.now()) {}

std::uint64_t HookLifecycle::stamp() const { return millisecond_stamp(started, clock.now()); }

runtime::Duration HookLifecycle::elapsed() const {
    auto now = clock.now();
    return now < started ? runtime::Duration::zero() : now - started;
}

}  // namespace quilmet::hook
