// Request and reply through a channel against a zero-latency scripted transport that answers
// every write at once: per-request latency (median and tail), plain and bounded by a deadline
// (which runs the request on a lane of its own), requests per second with one and several
// callers, and the reader's own cost per report.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/hidpp/reader.hpp"
#include "quilmet/hidpp/request.hpp"
#include "quilmet/testing/fake_hid_transport.hpp"

namespace {

using namespace quilmet;
using namespace quilmet::hidpp;
using quilmet::testing::FakeHidTransport;

std::shared_ptr<HidppChannel> echo_channel() {
    auto transport = std::make_shared<FakeHidTransport>();
    transport->set_responder([](FakeHidTransport& t, std::span<const std::uint8_t> r) {
        t.push_input(std::vector<std::uint8_t>(r.begin(), r.end()));
    });
    return std::move(open_hidpp_raw_channel(transport)).value();
}

ReplyMatcher match(Header h) {
    return [h](const HidppMessage& m) { return m.header() == h; };
}

// Runs `callers` requests at once (distinct headers, so none parks) and waits for all; with
// `bounded`, each under a one-second deadline that never fires.
void run_batch(asio::io_context& ctx, const std::shared_ptr<HidppChannel>& channel, int callers, int& failures,
               bool bounded = false) {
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

void BM_RequestLatency(benchmark::State& state) {
    const bool bounded = state.range(0) != 0;
    asio::io_context ctx;
    auto channel = echo_channel();
    int failures = 0;
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        run_batch(ctx, channel, 1, failures, bounded);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
    state.counters["failures"] = failures;
    state.SetItemsProcessed(state.iterations());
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
    void on_report(const HidppMessage& m, bool matched) override { benchmark::DoNotOptimize(m.byte1() + matched); }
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
    table->lock_table()->late_replies.push_back(LateReplyEntry{runtime::real_clock().now(), match(late), 1, late,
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
