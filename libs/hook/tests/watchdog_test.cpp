/*
 * Checks the callback watchdog and the lifecycle watchdog of the hook, first as pure step
 * functions and then as running loops that end the process. The step tests feed a table of
 * readings into one look at a time and carry the state object from row to row, so rows within a
 * script depend on their order while scripts are independent. Time in these tables is plain
 * numbers, so hour-long sleeps cost nothing to test. The sleep and wake readings come from a
 * simulated session. The death tests run the loops on the real clock in a child process and check
 * its exit status and error output.
 */
#include "quilmet/hook/watchdog.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::hook {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimSession;

// ---- callback watchdog: one look per row, state carried from row to row

TEST(CallbackWatchdog, Looks) {
    struct Row {
        const char* name;
        // Entry stamp of the callback now running; 0 means none is running. A changed stamp is a
        // different callback, which starts its own count.
        std::uint64_t entry;
        std::uint64_t now_ms;
        // Sleep and wake times read with this look. A value that differs from the previous row's
        // tells the watchdog the machine slept in between.
        SleepWakeTimes fingerprint;
        // The scripted answer of the re-check callback, which lets a row be over budget and still
        // not fatal.
        bool still_stuck;
        std::optional<std::uint64_t> watched_ms;  // after the look; nullopt: nothing watched
        bool fatal;
    };
    const SleepWakeTimes awake{};
    const SleepWakeTimes slept{10, 20};
    struct Script {
        const char* name;
        std::vector<Row> rows;
    };
    // Every script starts with last_look_ms = 1000 and the awake fingerprint.
    const Script scripts[] = {
        {"a 150 ms callback is not fatal",
         {{"enters", 1010, 1020, awake, true, 10, false},
          {"", 1010, 1100, awake, true, 90, false},
          {"", 1010, 1160, awake, true, 150, false},
          {"returned", 0, 1180, awake, true, std::nullopt, false}}},
        {"200 ms while Armed is fatal",
         {{"", 1001, 1020, awake, true, 19, false},
          {"", 1001, 1120, awake, true, 119, false},
          {"", 1001, 1201, awake, true, 200, true}}},
        {"not Armed (or just returned) is never fatal, watched keeps counting",
         {{"", 1001, 1020, awake, false, 19, false},
          {"", 1001, 1300, awake, false, 299, false},
          {"", 1001, 1320, awake, true, 319, true}}},
        {"two callbacks back to back do not add up",
         {{"", 1001, 1150, awake, true, 149, false},
          {"new entry", 1160, 1170, awake, true, 10, false},
          {"", 1160, 1300, awake, true, 140, false}}},
        {"a sleep clamps the step to 100 ms",
         {{"", 1001, 1020, awake, true, 19, false},
          {"an hour asleep", 1001, 3'601'020, slept, true, 119, false},
          {"", 1001, 3'601'040, slept, true, 139, false}}},
        {"a clock reading before the entry counts nothing",
         {{"", 5000, 1020, awake, true, 0, false}}},
    };
    for (const auto& script : scripts) {
        CallbackWatchdogState state;
        state.last_look_ms = 1000;
        for (const auto& row : script.rows) {
            SCOPED_TRACE(::testing::Message() << script.name << " / " << row.name << " at " << row.now_ms);
            auto verdict = callback_watchdog_look(state, row.entry, row.now_ms, row.fingerprint,
                                                  [&](std::uint64_t) { return row.still_stuck; });
            EXPECT_EQ(verdict.has_value(), row.fatal);
            // The assertion has to come before the dereference, and it ends the whole test on
            // failure, so later scripts do not run.
            if (row.watched_ms) {
                ASSERT_TRUE(state.watched);
                EXPECT_EQ(duration_ms(*state.watched), *row.watched_ms);
            } else {
                EXPECT_FALSE(state.watched);
            }
            if (verdict) {
                // Stalled time is wall time since entry, whereas watched time is the clamped sum;
                // the two differ once a sleep has been cut short.
                EXPECT_EQ(verdict->stalled_ms, row.now_ms - row.entry);
                EXPECT_EQ(verdict->watched_ms, *row.watched_ms);
            }
        }
    }
}

// ---- lifecycle watchdog

struct LRow {
    const char* name;
    TapPhase phase;
    bool stop;
    // Stamp of the last progress, one more than the milliseconds since the start, so 1 means
    // progress at 0 ms.
    std::uint64_t progress_ms;
    std::chrono::milliseconds now;
    LookNext next;
    std::string_view reason = {};
    TapPhase reread = TapPhase::Armed;  // what the second read of the phase gives
    SleepWakeTimes fingerprint = {};
};

