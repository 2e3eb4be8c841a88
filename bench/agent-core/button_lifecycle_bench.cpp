// The button lifecycle from the tap thread's side: what submit_button_press costs the caller, and
// how long a press takes through the queue and the worker thread until its action is carried out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "quilmet/agent-core/runtime/button_worker.hpp"

namespace {

using namespace quilmet::agent_core::input_runtime;
using quilmet::core::binding::Action;
using quilmet::core::binding::ActionKind;
using quilmet::core::binding::Binding;

const std::uint16_t BACK = 3;

void BM_SubmitButtonPress(benchmark::State& state) {
    auto queue = make_button_lifecycle();
    std::optional<Binding> binding = Binding::single(Action(ActionKind::Copy));
    ActionTarget target;
    std::size_t queued = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(submit_button_press(queue.handle, InputSource::hook(7), BACK, 0, binding, target));
        if (++queued == BUTTON_LIFECYCLE_CAPACITY) {
            state.PauseTiming();
            while (queue.events.try_recv()) {
            }
            queued = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_SubmitButtonPress);

// Notes when the worker fires a press's click action.
class Stamp final : public LifecycleEffectSink {
public:
    void apply_lifecycle_effect(LifecycleEffect effect) override {
        if (!std::holds_alternative<lifecycle_effect::Fire>(effect)) return;
        at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
        fired.fetch_add(1, std::memory_order_release);
    }
    std::atomic<std::uint64_t> fired{0};
    std::atomic<std::int64_t> at{0};
};

// From submit_button_press to the dispatcher's Fire, through the queue and "quilmet-buttons".
void BM_PressToAction(benchmark::State& state) {
    auto [handle, events] = make_button_lifecycle();
    auto [stop_tx, stop_rx] = quilmet::runtime::unbounded_channel<ButtonWorkerStop>();
    Stamp stamp;
    std::thread worker([&, events = std::move(events), stop_rx = std::move(stop_rx)]() mutable {
        run_button_worker(std::move(events), std::move(stop_rx), handle.generation, stamp,
                          quilmet::runtime::real_clock());
    });
    std::optional<Binding> binding = Binding::single(Action(ActionKind::Copy));
    ActionTarget target;
    std::vector<double> latencies;
    std::uint64_t seen = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        submit_button_press(handle, InputSource::hook(7), BACK, 0, binding, target);
        while (stamp.fired.load(std::memory_order_acquire) == seen) {
        }
        ++seen;
        auto took = std::chrono::nanoseconds(stamp.at.load(std::memory_order_acquire)) - start.time_since_epoch();
        latencies.push_back(static_cast<double>(took.count()) / 1000.0);
        submit_button_release(handle, InputSource::hook(7), BACK, 0);
    }
    auto [ack_tx, ack_rx] = quilmet::runtime::oneshot<ButtonWorkerAck>();
    (void)stop_tx.send(ButtonWorkerStop{std::move(ack_tx)});
    (void)ack_rx.recv();
    worker.join();

    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["median_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
}
BENCHMARK(BM_PressToAction)->UseRealTime();

}  // namespace
