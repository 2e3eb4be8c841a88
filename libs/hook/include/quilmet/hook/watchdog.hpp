#pragma once
// The two hook watchdogs. While the tap is live every input event of the user waits for the agent,
// so a callback that hangs, or a tap thread that stops servicing its run loop, freezes the user's
// input; the only remedy is to end the agent with status 78, which releases the tap.
//
// Each watchdog's look is a pure step over what it read (so the budgets are tested as tables); the
// runners read the atomics and the clock, sleep or park, and act on the step's verdict. Time during
// which the machine slept is discounted: a step across a change of the sleep or wake time counts
// 100 ms (callback watchdog) or 500 ms (lifecycle watchdog).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "quilmet/hook/lifecycle.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::hook {

inline constexpr int HOOK_STUCK_EXIT_STATUS = 78;

inline constexpr std::chrono::milliseconds CALLBACK_WATCHDOG_PERIOD{20};
inline constexpr std::chrono::milliseconds CALLBACK_BUDGET{200};
inline constexpr std::chrono::milliseconds CALLBACK_SLEEP_STEP{100};
inline constexpr std::chrono::milliseconds LIFECYCLE_WATCHDOG_PARK{100};
inline constexpr std::chrono::milliseconds LIFECYCLE_BUDGET{1500};
inline constexpr std::chrono::milliseconds PROBING_BUDGET{10'000};
inline constexpr std::chrono::milliseconds LIFECYCLE_SLEEP_STEP{500};

// The system's last sleep and wake times in microseconds; a change means it slept in between.
struct SleepWakeTimes {
    std::int64_t sleep_us = 0;
    std::int64_t wake_us = 0;
    friend bool operator==(const SleepWakeTimes&, const SleepWakeTimes&) = default;
};

// kern.sleeptime and kern.waketime; a value that cannot be read, or is not 16 bytes, is 0.
SleepWakeTimes read_sleep_wake_times();

// ---- callback watchdog

struct CallbackWatchdogState {
    std::uint64_t last_look_ms = 0;
    SleepWakeTimes last_fingerprint;
    std::optional<runtime::Duration> watched;
    std::optional<std::uint64_t> watched_entry;
};

struct CallbackStuck {
    std::uint64_t stalled_ms = 0;
    std::uint64_t watched_ms = 0;
};

// One look with the entry stamp read and the stamp of now. Once one callback has been watched for
// the budget, `still_stuck(entry)` re-reads the cell and the phase: true (the same entry while
// Armed) gives the verdict.
std::optional<CallbackStuck> callback_watchdog_look(CallbackWatchdogState& state, std::uint64_t entry,
                                                    std::uint64_t now_ms, const SleepWakeTimes& fingerprint,
                                                    const std::function<bool(std::uint64_t entry)>& still_stuck);

// The body of "quilmet-hook-watchdog": returns once the phase reads TapStopped or ThreadExited.
void run_hook_callback_watchdog(std::shared_ptr<HookLifecycle> lifecycle, CallbackEnteredCell callback_entered_ms);

// ---- lifecycle watchdog

struct LifecycleWatchKey {
    bool stop = false;
    runtime::Duration reference{};
    runtime::Duration budget{};
    friend bool operator==(const LifecycleWatchKey&, const LifecycleWatchKey&) = default;
};

struct LifecycleWatchdogState {
    std::optional<runtime::Duration> last_look;
    SleepWakeTimes last_fingerprint;
    std::optional<runtime::Duration> stop_seen_at;
    std::optional<LifecycleWatchKey> watch_key;
    runtime::Duration watched{};
};

struct LifecycleReads {
    TapPhase phase = TapPhase::Starting;
    bool stop_requested = false;
    std::uint64_t progress_ms = 0;
    SleepWakeTimes fingerprint;
    runtime::Duration now{};  // since `started`
};

struct LifecycleStuck {
    std::string_view reason;
    runtime::Duration stalled{};
    runtime::Duration watched{};
    TapPhase phase = TapPhase::Armed;
};

enum class LookNext : std::uint8_t { Wait, LookAgain, Return, Fatal };

struct LifecycleLook {
    LookNext next = LookNext::Wait;
    LifecycleStuck stuck;  // for Fatal
};

// One look; over budget, `reread_phase()` reads the phase again before the verdict.
LifecycleLook lifecycle_watchdog_look(LifecycleWatchdogState& state, const LifecycleReads& reads,
                                      const std::function<TapPhase()>& reread_phase);

// The body of "quilmet-hook-lifecycle-watchdog"; `parker` cuts its waits short.
void run_hook_lifecycle_watchdog(std::shared_ptr<HookLifecycle> lifecycle, std::shared_ptr<runtime::Parker> parker);

}  // namespace quilmet::hook
