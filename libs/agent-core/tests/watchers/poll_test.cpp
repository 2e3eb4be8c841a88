/*
 * Tests the permission watchers, which take a new sample when a privacy notification arrives or a
 * 5 s heartbeat passes and send the value when it has changed. The simulated platform supplies the
 * permission state and the notifications, a manual clock drives the heartbeat, and TrackedThreads
 * starts the threads, can refuse to start one by name, and records the order in which they end. A
 * test changes the state first, then posts a notice or advances the clock, and then blocks on the
 * channel for the value.
 */
#include "quilmet/agent-core/watchers/poll.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using platform::AccessStatus;

// Starts threads as the system would, except for names told to fail, and tells which have ended.
class TrackedThreads {
public:
    // The returned starter shares the state instead of pointing at this object, so threads that
    // are still running can record their end whatever happens to it.
    ThreadStarter starter() {
        return [state = state_](std::string name, std::function<void()> body) {
            {
                // The lock covers just the lookup and is released before the thread starts, since
                // the new thread takes the same mutex when it ends.
                std::lock_guard lock(state->mutex);
                if (state->failing.contains(name)) {
                    // system_error appends the text of the code to the message, which gives the
                    // "failed to spawn thread: Resource temporarily unavailable" that later tests
                    // expect.
                    throw std::system_error(EAGAIN, std::generic_category(), "failed to spawn thread");
                }
            }
            return runtime::spawn_thread(name, [state, name, body] {
                body();
                {
                    // Recorded after the body has returned, so a thread that joins another inside
                    // its body is listed after it.
                    std::lock_guard lock(state->mutex);
                    state->ended.push_back(name);
                }
                state->changed.notify_all();
            });
        };
    }
    // Names are looked up when a thread is started, so this has to be called before the spawn it
    // should stop.
    void fail(std::string name) {
        std::lock_guard lock(state_->mutex);
        state_->failing.insert(std::move(name));
    }
    // The names of the ended threads, in order, once `name` is among them.
    std::vector<std::string> wait_ended(const std::string& name) {
        std::unique_lock lock(state_->mutex);
        // The predicate is also checked before waiting, so a thread that ended earlier is not
        // missed. The wait has no timeout.
        state_->changed.wait(lock, [&] { return std::find(state_->ended.begin(), state_->ended.end(), name) != state_->ended.end(); });
        return state_->ended;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> failing;
        std::vector<std::string> ended;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PermissionWatcher : public ::testing::Test {
protected:
    // The watcher gets a pointer to the fixture's clock, so a test has to see its threads end
    // before the fixture is torn down.
    PermissionWatcherDeps deps() { return {&clock, threads.starter()}; }
    // A notice from a thread of the system's, as either of the two notifications.
    void notify(bool tcc = false) {
        // Joined at once, so the notice has been posted by the time this returns, though from
        // another thread than the test's.
        std::thread([this, tcc] {
            if (tcc) {
                sim.accessibility->post_tcc_access_changed_notification();
            } else {
                sim.accessibility->post_accessibility_api_notification();
            }
        }).join();
    }
    // Blocks until a value is sent. On a closed channel it fails the test and returns false rather
    // than reading an empty optional.
    bool next(runtime::Receiver<bool>& changes) {
        auto value = changes.recv();
        EXPECT_TRUE(value.has_value());
        return value.value_or(false);
    }

    platform::sim::ScopedSimInput sim;
    testing::ManualClock clock;
    TrackedThreads threads;
    testing::LogCapture logs;
};

TEST_F(PermissionWatcher, SendsTheFirstSampleAndEveryChangeAndEndsWithinAHeartbeatOfItsReceiver) {
    sim.accessibility->set_trusted(false);
    const auto spec = accessibility_watcher_spec();
    auto changes = spawn_permission_watcher(spec, run_accessibility_watcher, deps());
    EXPECT_FALSE(next(changes));  // a missing permission is a first sample too

    // Notices without a change send nothing: the next value sent is the grant.
    notify();
    notify(true);
    notify();
    // Set before the notice, so the sample that the notice causes is sure to see the grant.
    sim.accessibility->set_trusted(true);
    notify(true);
    EXPECT_TRUE(next(changes));
    const auto changed = logs.find("changed", kPollTarget);
    // Two records: the first sample, false, and the grant. The three notices without a change
    // added none.
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(*changed[1].field("watcher"), "quilmet-accessibility-watcher");
    EXPECT_EQ(*changed[1].field("value"), "true");
    EXPECT_EQ(sim.accessibility->live_watches(), 1u);

    // Without its receiver it ends at the next heartbeat, after stopping and joining the heartbeat.
    clock.wait_for_sleepers(1);
    { auto dropped = std::move(changes); }
    clock.advance(5s);
    // The heartbeat comes first because the watcher joins it before returning.
    EXPECT_EQ(threads.wait_ended(spec.watcher), (std::vector<std::string>{std::string(kPrivacyHeartbeatThread), spec.watcher}));
    EXPECT_EQ(sim.accessibility->live_watches(), 0u);
    const auto dropped = logs.find("receiver dropped — exiting", kPollTarget);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(*dropped[0].field("watcher"), spec.watcher);
    EXPECT_EQ(logs.count("could not watch privacy notifications — sampling on the heartbeat alone"), 0u);
}

// Unknown and Denied both read as false. A Granted step stands between them because going from one
// to the other would change nothing, and next() would then block.
TEST_F(PermissionWatcher, InputMonitoringCountsOnlyAGrant) {
    sim.hid->set_input_monitoring_access(AccessStatus::Unknown);  // never asked
    const auto spec = input_monitoring_watcher_spec();
    auto changes = spawn_permission_watcher(spec, run_input_monitoring_watcher, deps());
    EXPECT_FALSE(next(changes));
    const std::vector<std::pair<AccessStatus, bool>> steps = {
        {AccessStatus::Granted, true}, {AccessStatus::Denied, false}, {AccessStatus::Granted, true},
        {AccessStatus::Unknown, false}};
    for (const auto& [status, expected] : steps) {
        sim.hid->set_input_monitoring_access(status);
        notify(true);
        EXPECT_EQ(next(changes), expected);
    }
    { auto dropped = std::move(changes); }
    // A notice wakes the watcher too, so it finds its receiver gone without the clock having to
    // move.
    notify();
    threads.wait_ended(spec.watcher);
}

TEST_F(PermissionWatcher, AWaitTakesEveryQueuedTick) {
    const auto spec = accessibility_watcher_spec();
    auto watch = watch_privacy_notifications(spec, deps());
    ASSERT_TRUE(std::holds_alternative<ArmedPrivacyWatch>(watch));
    // Refers into the variant, so it must not be used once stop_privacy_watch has replaced the
    // alternative.
    auto& armed = std::get<ArmedPrivacyWatch>(watch);
    std::thread burst([this] {
        for (int i = 0; i < 5; ++i) sim.accessibility->post_tcc_access_changed_notification();
    });
    for (int i = 0; i < 5; ++i) sim.accessibility->post_accessibility_api_notification();
    // All ten notices, five from each thread, are posted before the wait begins, so a single wait
    // has to use them up.
    burst.join();
    wait_for_next_sample(watch, clock, spec.heartbeat);
    // Empty rather than Closed: the queue is drained, but the watch is still armed.
    EXPECT_EQ(armed.ticks.try_recv().error(), runtime::TryRecvError::Empty);

    // The heartbeat ticks once per interval.
    clock.wait_for_sleepers(1);
    clock.advance(5s);
    wait_for_next_sample(watch, clock, spec.heartbeat);
    // The heartbeat is asleep again, so a second tick for the same interval would already be in
    // the queue.
    clock.wait_for_sleepers(1);
    EXPECT_EQ(armed.ticks.try_recv().error(), runtime::TryRecvError::Empty);

    // Stopping ends the heartbeat thread and the platform watch, and leaves the variant in its
    // heartbeat-only state.
    stop_privacy_watch(watch);
    EXPECT_TRUE(std::holds_alternative<HeartbeatOnlyWatch>(watch));
    EXPECT_EQ(threads.wait_ended(std::string(kPrivacyHeartbeatThread)).size(), 1u);
    EXPECT_EQ(sim.accessibility->live_watches(), 0u);
}

// If either half of the watch fails, the watcher warns once and samples by sleeping on the clock.
// In the second case the notifications are already being observed when the thread fails, so that
// half has to be undone.
TEST_F(PermissionWatcher, FallsBackToTheHeartbeatWhenTheWatchCannotBeArmed) {
    struct Case {
        const char* name;
        bool observe_fails;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the notifications cannot be observed", true, "notification centre unavailable"},
        {"the heartbeat cannot start", false, "failed to spawn thread: Resource temporarily unavailable"},
    };
    // In force for both cases. The first still reports the notification error, so that is the
    // failure which counts when both would occur.
    threads.fail(std::string(kPrivacyHeartbeatThread));
    for (const auto& c : cases) {
        // The fixture's capture spans the whole loop, so each case clears it to count its own
        // warning.
        logs.clear();
        sim.accessibility->set_trusted(false);
        if (c.observe_fails) {
            sim.accessibility->fail_watch(c.error);
        }
        auto spec = accessibility_watcher_spec();
        spec.watcher += c.observe_fails ? "-a" : "-b";  // one ended-thread record per case
        auto changes = spawn_permission_watcher(spec, run_accessibility_watcher, deps());
        EXPECT_FALSE(next(changes)) << c.name;
        const auto warnings = logs.find("could not watch privacy notifications — sampling on the heartbeat alone", kPollTarget);
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_EQ(*warnings[0].field("error"), c.error) << c.name;
        EXPECT_EQ(*warnings[0].field("watcher"), spec.watcher) << c.name;
        EXPECT_EQ(*warnings[0].field("heartbeat"), "5s") << c.name;
        EXPECT_EQ(sim.accessibility->live_watches(), 0u) << c.name;  // a half-armed watch is ended

        // Samples every heartbeat by sleeping.
        clock.wait_for_sleepers(1);
        sim.accessibility->set_trusted(true);
        // 4 s and 1 s together make one 5 s heartbeat. No notice is posted, so the sleep alone
        // leads to the new sample.
        clock.advance(4s);
        clock.advance(1s);
        EXPECT_TRUE(next(changes)) << c.name;
        clock.wait_for_sleepers(1);
        { auto dropped = std::move(changes); }
        clock.advance(5s);
        threads.wait_ended(spec.watcher);
        // Still one after further heartbeats: the warning belongs to the failed arming and is not
        // repeated with each sample.
        EXPECT_EQ(logs.count("could not watch privacy notifications — sampling on the heartbeat alone"), 1u) << c.name;
    }
}

// A failed spawn does not throw to the caller. It gets a receiver that is already closed, and the
// warning tells what will not work. The same run function serves both specs because its body never
// starts.
TEST_F(PermissionWatcher, ASpawnFailureLeavesTheChannelClosed) {
    for (const auto& spec : {accessibility_watcher_spec(), input_monitoring_watcher_spec()}) {
        threads.fail(spec.watcher);
        auto changes = spawn_permission_watcher(spec, run_accessibility_watcher, deps());
        EXPECT_EQ(changes.try_recv().error(), runtime::TryRecvError::Closed) << spec.watcher;
        const auto warnings = logs.find("could not spawn watcher — " + spec.consequence, kPollTarget);
        ASSERT_EQ(warnings.size(), 1u) << spec.watcher;
        EXPECT_EQ(*warnings[0].field("error"), "failed to spawn thread: Resource temporarily unavailable");
        EXPECT_EQ(*warnings[0].field("watcher"), spec.watcher);
    }
    // The capture is not cleared between the specs, so both messages are still there, each with
    // the consequence from its own spec.
    EXPECT_TRUE(logs.contains("could not spawn watcher — the permission gate won't auto-dismiss"));
    EXPECT_TRUE(logs.contains("could not spawn watcher — the permission status won't auto-refresh"));
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
