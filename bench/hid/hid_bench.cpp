// The HID callbacks' hot paths: queueing an input report with a recycled buffer and handing it
// to the reader, and broadcasting one hot-plug event to the watchers.

#include <benchmark/benchmark.h>

#include <array>

#include "quilmet/korvane/device.hpp"
#include "quilmet/korvane/manager.hpp"

namespace {

using namespace quilmet::korvane;

void BM_InputReportRoundTrip(benchmark::State& state) {
    InputReportContext ctx;
    std::array<std::uint8_t, 20> report{0x11, 0x01, 0x0b, 0x10};
    std::array<std::uint8_t, 20> out{};
    for (auto _ : state) {
        ctx.on_report(report);
        auto r = ctx.reports.try_pop();
        std::copy(r->begin(), r->end(), out.begin());
        ctx.recycle(std::move(*r));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_InputReportRoundTrip);

// A reader that fell behind: every report displaces the oldest queued one.
void BM_InputReportIntoAFullQueue(benchmark::State& state) {
    InputReportContext ctx;
    std::array<std::uint8_t, 20> report{0x11, 0x01};
    for (std::size_t i = 0; i < kReportQueueCapacity; ++i) ctx.on_report(report);
    for (auto _ : state) ctx.on_report(report);
}
BENCHMARK(BM_InputReportIntoAFullQueue);

void BM_HotplugBroadcast(benchmark::State& state) {
    ManagerContext ctx;
    std::vector<std::shared_ptr<WatcherQueue>> queues;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        queues.push_back(std::make_shared<WatcherQueue>());
        ctx.watchers.emplace_back(static_cast<std::uint64_t>(i), queues.back());
    }
    HotplugEvent event{HotplugKind::Connected, RegistryEntryId{42}};
    for (auto _ : state) {
        ctx.broadcast(event);
        for (auto& q : queues) benchmark::DoNotOptimize(q->events.try_pop());
    }
}
BENCHMARK(BM_HotplugBroadcast)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
