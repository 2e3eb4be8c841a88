// The agent socket end to end: a status-sized request and reply over a real Unix socket with a
// trivial handler, against a bare echo of the same bytes over the same kind of socket. Latency
// counters are the median and 99th percentile round trip in microseconds; throughput is
// requests per second with 1 and with 100 in flight on one connection.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quilmet/ipc/server.hpp"
#include "quilmet/runtime/log.hpp"

namespace {

using namespace quilmet::ipc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures requests and replies over a local socket, with the benchmark thread as a plain blocking
// client. Server runs the agent's listener on one io_context shared by two threads, and this
// handler gives each request the same status. On the client side status_request builds the frame
// bytes, send_all writes them and read_replies takes whole frames off the socket. The echo
// benchmark puts a simple thread in the server's place, so comparing the two latencies shows
// roughly what the agent's server adds to the socket itself.
class StatusHandler final : public AgentHandler {
  public:
    asio::awaitable<std::optional<AgentResponse>> serve(RequestContext, AgentRequest) override {
        co_return AgentResponse(
            response::Status{AgentStatus{true, true, false, InventoryState::Probed, AGENT_PROTOCOL_VERSION,
                                         "1.4.2 (build 377)", true, true}});
    }
};

fs::path fresh_dir() {
    std::string pattern = (fs::temp_directory_path() / "quilmet-bench-XXXXXX").string();
    // mkdtemp fills in the trailing X characters in place, so `pattern` holds the created path on
    // return.
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

struct Server {
    Server() : dir(fresh_dir()), name(*local_socket_name(dir / "agent.sock")) {
        // Keeps messages below warning level out of the timed runs.
        quilmet::log::set_filter("warn");
        auto listener = bind_local_listener(name);
        if (!listener) std::abort();
        asio::any_io_executor pool = io.get_executor();
        // The accept loop gets a strand, so its steps do not overlap although two threads run the
        // context. The plain executor is passed beside it as the pool.
        asio::any_io_executor strand = asio::make_strand(pool);
        auto registered = register_local_listener(strand, std::move(*listener));
        if (!registered) std::abort();
        asio::co_spawn(
            strand, serve_local_listener(std::move(*registered), std::make_shared<StatusHandler>(), {}, pool),
            asio::detached);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    // Ending the work guard and stopping the context let both threads leave run(). They must be
    // joined before the directory goes and before the members they use are destroyed.
    ~Server() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        fs::remove_all(dir);
    }
    fs::path dir;
    LocalSocketName name;
    asio::io_context io;
    // Takes its executor from `io`, so it must stay declared after it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
};

std::vector<std::uint8_t> status_request(std::uint64_t id) {
    FrameWriter frames;
    // The deadline and the encoder's clock share this fixed instant, so the encoder sees ten
    // seconds left and the bytes depend on the id alone.
    const Instant sent{};
    (void)encode_agent_client_message(
        frames,
        RequestEnvelope{RequestEnvelope::Request{RequestContext{sent + std::chrono::seconds(10), {}}, id,
                                                 request::Status{}}},
        [sent] { return sent; });
    return {frames.pending().begin(), frames.pending().end()};
}

// Repeats after a partial send until all the bytes are out. MSG_NOSIGNAL turns a closed peer into
// an error return, so the process aborts here and is not killed by SIGPIPE.
void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
    }
}

// Reads `count` whole reply frames.
void read_replies(int fd, FrameReader& reader, int count) {
    while (count > 0) {
        // Buffered frames are counted before more bytes are read, since one recv may bring several
        // replies. An error aborts; a result without a frame means that more bytes are needed.
        auto frame = reader.next_frame();
        if (!frame) std::abort();
        if (*frame) {
            --count;
            continue;
        }
        auto room = reader.prepare();
        const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
        if (n <= 0) std::abort();
        reader.commit(static_cast<std::size_t>(n));
    }
}

// Sorts in place; 1000 samples give index 500 for the median and 990 for the 99th percentile.
void latency_counters(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_BareSocketEchoRoundTrip(benchmark::State& state) {
    const fs::path dir = fresh_dir();
    const auto name = *local_socket_name(dir / "echo.sock");
    // Held in an optional so that it can be closed before the directory is removed.
    std::optional<LocalListener> listener(*bind_local_listener(name));
    const int listen_fd = listener->native_handle();
    // Taken from id 0, while the request sent below has id 1. The two must encode to the same
    // length, because the client waits for exactly this many bytes to come back.
    const std::size_t request_size = status_request(0).size();
    std::thread echo([listen_fd] {
        pollfd p{listen_fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        const int fd = ::accept(listen_fd, nullptr, nullptr);
        std::uint8_t buf[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            // Zero means the client closed its end, which is how this thread gets to finish.
            if (n <= 0) break;
            send_all(fd, std::vector<std::uint8_t>(buf, buf + n));
        }
        ::close(fd);
    });
    const int fd = *connect_local_socket(name);
    const auto request = status_request(1);
    std::vector<std::uint8_t> back(request_size);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        send_all(fd, request);
        std::size_t got = 0;
        while (got < request_size) {
            const ssize_t n = ::recv(fd, back.data() + got, request_size - got, 0);
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
    // The client's descriptor has to be closed before this, or the echo thread would stay in recv
    // and the join would not return.
    echo.join();
    latency_counters(state, micros);
    listener.reset();
    fs::remove_all(dir);
}
// Wall time, since the echo runs on another thread.
BENCHMARK(BM_BareSocketEchoRoundTrip)->UseRealTime();

void BM_StatusRoundTrip(benchmark::State& state) {
    Server server;
    const int fd = *connect_local_socket(server.name);
    FrameReader reader;
    std::vector<double> micros;
    std::uint64_t id = 0;
    for (auto _ : state) {
        // Built before the clock starts, so the latency samples leave out encoding; the
        // benchmark's own iteration time still includes it.
        const auto request = status_request(++id);
        const auto start = Clock::now();
        send_all(fd, request);
        read_replies(fd, reader, 1);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
    latency_counters(state, micros);
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

void BM_StatusThroughput(benchmark::State& state) {
    Server server;
    const int fd = *connect_local_socket(server.name);
    FrameReader reader;
    const int in_flight = static_cast<int>(state.range(0));
    std::uint64_t id = 0;
    for (auto _ : state) {
        // All the requests of an iteration go out as one buffer, and then as many replies are
        // read. Replies are counted and not matched by id, so the order in which they come does
        // not matter.
        std::vector<std::uint8_t> batch;
        for (int i = 0; i < in_flight; ++i) {
            auto one = status_request(++id);
            batch.insert(batch.end(), one.begin(), one.end());
        }
        send_all(fd, batch);
        read_replies(fd, reader, in_flight);
    }
    ::close(fd);
    // With 100 in flight each iteration counts as 100 requests.
    state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_StatusThroughput)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
