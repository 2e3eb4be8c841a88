// The agent client against a real server on a local socket: the round trip of one
// protocol-version call (median and 99th percentile) beside the same exchange made with blocking
// system calls, and calls per second with 100 callers on one connection beside one caller.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/ipc/client.hpp"
#include "quilmet/ipc/server.hpp"

namespace {

using namespace quilmet::ipc;
using Clock = std::chrono::steady_clock;

// Measures the agent client over a local socket against a server in the same process. Server runs
// its io_context on a thread of its own, while the benchmarks drive a second io_context on the
// benchmark thread: they spawn a coroutine, then run_until turns the context until a flag or
// counter says it has finished. The blocking benchmark leaves the client out and exchanges frames
// on a raw descriptor. Each benchmark declares its Server first, so the server outlives the
// connection made to it.
class VersionHandler final : public AgentHandler {
  public:
    // Answers any request with the same small reply and never suspends, so handler work adds next
    // to nothing to the measured time.
    asio::awaitable<std::optional<AgentResponse>> serve(RequestContext, AgentRequest) override {
        co_return AgentResponse(response::ProtocolVersion{AGENT_PROTOCOL_VERSION});
    }
};

// A server on its own thread, serving a socket in a fresh temporary directory.
class Server {
  public:
    Server() : work_(asio::make_work_guard(io_)) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quilmet-bench-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so the string must be writable and
        // holds the real path afterwards.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        name_ = LocalSocketName{(dir_ / "agent.sock").string()};
        auto listener = bind_local_listener(name_);
        if (!listener) std::abort();
        auto registered = register_local_listener(io_.get_executor(), std::move(*listener));
        if (!registered) std::abort();
        asio::co_spawn(io_,
                       serve_local_listener(std::move(*registered), std::make_shared<VersionHandler>(), {},
                                            io_.get_executor()),
                       asio::detached);
        // Started last, when the serving coroutine is already queued and the members it relies on
        // are set.
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even while the serving coroutine is still waiting. The join has to
    // come before the directory is removed and the members are destroyed, since the thread uses
    // io_. The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Server() {
        work_.reset();
        io_.stop();
        thread_.join();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const LocalSocketName& name() const { return name_; }

  private:
    asio::io_context io_;
    // Keeps run() from returning when no work is pending. It is built from io_, so it must stay
    // declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::filesystem::path dir_;
    LocalSocketName name_;
    std::thread thread_;
};

RequestContext context() {
    // The deadline counts from the moment of the call, so each request needs a new context; a
    // shared one would run out during a long run.
    return RequestContext{Clock::now() + std::chrono::seconds(10), TraceContext{}};
}

// Runs the client's io_context on this thread until `done`.
template <class Done>
void run_until(asio::io_context& io, Done done) {
    while (!done()) io.run_one();
}

// Gives an empty optional if the connection fails. The coroutine writes to this function's locals
// by reference, so the function must not return before `finished` is set, which run_until ensures.
std::optional<AgentClient> connect(asio::io_context& io, const LocalSocketName& name) {
    std::optional<AgentClient> client;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto connected = co_await connect_agent_client(name);
            if (connected) client = std::move(*connected);
            finished = true;
        },
        asio::detached);
    run_until(io, [&] { return finished; });
    return client;
}

// Sorts the caller's vector in place and adds no counters when it is empty. With 20000 samples the
// median is read at index 10000 and the 99th percentile at index 19800.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_ClientVersionRoundTrip(benchmark::State& state) {
    Server server;
    asio::io_context io;
    auto client = connect(io, server.name());
    if (!client) {
        state.SkipWithError("could not connect");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        // The span covers spawning the coroutine and turning the io_context as well as the
        // exchange itself, which is the cost a caller of the client sees.
        const auto start = Clock::now();
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto result = co_await call_agent_rpc(*client, context(), request::ProtocolVersion{});
                benchmark::DoNotOptimize(result);
                done = true;
            },
            asio::detached);
        run_until(io, [&] { return done; });
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report_percentiles(state, micros);
}

// The baseline: the same request and reply bytes over the same server with blocking calls.
void BM_BlockingFrameRoundTrip(benchmark::State& state) {
    Server server;
    auto fd = connect_local_socket(server.name());
    if (!fd) {
        state.SkipWithError("could not connect");
        return;
    }
    FrameReader reader;
    std::vector<double> micros;
    std::uint64_t id = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // A new writer for each request, so pending() holds this one frame and nothing left from
        // the last.
        FrameWriter writer;
        RequestEnvelope envelope;
        envelope.value = RequestEnvelope::Request{context(), id++, AgentRequest(request::ProtocolVersion{})};
        (void)encode_agent_client_message(writer, std::move(envelope));
        auto out = writer.pending();
        // A partial write aborts and is not resumed: the frame is small and is expected to go out
        // in one call.
        if (::write(*fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::abort();
        for (;;) {
            // Looks for a complete frame among the buffered bytes before reading, so read() is
            // called only when more are needed. The bytes go straight into the reader's own room,
            // and commit tells it how many arrived.
            auto frame = reader.next_frame();
            if (frame && *frame) {
                benchmark::DoNotOptimize(decode_response_envelope(**frame));
                break;
            }
            auto room = reader.prepare();
            const ssize_t n = ::read(*fd, room.data(), room.size());
            // Zero means the server closed the connection, so no reply can follow.
            if (n <= 0) std::abort();
            reader.commit(static_cast<std::size_t>(n));
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(*fd);
    report_percentiles(state, micros);
}

// `callers` coroutines, each making calls one after another on one shared connection.
void BM_ClientCallsPerSecond(benchmark::State& state) {
    const auto callers = static_cast<int>(state.range(0));
    constexpr int kCallsPerCaller = 20;
    Server server;
    asio::io_context io;
    auto client = connect(io, server.name());
    if (!client) {
        state.SkipWithError("could not connect");
        return;
    }
    std::int64_t calls = 0;
    for (auto _ : state) {
        // Set to the full count before the first coroutine runs. A plain int is enough, because
        // all the callers run on this thread inside run_until.
        int running = callers;
        for (int c = 0; c < callers; ++c) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    for (int i = 0; i < kCallsPerCaller; ++i) {
                        // Each caller awaits its reply before the next call, so at most `callers`
                        // requests are in flight.
                        auto result = co_await call_agent_rpc(*client, context(), request::ProtocolVersion{});
                        benchmark::DoNotOptimize(result);
                    }
                    --running;
                },
                asio::detached);
        }
        run_until(io, [&] { return running == 0; });
        // With 100 callers one iteration adds 2000 calls.
        calls += static_cast<std::int64_t>(callers) * kCallsPerCaller;
    }
    state.SetItemsProcessed(calls);
}

BENCHMARK(BM_BlockingFrameRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientVersionRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);
// Wall time, because part of the work happens on the server's thread and CPU time of this thread
// would miss it.
BENCHMARK(BM_ClientCallsPerSecond)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
