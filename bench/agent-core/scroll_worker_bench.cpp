// The smooth-scroll worker's cost per frame: one wake-up that steps every due animation and posts
// its frame (through a poster that only counts), for one and for four streams, and a delta that
// joins a running animation (the catch-up path taken for each notch of a fast wheel).
#include <benchmark/benchmark.h>

#include "quilmet/agent-core/runtime/scroll_worker.hpp"

namespace {

using namespace quilmet::agent_core::input_runtime;
using namespace std::chrono_literals;
using quilmet::runtime::Instant;

class CountingPoster final : public ScrollPoster {
public:
    void post_smooth(const quilmet::hook::ScrollDelta& delta, quilmet::inject::ScrollPhase) override {
        benchmark::DoNotOptimize(delta);
        ++posted;
    }
    void post_precise(const quilmet::hook::ScrollDelta& delta) override {
        benchmark::DoNotOptimize(delta);
        ++posted;
    }
    std::size_t posted = 0;
};

InputSource stream(std::uint64_t n) { return InputSource{HookSource{n}}; }

void BM_ScrollFrame(benchmark::State& state) {
    const auto streams = static_cast<std::uint64_t>(state.range(0));
    CountingPoster poster;
    auto scroll = start_scroll_state(0x80 | 14, 0);
    Instant now = Instant{} + 1000s;
    for (std::uint64_t s = 0; s < streams; ++s) {
        apply_scroll_output(scroll, poster, ScrollOutput{ScrollOutput::Delta{ScrollMode{ScrollMode::Animated{now}}, 0,
                                                                             stream(s), 0.0, 3.0}});
    }
    for (auto _ : state) {
        auto wake = next_scroll_wake(scroll);
        if (!wake) {
            // Every animation finished: start the next ones at once, outside the timing.
            state.PauseTiming();
            for (std::uint64_t s = 0; s < streams; ++s) {
                apply_scroll_output(scroll, poster, ScrollOutput{ScrollOutput::Delta{
                                                        ScrollMode{ScrollMode::Animated{now}}, 0, stream(s), 0.0, 3.0}});
            }
            state.ResumeTiming();
            continue;
        }
        now = *wake;
        step_due_scrolls(scroll, poster, now);
    }
    state.counters["frames"] = static_cast<double>(poster.posted);
}
BENCHMARK(BM_ScrollFrame)->Arg(1)->Arg(4);

void BM_ScrollDeltaJoinsAnimation(benchmark::State& state) {
    CountingPoster poster;
    auto scroll = start_scroll_state(0x80 | 14, 0);
    Instant now = Instant{} + 1000s;
    for (auto _ : state) {
        now += 4ms;  // a fast wheel: notches faster than frames
        apply_scroll_output(scroll, poster, ScrollOutput{ScrollOutput::Delta{ScrollMode{ScrollMode::Animated{now}}, 0,
                                                                             stream(1), 0.0, 1.0}});
    }
}
BENCHMARK(BM_ScrollDeltaJoinsAnimation);

}  // namespace
