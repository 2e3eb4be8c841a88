// The shared receiver lease, which every background write and device request takes: without
// waiting, awaited on a runtime, and from 8 threads at once.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quilmet/device/receiver_access.hpp"

namespace {

using namespace quilmet::device;

ReceiverAccess& process_access() {
    static ReceiverAccess access;
    return access;
}

// The watchers' form: never waits.
void BM_SharedLeaseTryAcquireRelease(benchmark::State& state) {
    auto& access = process_access();
    for (auto _ : state) {
        auto lease = try_acquire_receiver_access_shared(access);
        benchmark::DoNotOptimize(lease);
    }
}
BENCHMARK(BM_SharedLeaseTryAcquireRelease);
BENCHMARK(BM_SharedLeaseTryAcquireRelease)->Threads(8);

asio::awaitable<void> acquire_in_a_loop(benchmark::State& state) {
    auto& access = process_access();
    for (auto _ : state) {
        auto lease = co_await acquire_receiver_access_shared(access);
        benchmark::DoNotOptimize(lease);
    }
}

// The writers' form: awaited on the thread's own runtime.
void BM_SharedLeaseAcquireRelease(benchmark::State& state) {
    asio::io_context io;
    asio::co_spawn(io, acquire_in_a_loop(state), asio::detached);
    io.run();
}
BENCHMARK(BM_SharedLeaseAcquireRelease);
BENCHMARK(BM_SharedLeaseAcquireRelease)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
