// The primitives on the input path: the bounded channel's offer and take, the watch's send and borrow.
#include <benchmark/benchmark.h>

#include <thread>

#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/watch.hpp"

namespace {

using namespace quilmet::runtime;

struct InputEvent {
    int kind = 0;
    long long value = 0;
};

// One offer and one take on the same thread (the queue never fills).
void BM_BoundedOfferTake(benchmark::State& state) {
    auto [tx, rx] = channel<InputEvent>(256);
    for (auto _ : state) {
        auto sent = tx.try_send(InputEvent{1, 2});
        benchmark::DoNotOptimize(sent);
        auto got = rx.try_recv();
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_BoundedOfferTake);

// An offer refused because the queue is full (the tap's worst case).
void BM_BoundedOfferFull(benchmark::State& state) {
    auto [tx, rx] = channel<InputEvent>(1);
    (void)tx.try_send(InputEvent{});
    for (auto _ : state) {
        auto refused = tx.try_send(InputEvent{1, 2});
        benchmark::DoNotOptimize(refused);
    }
}
BENCHMARK(BM_BoundedOfferFull);

// Offers from this thread while a consumer thread blocks in recv().
void BM_BoundedOfferToBlockedReceiver(benchmark::State& state) {
    auto [tx, rx] = channel<InputEvent>(1024);
    std::thread consumer([rx = std::move(rx)]() mutable {
        while (rx.recv()) {
        }
    });
    for (auto _ : state) {
        auto sent = tx.try_send(InputEvent{1, 2});
        benchmark::DoNotOptimize(sent);
    }
    { auto gone = std::move(tx); }
    consumer.join();
}
BENCHMARK(BM_BoundedOfferToBlockedReceiver)->UseRealTime();

void BM_WatchSendReplace(benchmark::State& state) {
    auto [tx, rx] = watch<InputEvent>(InputEvent{});
    long long i = 0;
    for (auto _ : state) {
        auto old = tx.send_replace(InputEvent{1, ++i});
        benchmark::DoNotOptimize(old);
    }
}
BENCHMARK(BM_WatchSendReplace);

void BM_WatchSendIfModifiedUnchanged(benchmark::State& state) {
    auto [tx, rx] = watch<InputEvent>(InputEvent{});
    for (auto _ : state) {
        bool modified = tx.send_if_modified([](InputEvent& e) { return e.kind != 0; });
        benchmark::DoNotOptimize(modified);
    }
}
BENCHMARK(BM_WatchSendIfModifiedUnchanged);

void BM_WatchBorrow(benchmark::State& state) {
    auto [tx, rx] = watch<InputEvent>(InputEvent{1, 2});
    for (auto _ : state) {
        auto ref = rx.borrow();
        benchmark::DoNotOptimize(ref->value);
    }
}
BENCHMARK(BM_WatchBorrow);

void BM_WatchBorrowAndUpdate(benchmark::State& state) {
    auto [tx, rx] = watch<InputEvent>(InputEvent{1, 2});
    for (auto _ : state) {
        auto ref = rx.borrow_and_update();
        benchmark::DoNotOptimize(ref->value);
    }
}
BENCHMARK(BM_WatchBorrowAndUpdate);

}  // namespace

BENCHMARK_MAIN();
