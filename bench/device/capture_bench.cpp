// The per-report costs of a held gesture source on the reader thread: one movement through the
// hold (classification included) and packing the input it sends.

#include <benchmark/benchmark.h>

#include "quilmet/device/session/gesture_accum.hpp"

namespace {

using namespace quilmet::device;
using quilmet::core::binding::ButtonKind;

// A movement that never commits (the axes stay tied), so every report is classified in full.
void BM_MovementStepUncommitted(benchmark::State& state) {
    const auto& clock = quilmet::runtime::real_clock();
    std::optional<GestureHold> hold = GestureHold{};
    hold->button = ButtonKind::GestureButton;
    hold->accumulator.arm(clock.now() - std::chrono::seconds(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(step_gesture_movement(hold, 3, 3, clock));
    }
}
BENCHMARK(BM_MovementStepUncommitted);

// Arming, a committing swipe and the input it makes.
void BM_ClassifyToCommit(benchmark::State& state) {
    const auto& clock = quilmet::runtime::real_clock();
    const auto armed = clock.now() - std::chrono::seconds(1);
    for (auto _ : state) {
        GestureAccumulator a;
        a.arm(armed);
        auto d = classify_gesture_swipe(a, 80, 10, clock);
        benchmark::DoNotOptimize(CaptureInput::gesture(*d, ButtonKind::GestureButton).bits());
    }
}
BENCHMARK(BM_ClassifyToCommit);

}  // namespace

BENCHMARK_MAIN();
