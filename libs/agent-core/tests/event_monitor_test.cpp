/*
 * Exercises an event queue that records only while someone keeps polling it. A drain returns the
 * queued events and makes the monitor Active; each tick then moves it one step, from Active to
 * Expiring to Idle, and the step to Idle clears the queue. Some tests call record, drain and tick
 * directly, while the fixture runs the periodic task on a manual clock. The threaded tests hold
 * the consumers lock by hand to force one particular interleaving. Since a new monitor is idle,
 * tests that need recording drain once first.
 */
#include "quilmet/agent-core/event_monitor.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core {
namespace {

using namespace std::chrono_literals;
using ipc::MonitorEvent;

// The number is the event's identity: equality compares it, and the concurrent test parses it
// back.
MonitorEvent numbered(int i) { return MonitorEvent{MonitorEvent::Text{std::to_string(i), false}}; }
MonitorState state_of(const EventMonitor& monitor) { return decode_monitor_state(monitor.state.load()); }

TEST(EventMonitor, RecordsNothingUntilAClientPolls) {
    EventMonitor monitor;
    for (int i = 0; i < 3; ++i) record_monitor_event(monitor, numbered(i));
    // These three came while the monitor was idle and are gone. The drain finds nothing, yet it is
    // what switches recording on for event 7.
    EXPECT_TRUE(drain_monitor_events(monitor).empty());
    EXPECT_EQ(state_of(monitor), MonitorState::Active);
    record_monitor_event(monitor, numbered(7));
    EXPECT_EQ(drain_monitor_events(monitor), std::vector<MonitorEvent>{numbered(7)});
    EXPECT_TRUE(drain_monitor_events(monitor).empty());
}

TEST(EventMonitor, KeepsTheNewest256InArrivalOrder) {
    EventMonitor monitor;
    drain_monitor_events(monitor);
    for (int i = 0; i < 300; ++i) record_monitor_event(monitor, numbered(i));
    std::vector<MonitorEvent> expected;
    // Of 300 events the oldest 44 are evicted, so 44 to 299 remain.
    for (int i = 300 - 256; i < 300; ++i) expected.push_back(numbered(i));
    EXPECT_EQ(drain_monitor_events(monitor), expected);
}

// The task on a manual clock; time moves only while the task is parked at its timer.
class MonitorTask : public ::testing::Test {
protected:
    // Only queues the task; it first runs when a test polls io. The member initializers have
    // finished by then, so the clock and the monitor exist.
    MonitorTask() { asio::co_spawn(io, run_event_monitor(monitor, clock), asio::detached); }
    // Takes a time counted from the start, not a step. The first poll parks the task at its timer
    // before time moves, the second runs the ticks that became due.
    void advance_to(std::chrono::milliseconds since_start) {
        io.poll();
        clock.advance_to(start + since_start);
        io.poll();
    }
    testing::ManualClock clock;
    const runtime::Instant start = clock.now();
    std::shared_ptr<EventMonitor> monitor = std::make_shared<EventMonitor>();
    // Declared last and so destroyed first, while the clock and the monitor are still there.
    asio::io_context io;
};

// Ticks fall at 3 s and 6 s: the first makes the monitor Expiring, which still records, and the
// second makes it Idle.
TEST_F(MonitorTask, GoesIdleAtTheSecondTickAfterAPollAndDropsItsQueue) {
    io.poll();
    drain_monitor_events(*monitor);
    record_monitor_event(*monitor, numbered(1));
    advance_to(2999ms);
    EXPECT_EQ(state_of(*monitor), MonitorState::Active);
    advance_to(3000ms);
    EXPECT_EQ(state_of(*monitor), MonitorState::Expiring);
    record_monitor_event(*monitor, numbered(2));  // still recording
    advance_to(6000ms);
    EXPECT_EQ(state_of(*monitor), MonitorState::Idle);
    // Pops from the queue directly, since a drain would make the monitor Active again.
    EXPECT_FALSE(monitor->queue.pop());
    record_monitor_event(*monitor, numbered(3));
    EXPECT_TRUE(drain_monitor_events(*monitor).empty());
}

TEST_F(MonitorTask, APollWhileExpiringKeepsItRecordingForAnotherFullPeriod) {
    io.poll();
    drain_monitor_events(*monitor);
    advance_to(3000ms);
    ASSERT_EQ(state_of(*monitor), MonitorState::Expiring);
    record_monitor_event(*monitor, numbered(1));
    // This poll returns the state to Active, so the tick at 6 s leads only to Expiring and event 2
    // survives it.
    EXPECT_EQ(drain_monitor_events(*monitor), std::vector<MonitorEvent>{numbered(1)});
    record_monitor_event(*monitor, numbered(2));
    advance_to(6000ms);
    EXPECT_EQ(state_of(*monitor), MonitorState::Expiring);
    EXPECT_EQ(drain_monitor_events(*monitor), std::vector<MonitorEvent>{numbered(2)});
}

TEST_F(MonitorTask, LateTicksFireAtOnceAndTheScheduleStaysOnItsGrid) {
    io.poll();
    drain_monitor_events(*monitor);
    advance_to(7000ms);  // the ticks of 3 s and 6 s, one after the other
    EXPECT_EQ(state_of(*monitor), MonitorState::Idle);
    // Polled at 7 s, yet the next tick is due at 9 s and not at 10 s, because ticks keep to
    // multiples of 3 s from the start.
    drain_monitor_events(*monitor);
    advance_to(8999ms);
    EXPECT_EQ(state_of(*monitor), MonitorState::Active);
    advance_to(9000ms);
    EXPECT_EQ(state_of(*monitor), MonitorState::Expiring);
}

// The tick to Idle first swaps the state and then takes the lock to clear the queue. A poll in
// between makes the state Active again, and the tick has to notice this and leave event 1 in
// place.
TEST(EventMonitor, APollBetweenTheSwapAndTheClearingKeepsTheQueue) {
    EventMonitor monitor;
    drain_monitor_events(monitor);
    record_monitor_event(monitor, numbered(1));
    tick_event_monitor(monitor);
    ASSERT_EQ(state_of(monitor), MonitorState::Expiring);

    std::thread ticker;
    {
        std::unique_lock held(monitor.consumers);  // the tick swaps, then waits here for the queue
        ticker = std::thread([&] { tick_event_monitor(monitor); });
        while (state_of(monitor) != MonitorState::Idle) std::this_thread::yield();
        // A poll's first step; its taking of the queue would wait for this lock too.
        monitor.state.store(static_cast<std::uint8_t>(MonitorState::Active));
    }
    // Joined after the block has given up the lock; inside it, the ticker would wait for the lock
    // and the join for the ticker.
    ticker.join();
    EXPECT_EQ(drain_monitor_events(monitor), std::vector<MonitorEvent>{numbered(1)});
}

TEST(EventMonitor, AnEventRecordedWhileADrainHoldsTheQueueComesWithTheNextDrain) {
    EventMonitor monitor;
    drain_monitor_events(monitor);
    record_monitor_event(monitor, numbered(1));
    // The first latch makes sure the lock is taken before event 2 is recorded, the second that it
    // stays taken until the recording is done. A recorder that needed the lock would hang the
    // test.
    std::latch held(1);
    std::latch recorded(1);
    std::thread drain([&] {
        std::unique_lock busy(monitor.consumers);  // a drain or a clearing in progress
        held.count_down();
        recorded.wait();
    });
    held.wait();
    record_monitor_event(monitor, numbered(2));  // does not wait for the holder
    recorded.count_down();
    drain.join();
    EXPECT_EQ(drain_monitor_events(monitor), (std::vector<MonitorEvent>{numbered(1), numbered(2)}));
}

// Producers that record while a poller drains over and over: every event arrives exactly once,
// each producer's in its order (all of them together fit the queue, so nothing is evicted).
TEST(EventMonitor, ConcurrentRecordsAndDrainsLoseNothing) {
    constexpr int kProducers = 4;
    // A quarter of the capacity each, which stays below the 1000 that separates the producers'
    // number ranges.
    constexpr int kEach = static_cast<int>(MONITOR_QUEUE_CAPACITY) / kProducers;
    EventMonitor monitor;
    drain_monitor_events(monitor);
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) record_monitor_event(monitor, numbered(p * 1000 + i));
            finished.fetch_add(1);
        });
    }
    std::vector<MonitorEvent> seen;
    for (;;) {
        // Read before the drain: once all producers are done, the drain that follows gets whatever
        // is left. Read afterwards, events recorded between the two would be missed.
        const bool last = finished.load() == kProducers;
        auto batch = drain_monitor_events(monitor);
        seen.insert(seen.end(), batch.begin(), batch.end());
        if (last) break;
    }
    for (auto& t : producers) t.join();

    ASSERT_EQ(seen.size(), MONITOR_QUEUE_CAPACITY);
    std::vector<int> next(kProducers, 0);
    for (const auto& event : seen) {
        const int n = std::stoi(std::get<MonitorEvent::Text>(event.value).text);
        // Event 2005 is the sixth of producer 2, so its counter must stand at 5. With the total
        // checked above, this rules out both losses and duplicates.
        ASSERT_EQ(n % 1000, next[n / 1000]++) << "producer " << n / 1000 << " out of order";
    }
}

TEST(EventMonitor, AnyOtherStateByteBreaksTheInvariant) {
    EventMonitor monitor;
    // No state has the value 3, so decoding it has to throw.
    monitor.state.store(3);
    try {
        tick_event_monitor(monitor);
        FAIL() << "no invariant failure";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "EventMonitor stores only MonitorState discriminants");
    }
}

TEST(ChangeSource, DebugFormsAreTheVariantNames) {
    // Listed in the order of the enumerator values from 0 up; reordering the enum means reordering
    // this list.
    const std::vector<std::string> names{"Inventory", "Camera", "App", "Pointer", "Accessibility", "InputMonitoring"};
    for (std::uint8_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(fmt::format("{}", static_cast<ChangeSource>(i)), names[i]);
    }
}

}  // namespace
}  // namespace quilmet::agent_core
