// record_monitor_event, which the hook handler calls for every tapped event: idle (nobody polls)
// and active with a full queue (each record drops the oldest).
#include <benchmark/benchmark.h>

#include "quilmet/agent-core/event_monitor.hpp"

namespace {

using namespace quilmet::agent_core;
using quilmet::ipc::MonitorEvent;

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

// A key event carries its text, which the record owns.
void BM_RecordTextWhileActive(benchmark::State& state) {
    EventMonitor monitor;
    drain_monitor_events(monitor);
    for (auto _ : state) record_monitor_event(monitor, MonitorEvent{MonitorEvent::Text{"keyDown a", true}});
}
BENCHMARK(BM_RecordTextWhileActive);

}  // namespace

BENCHMARK_MAIN();
