// Request and reply through a channel against a zero-latency scripted transport that answers
// every write at once: per-request latency (median and tail) and allocations, plain and bounded
// by a deadline, beside the floor of the same hand-off done bare (an asio post ping-pong between
// the caller's context and a second thread's, run in the same process); requests per second with
// one and several callers, and the reader's own cost per report.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/hidpp/reader.hpp"
#include "quilmet/hidpp/request.hpp"

// Every allocation of the process, and those of the calling thread alone.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
thread_local std::uint64_t t_allocations = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace quilmet;
using namespace quilmet::hidpp;

// Answers every written report with the same report through the reader, keeping nothing: only
// the hand-off itself is the transport's cost.
class EchoTransport final : public hid::HidTransport {
  public:
    EchoTransport() : ready_(pump_.get_executor(), 64), pump_thread_([this] { pump_.run(); }) {}
    ~EchoTransport() override {
        guard_.reset();
        pump_.stop();
        pump_thread_.join();
    }
    std::uint16_t vendor_id() const override { return 0x046D; }
    std::uint16_t product_id() const override { return 0x4082; }
    bool is_connected() const override { return true; }
    hid::ReportSupport supported_reports() const override { return {}; }

    asio::awaitable<hid::TransportResult<std::size_t>> write_report(
        std::span<const std::uint8_t> report) override {
        Frame f{};
        f.len = std::min(report.size(), f.bytes.size());
        std::copy_n(report.begin(), f.len, f.bytes.begin());
        (void)ready_.try_send(std::error_code{}, f);
        co_return report.size();
    }
    asio::awaitable<hid::TransportResult<std::size_t>> read_report(std::span<std::uint8_t> buffer) override {
        auto [ec, f] = co_await ready_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return err(hid::TransportIoError(hid::TransportIoError::Cancelled{}));
        const std::size_t n = std::min(f.len, buffer.size());
        std::copy_n(f.bytes.begin(), n, buffer.begin());
        co_return n;
    }
    asio::awaitable<hid::TransportResult<std::vector<std::uint8_t>>> get_report_descriptor() override {
        co_return err(hid::TransportIoError(hid::TransportIoError::Cancelled{}));
    }

  private:
    struct Frame {
        std::array<std::uint8_t, kLongReportLen> bytes;
        std::size_t len;
    };
    asio::io_context pump_;  // owns the channel's executor; the reader runs its own context
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(pump_);
    asio::experimental::concurrent_channel<void(std::error_code, Frame)> ready_;
    std::thread pump_thread_;
};

std::shared_ptr<HidppChannel> echo_channel() {
    return std::move(open_hidpp_raw_channel(std::make_shared<EchoTransport>())).value();
}

ReplyMatcher match(Header h) {
    return [h](const HidppMessage& m) { return m.header() == h; };
}

// Runs `callers` requests at once (distinct headers, so none parks) and waits for all; with
// `bounded`, each under a one-second deadline that never fires.
void run_batch(asio::io_context& ctx, const std::shared_ptr<HidppChannel>& channel, int callers,
               int& failures, bool bounded = false) {
    int done = 0;
    for (int i = 0; i < callers; ++i) {
        Header h{0x01, static_cast<std::uint8_t>(i + 1), 0x1A};
        asio::co_spawn(
            ctx,
            [&, h]() -> asio::awaitable<void> {
                auto message = HidppMessage::make_short(h[0], h[1], h[2]);
                if (bounded) {
                    const auto& clock = runtime::real_clock();
                    auto r = co_await with_deadline_write_first(clock, clock.now() + std::chrono::seconds(1),
                                                                request(channel, message, match(h)));
                    failures += !(r && *r);
                } else {
                    auto r = co_await request(channel, message, match(h));
                    failures += !r;
                }
                ++done;
            },
            asio::detached);
    }
    ctx.restart();
    while (done < callers) ctx.run_one();
}

struct Samples {
    std::vector<double> micros;
    std::uint64_t allocations = 0;
    std::uint64_t caller_allocations = 0;

