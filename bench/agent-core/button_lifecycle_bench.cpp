// The button lifecycle from the tap thread's side: what submit_button_press costs the caller, and
// how long a press takes through the queue and the worker thread until its action is carried out,
// and how late a held long press fires beside a bare timed wait.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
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
        benchmark::DoNotOptimize(
            submit_button_press(queue.handle, InputSource::hook(7), std::nullopt, BACK, 0, binding, target));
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
    // Members by reference, not a structured binding: clang 14 lets no lambda capture a binding.
    auto lifecycle = make_button_lifecycle();
    auto& handle = lifecycle.handle;
    auto& events = lifecycle.events;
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
        submit_button_press(handle, InputSource::hook(7), std::nullopt, BACK, 0, binding, target);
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

// Notes when each source's long action is carried out.
class LongStamp final : public LifecycleEffectSink {
public:
    static constexpr std::size_t SOURCES = 16;
    void apply_lifecycle_effect(LifecycleEffect effect) override {
        const auto* fire = std::get_if<lifecycle_effect::FireAction>(&effect);
        if (!fire) return;
        const auto* hook = std::get_if<HookSource>(&fire->press.press.source.value);
        if (!hook || hook->thread_id >= SOURCES) return;
        at[hook->thread_id].store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                  std::memory_order_relaxed);
        fired.fetch_add(1, std::memory_order_release);
    }
    std::atomic<std::uint64_t> fired{0};
    std::array<std::atomic<std::int64_t>, SOURCES> at{};
};

double percentile(std::vector<double>& v, std::size_t num, std::size_t den) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * num / den)];
}

// Long presses held past their deadline on 16 sources, pressed 1.3 ms apart so the deadlines fall
// anywhere between the worker's waits: lateness = long action carried out - deadline. Beside it, at
// the same moments, a bare wait_until on another thread, each 650 µs after one of those deadlines.
void BM_LongPressLateness(benchmark::State& state) {
    const auto& clock = quilmet::runtime::real_clock();
    auto lifecycle = make_button_lifecycle(clock);
    auto& handle = lifecycle.handle;
    auto& events = lifecycle.events;
    auto [stop_tx, stop_rx] = quilmet::runtime::unbounded_channel<ButtonWorkerStop>();
    LongStamp stamp;
    std::thread worker([&, events = std::move(events), stop_rx = std::move(stop_rx)]() mutable {
        run_button_worker(std::move(events), std::move(stop_rx), handle.generation, stamp, clock);
    });
    std::optional<Binding> binding = Binding::long_press(
        quilmet::core::binding::LongPressBinding{Action(ActionKind::Copy), Action(ActionKind::Paste)});
    ActionTarget target;
    std::vector<double> late;
    std::vector<double> bare;
    std::uint64_t seen = 0;
    for (auto _ : state) {
        std::array<std::chrono::steady_clock::time_point, LongStamp::SOURCES> deadline{};
        for (std::size_t i = 0; i < LongStamp::SOURCES; ++i) {
            deadline[i] = clock.now() + LONG_PRESS_DELAY;  // at or before the press's own
            submit_button_press(handle, InputSource::hook(i), std::nullopt, BACK, 0, binding, target);
            clock.sleep_for(std::chrono::microseconds(1300));
        }
        std::thread baseline([&] {
            for (auto at : deadline) {
                auto until = at + std::chrono::microseconds(650);
                clock.wait_until(std::make_shared<quilmet::runtime::detail::Signal>(), until);
                bare.push_back(static_cast<double>((clock.now() - until).count()) / 1000.0);
            }
        });
        seen += LongStamp::SOURCES;
        while (stamp.fired.load(std::memory_order_acquire) < seen) {
            std::this_thread::yield();
        }
        baseline.join();
        for (std::size_t i = 0; i < LongStamp::SOURCES; ++i) {
            auto at = std::chrono::nanoseconds(stamp.at[i].load(std::memory_order_relaxed));
            late.push_back(static_cast<double>((at - deadline[i].time_since_epoch()).count()) / 1000.0);
            submit_button_release(handle, InputSource::hook(i), BACK, 0);
        }
    }
    auto [ack_tx, ack_rx] = quilmet::runtime::oneshot<ButtonWorkerAck>();
    (void)stop_tx.send(ButtonWorkerStop{std::move(ack_tx)});
    (void)ack_rx.recv();
    worker.join();

    if (late.empty()) return;
    double late_p50 = percentile(late, 1, 2), late_max = late.back();
    double bare_p50 = percentile(bare, 1, 2), bare_max = bare.back();
    state.counters["late_p50_us"] = late_p50;
    state.counters["late_max_us"] = late_max;
    state.counters["bare_p50_us"] = bare_p50;
    state.counters["bare_max_us"] = bare_max;
    state.counters["p50_ratio"] = late_p50 / bare_p50;
    state.counters["max_ratio"] = late_max / bare_max;
}
BENCHMARK(BM_LongPressLateness)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
