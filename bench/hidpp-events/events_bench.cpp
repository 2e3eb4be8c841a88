// The per-report costs on the reader thread: a listener of another feature turning a report
// down, a decode, and the fan-out to subscriber queues; and the feature table lookup of the walk.

#include <benchmark/benchmark.h>

#include <vector>

#include "quilmet/hidpp/decoders.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/feature_table.hpp"

namespace {

using namespace quilmet::hidpp;

const HidppMessage kWheel = HidppMessage::make_short(2, 5, 0x00, std::vector<std::uint8_t>{0x15, 0x01, 0x02});

void BM_DecoderRejectsOtherFeature(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(decode_hires_wheel_event(kWheel, false, 2, 6));
}
BENCHMARK(BM_DecoderRejectsOtherFeature);

void BM_DecodeWheelMovement(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(decode_hires_wheel_event(kWheel, false, 2, 5));
}
BENCHMARK(BM_DecodeWheelMovement);

void BM_PublishToSubscribers(benchmark::State& state) {
    SubscriberList<HiResWheelEvent> list;
    std::vector<EventReceiver<HiResWheelEvent>> receivers;
    for (int i = 0; i < state.range(0); ++i) receivers.push_back(list.subscribe());
    const HiResWheelEvent event{HiResWheelEvent::WheelMovement{true, 5, 258}};
    for (auto _ : state) {
        list.publish(event);
        for (auto& rx : receivers) benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(BM_PublishToSubscribers)->Arg(1)->Arg(4);

void BM_LookupFeature(benchmark::State& state) {
    (void)init_feature_table();
    std::uint16_t ids[] = {0x2121, 0x1B04, 0x1234, 0x8310};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(lookup_feature(ids[i++ & 3]));
}
BENCHMARK(BM_LookupFeature);

}  // namespace

BENCHMARK_MAIN();