// Plays one script against a fresh state. The reason is compared for fatal rows alone, and the
// reported phase must be the one from the second read, not the one the look began with.
void run_script(const char* name, const std::vector<LRow>& rows) {
    LifecycleWatchdogState state;
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << name << " / " << row.name << " at " << row.now.count() << " ms");
        LifecycleReads reads{row.phase, row.stop, row.progress_ms, row.fingerprint, row.now};
        auto look = lifecycle_watchdog_look(state, reads, [&] { return row.reread; });
        EXPECT_EQ(look.next, row.next);
        if (row.next == LookNext::Fatal) {
            EXPECT_EQ(look.stuck.reason, row.reason);
            EXPECT_EQ(look.stuck.phase, row.reread);
        }
    }
}

TEST(LifecycleWatchdog, Budgets) {
    // progress stamp 1001 = 1000 ms after the start.
    run_script("Armed without progress: 1.5 s",
               {{"", TapPhase::Armed, false, 1001, 1000ms, LookNext::Wait},
                {"", TapPhase::Armed, false, 1001, 2000ms, LookNext::Wait},
                {"", TapPhase::Armed, false, 1001, 2499ms, LookNext::Wait},
                {"", TapPhase::Armed, false, 1001, 2500ms, LookNext::Fatal,
                 "HID tap thread stopped making progress while tap remained active"}});
    // The second read is spelled out as Arming here, because the default of Armed would mean the
    // phase had moved on.
    run_script("Arming", {{"", TapPhase::Arming, false, 1, 0ms, LookNext::Wait},
                          {"", TapPhase::Arming, false, 1, 1500ms, LookNext::Fatal,
                           "HID tap creation or activation stopped making progress", TapPhase::Arming}});
    run_script("Probing: 10 s",
               {{"", TapPhase::Probing, false, 1001, 1000ms, LookNext::Wait},
                {"", TapPhase::Probing, false, 1001, 2500ms, LookNext::Wait},
                {"", TapPhase::Probing, false, 1001, 10'999ms, LookNext::Wait},
                {"", TapPhase::Probing, false, 1001, 11'000ms, LookNext::Fatal,
                 "HID tap capability probe stopped making progress", TapPhase::Probing}});
    // Stamp 2401 is progress at 2400 ms, so 3800 ms is 1400 ms into the new count. Measured from
    // the old stamp it would be 2800 ms, well past the budget.
    run_script("progress restarts the count",
               {{"", TapPhase::Armed, false, 1001, 1000ms, LookNext::Wait},
                {"", TapPhase::Armed, false, 1001, 2400ms, LookNext::Wait},
                {"new stamp", TapPhase::Armed, false, 2401, 2500ms, LookNext::Wait},
                {"", TapPhase::Armed, false, 2401, 3800ms, LookNext::Wait}});
    run_script("phase byte 9 acts as Armed",
               {{"", tap_phase_from_byte(9), false, 1, 0ms, LookNext::Wait},
                {"", tap_phase_from_byte(9), false, 1, 1500ms, LookNext::Fatal,
                 "HID tap thread stopped making progress while tap remained active"}});
    run_script("over budget but the phase moved on",
               {{"", TapPhase::Armed, false, 1, 0ms, LookNext::Wait},
                {"", TapPhase::Armed, false, 1, 1500ms, LookNext::LookAgain, {}, TapPhase::TapStopped}});
    // The changed fingerprint cuts the hour to 500 ms. The next looks repeat that fingerprint and
    // count in full: 500 + 900 = 1400 still waits, and 100 more reaches the 1500 ms budget.
    run_script("a sleep adds at most 500 ms",
               {{"", TapPhase::Armed, false, 1001, 1000ms, LookNext::Wait},
                {"asleep", TapPhase::Armed, false, 1001, 3'600'000ms, LookNext::Wait, {}, TapPhase::Armed, {1, 2}},
                {"", TapPhase::Armed, false, 1001, 3'600'900ms, LookNext::Wait, {}, TapPhase::Armed, {1, 2}},
                {"", TapPhase::Armed, false, 1001, 3'601'000ms, LookNext::Fatal,
                 "HID tap thread stopped making progress while tap remained active", TapPhase::Armed, {1, 2}}});
}

TEST(LifecycleWatchdog, PhasesAndStops) {
    run_script("Starting is never watched", {{"", TapPhase::Starting, false, 0, 0ms, LookNext::Wait},
                                             {"", TapPhase::Starting, false, 0, 60'000ms, LookNext::Wait}});
    run_script("ThreadExited returns", {{"", TapPhase::ThreadExited, true, 1, 0ms, LookNext::Return}});
    // TapStopped ends the watch when no stop was requested; with a stop pending the watch goes on
    // until ThreadExited.
    run_script("TapStopped without a stop returns", {{"", TapPhase::TapStopped, false, 1, 0ms, LookNext::Return}});
    // The count starts at 1400 ms, so 2899 ms is 1499 and waits while 2900 ms is fatal. Neither
    // the fresh progress stamp nor the change to TapStopped restarts it.
    run_script("a stop is watched from its first sighting",
               {{"", TapPhase::Armed, false, 1, 1000ms, LookNext::Wait},
                {"stop seen", TapPhase::Armed, true, 1, 1400ms, LookNext::Wait},
                {"progress no longer matters", TapPhase::Armed, true, 99999, 2800ms, LookNext::Wait},
                {"", TapPhase::TapStopped, true, 99999, 2899ms, LookNext::Wait},
                {"", TapPhase::TapStopped, true, 99999, 2900ms, LookNext::Fatal,
                 "hook stop requested but tap thread did not exit", TapPhase::TapStopped}});
    // At 2500 ms the budget is used up, but the second read finds the thread gone, so the answer
    // is to look again. That next look returns at the same instant: an exited thread wins over a
    // spent budget.
    run_script("a stop that ends in time",
               {{"stop seen", TapPhase::Armed, true, 1, 1000ms, LookNext::Wait},
                {"", TapPhase::TapStopped, true, 1, 2400ms, LookNext::Wait},
                {"over budget, but exited meanwhile", TapPhase::TapStopped, true, 1, 2500ms, LookNext::LookAgain, {},
                 TapPhase::ThreadExited},
                {"", TapPhase::ThreadExited, true, 1, 2500ms, LookNext::Return}});
}

TEST(SleepWakeTimes, ReadFromTheSession) {
    platform::sim::ScopedSimInput sim;
    sim.session->set_sleep_wake_times(5'000'123, 7'000'456);
    EXPECT_EQ(read_sleep_wake_times(), (SleepWakeTimes{5'000'123, 7'000'456}));

    // The extremes divided by 1000 are still far too large as seconds, since converting to
    // microseconds multiplies by a million; the result must stick at the limit instead of
    // wrapping.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: the call fails
        std::int64_t sleep_us;
    };
    const Case cases[] = {
        {"seconds and microseconds", SimSession::timeval_bytes(3, 250), 3'000'250},
        {"saturates up", SimSession::timeval_bytes(max / 1000, 0), max},
        {"saturates down", SimSession::timeval_bytes(min / 1000, -5), min},
        {"another size", std::vector<std::uint8_t>(8, 1), 0},
        {"the call fails", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        if (c.bytes) {
            sim.session->set_sysctl("kern.sleeptime", *c.bytes);
        } else {
            sim.session->remove_sysctl("kern.sleeptime");
        }
        // A failed call or a value of unexpected size reads as 0, not as an error.
        EXPECT_EQ(read_sleep_wake_times().sleep_us, c.sleep_us) << c.name;
    }
}

// ---- the real exit

class HookWatchdogDeathTest : public ::testing::Test {
protected:
    // The threadsafe style re-runs the test binary for the child instead of continuing from a
    // plain fork, which matters when other threads may exist.
    HookWatchdogDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The entry stamp is never cleared, so the loop sees one endless callback. The phase must be
// Armed, as a stuck callback in another phase is not fatal. Everything is set up inside the
// statement because it has to exist in the child.
TEST_F(HookWatchdogDeathTest, StuckCallbackEndsTheProcess) {
    EXPECT_EXIT(
        {
            log::set_filter("error");
            platform::sim::ScopedSimInput sim;
            auto lifecycle = std::make_shared<HookLifecycle>(runtime::real_clock());
            lifecycle->store_phase(TapPhase::Armed);
            auto entered = std::make_shared<std::atomic<std::uint64_t>>(lifecycle->stamp());
            run_hook_callback_watchdog(lifecycle, entered);
        },
        ::testing::ExitedWithCode(HOOK_STUCK_EXIT_STATUS), "stuck past budget");
}

// Progress is recorded once and never again, so the loop runs until the Armed budget is spent. The
// pattern requires both messages, in this order.
TEST_F(HookWatchdogDeathTest, StalledTapThreadEndsTheProcess) {
    EXPECT_EXIT(
        {
            log::set_filter("error");
            platform::sim::ScopedSimInput sim;
            auto lifecycle = std::make_shared<HookLifecycle>(runtime::real_clock());
            lifecycle->record_progress();
            lifecycle->store_phase(TapPhase::Armed);
            run_hook_lifecycle_watchdog(lifecycle, std::make_shared<runtime::Parker>());
        },
        ::testing::ExitedWithCode(HOOK_STUCK_EXIT_STATUS),
        "did not make progress before deadline.*stopped making progress while tap remained active");
}

}  // namespace
}  // namespace quilmet::hook
