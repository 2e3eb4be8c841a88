// record_monitor_event, which the hook handler calls for every tapped event: idle (nobody polls)
// and active with a full queue (each record drops the oldest). Beside each active figure, the
// baseline: the same record into a deque behind a try-locked reader-writer cell, as the monitor
// recorded before its queue became lock-free.
#include <benchmark/benchmark.h>

#include <deque>
#include <optional>

#include "quilmet/agent-core/event_monitor.hpp"
#include "quilmet/runtime/rw_cell.hpp"

namespace {

using namespace quilmet::agent_core;
using quilmet::ipc::MonitorEvent;

// The baseline's record: drop the oldest at capacity, give up on a busy cell.
struct LockedDequeMonitor {
    quilmet::runtime::RwCell<std::deque<MonitorEvent>> queue;

    void record(MonitorEvent event) {
        std::optional<MonitorEvent> dropped;
        auto locked = queue.try_write();
        if (!locked || queue.is_poisoned()) return;
        if ((*locked)->size() >= MONITOR_QUEUE_CAPACITY) {
            dropped.emplace(std::move((*locked)->front()));
            (*locked)->pop_front();
        }
        (*locked)->push_back(std::move(event));
    }
};

void BM_RecordWhileIdle(benchmark::State& state) {
    EventMonitor monitor;
    for (auto _ : state) record_monitor_event(monitor, MonitorEvent{MonitorEvent::Pair{1.5f, -2.0f}});
}
BENCHMARK(BM_RecordWhileIdle);

void BM_RecordWhileActive(benchmark::State& state) {
    EventMonitor monitor;
    drain_monitor_events(monitor);
    for (std::size_t i = 0; i < MONITOR_QUEUE_CAPACITY; ++i) {
        record_monitor_event(monitor, MonitorEvent{MonitorEvent::Pair{0.0f, 0.0f}});
    }
    for (auto _ : state) record_monitor_event(monitor, MonitorEvent{MonitorEvent::Pair{1.5f, -2.0f}});
}
BENCHMARK(BM_RecordWhileActive);

void BM_BaselineLockedDequeRecord(benchmark::State& state) {
    LockedDequeMonitor monitor;
    for (std::size_t i = 0; i < MONITOR_QUEUE_CAPACITY; ++i)
        monitor.record(MonitorEvent{MonitorEvent::Pair{0.0f, 0.0f}});
    for (auto _ : state) monitor.record(MonitorEvent{MonitorEvent::Pair{1.5f, -2.0f}});
}
BENCHMARK(BM_BaselineLockedDequeRecord);

// A key event carries its text, which the record owns.
void BM_RecordTextWhileActive(benchmark::State& state) {
    EventMonitor monitor;
    drain_monitor_events(monitor);
    for (auto _ : state) record_monitor_event(monitor, MonitorEvent{MonitorEvent::Text{"keyDown a", true}});
}
BENCHMARK(BM_RecordTextWhileActive);

void BM_BaselineLockedDequeRecordText(benchmark::State& state) {
    LockedDequeMonitor monitor;
    for (auto _ : state) monitor.record(MonitorEvent{MonitorEvent::Text{"keyDown a", true}});
}
BENCHMARK(BM_BaselineLockedDequeRecordText);

}  // namespace

BENCHMARK_MAIN();
