// The tap callback's own cost per event (classification and the decision, with a handler that
// answers at once), with events arriving at 1 kHz as from a fast mouse. Each iteration waits for
// the next millisecond tick, then times one callback; the median and the tail are reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "quilmet/hook/tap_callback.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/runtime/clock.hpp"

namespace {

using namespace quilmet;
using Clock = std::chrono::steady_clock;

// Times single calls of the hook's event handler against a simulated input platform and reports
// quantiles. Each benchmark fills in one event shape and passes it to run_at_1khz, which builds
// the sender, the context and the event reference once and reuses them in the loop. Only the
// handler call lies between the two clock reads, so the wait for the tick stays out of both the
// samples and the manual time.
void run_at_1khz(benchmark::State& state, platform::sim::SimEvent event) {
    platform::sim::ScopedSimInput sim;
    auto sender = sim.hid->add_registry_entry({0, {{"Product", std::string("Bench Mouse")}}, 0});
    // An id set by the caller only marks the event as having a sender; it is replaced by the one
    // the simulated registry just returned.
    if (event.hid_sender_id) event.hid_sender_id = sender;
    hook::TapCallbackContext context{std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<std::atomic<std::uint64_t>>(0),
                                     std::make_shared<hook::HookLifecycle>(runtime::real_clock()),
                                     std::make_shared<const std::function<hook::TapDecision(hook::HookEvent)>>(
                                         [](hook::HookEvent) { return hook::TapDecision::Pass; }),
                                     sim.events};
    auto ref = sim.events->make_event(event);
    std::vector<double> samples;
    auto next = Clock::now();
    for (auto _ : state) {
        // Counts from the previous deadline, not from the current time, so one late wake-up does
        // not shift the later ticks.
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        auto start = Clock::now();
        auto decision = hook::handle_tap_event(context, 0, event.type, ref);
        auto took = Clock::now() - start;
        benchmark::DoNotOptimize(decision);
        samples.push_back(std::chrono::duration<double, std::nano>(took).count());
        // In seconds, as the library expects; UseManualTime on the registrations makes this the
        // iteration's time.
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    sim.events->release(ref);
    std::sort(samples.begin(), samples.end());
    // The index is truncated: 3000 samples give 1500 for p50, 2970 for p99 and 2997 for p999. At
    // least one sample must exist.
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["p999_ns"] = at(0.999);
    state.counters["max_ns"] = samples.back();
}

void BM_TapCallbackMotion(benchmark::State& state) {
    platform::sim::SimEvent e;
    e.type = platform::kCGEventMouseMoved;
    e.integer_fields = {{4, 3}, {5, -1}};
    run_at_1khz(state, e);
}
// At one event per millisecond this runs for about three seconds, and only two samples lie above
// the p999 index.
BENCHMARK(BM_TapCallbackMotion)->UseManualTime()->Iterations(3000);

// A click from a known sender: one cached source lookup.
void BM_TapCallbackClickWithSource(benchmark::State& state) {
    platform::sim::SimEvent e;
    e.type = platform::kCGEventOtherMouseDown;
    e.integer_fields = {{3, 3}};
    e.hid_sender_id = 1;
    run_at_1khz(state, e);
}
BENCHMARK(BM_TapCallbackClickWithSource)->UseManualTime()->Iterations(3000);

void BM_TapCallbackScroll(benchmark::State& state) {
    platform::sim::SimEvent e;
    e.type = platform::kCGEventScrollWheel;
    e.integer_fields = {{11, 1}};
    e.double_fields = {{93, 1.0}};
    e.hid_sender_id = 1;
    run_at_1khz(state, e);
}
BENCHMARK(BM_TapCallbackScroll)->UseManualTime()->Iterations(3000);

void BM_TapCallbackOwnEvent(benchmark::State& state) {
    platform::sim::SimEvent e;
    e.type = platform::kCGEventLeftMouseDown;
    e.integer_fields = {{42, hook::INJECTED_EVENT_MARKER}};
    run_at_1khz(state, e);
}
BENCHMARK(BM_TapCallbackOwnEvent)->UseManualTime()->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