    void report(benchmark::State& state) {
        std::sort(micros.begin(), micros.end());
        auto at = [&](double q) {
            return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
        };
        const auto n = static_cast<double>(micros.size());
        state.counters["p50_us"] = at(0.5);
        state.counters["p99_us"] = at(0.99);
        state.counters["max_us"] = micros.back();
        state.counters["allocs"] = static_cast<double>(allocations) / n;
        state.counters["caller_allocs"] = static_cast<double>(caller_allocations) / n;
        state.SetItemsProcessed(state.iterations());
    }
};

template <class Step>
void sample(benchmark::State& state, Samples& samples, Step step) {
    for (auto _ : state) {
        const auto all = g_allocations.load(std::memory_order_relaxed);
        const auto mine = t_allocations;
        auto start = std::chrono::steady_clock::now();
        step();
        samples.micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        samples.allocations += g_allocations.load(std::memory_order_relaxed) - all;
        samples.caller_allocations += t_allocations - mine;
    }
}

// The floor: the caller posts to a second thread's context, which posts back; the caller runs
// its own context until the answer is in, as a request waits for the reader's reply.
void BM_PostPingPong(benchmark::State& state) {
    asio::io_context ctx;
    asio::io_context other(1);
    auto guard = asio::make_work_guard(other);
    std::thread peer([&] { other.run(); });
    Samples samples;
    samples.micros.reserve(1 << 20);
    sample(state, samples, [&] {
        bool back = false;
        asio::post(other, [&] { asio::post(ctx, [&] { back = true; }); });
        ctx.restart();
        auto work = asio::make_work_guard(ctx);
        while (!back) ctx.run_one();
    });
    guard.reset();
    peer.join();
    samples.report(state);
}
BENCHMARK(BM_PostPingPong)->UseRealTime();

void BM_RequestLatency(benchmark::State& state) {
    const bool bounded = state.range(0) != 0;
    asio::io_context ctx;
    auto channel = echo_channel();
    int failures = 0;
    Samples samples;
    samples.micros.reserve(1 << 20);
    sample(state, samples, [&] { run_batch(ctx, channel, 1, failures, bounded); });
    samples.report(state);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_RequestLatency)->ArgName("bounded")->Arg(0)->Arg(1)->UseRealTime();

void BM_RequestThroughput(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    asio::io_context ctx;
    auto channel = echo_channel();
    int failures = 0;
    for (auto _ : state) run_batch(ctx, channel, callers, failures);
    state.counters["failures"] = failures;
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * callers), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestThroughput)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

class NullListener : public EventListener {
  public:
    void on_report(const HidppMessage& m, bool matched) override {
        benchmark::DoNotOptimize(m.byte1() + matched);
    }
};

// One report through classification, a pending table with two unrelated requests and one late
// entry, and one listener; no observer and trace off, as in normal runs.
void BM_ReaderPerReport(benchmark::State& state) {
    auto table = std::make_shared<PendingTable>();
    std::vector<ReplyReceiver> keep;
    for (std::uint8_t f : {0x02, 0x03}) {
        auto [tx, rx] = detail::make_oneshot<HidppMessage>();
        keep.push_back(std::move(rx));
        Header h{0x01, f, 0x1A};
        table->lock_table()->in_flight.push_back(
            PendingEntry{match(h), f, 0, std::move(tx), h, HidppMessage::make_short(h[0], h[1], h[2])});
    }
    Header late{0x01, 0x04, 0x1A};
    table->lock_table()->late_replies.push_back(
        LateReplyEntry{runtime::real_clock().now(), match(late), 1, late,
                       HidppMessage::make_short(late[0], late[1], late[2])});
    auto listeners = std::make_shared<ListenerRegistry>();
    listeners->insert(1, std::make_shared<NullListener>());
    ReaderParts parts{nullptr, table, listeners, nullptr, &runtime::real_clock()};
    const std::vector<std::uint8_t> report{0x10, 0x01, 0x09, 0x00, 0x01, 0x02, 0x03};  // a notification
    for (auto _ : state) handle_input_report(parts, report);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReaderPerReport);

}  // namespace

BENCHMARK_MAIN();
