// One inventory probe pass over a Bolt receiver with six paired devices and three directly
// attached devices on simulated hardware: cold (every channel opened and every device walked),
// warm (channels and cache entries reused), and cold with every reply a few milliseconds late.
// The plain CPU time is the pass's own thread; process CPU time adds the backend, reader and
// simulator threads. Each pass reports the requests the devices got.
//
// The baseline, BM_ColdPassTraffic, is the cold pass's traffic done bare on the same simulated
// stack: the same four opens one at a time, then as many requests per device as the cold walk
// sends it (the receiver's register phase first), one at a time per device and all devices at
// once, with nothing of the probe around them.
//
// BM_DefaultSetPasses runs the agent's default simulated set with the default budgets, four
// passes in a row, without its light and with a light whose vendor interface never answers.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <ctime>
#include <variant>

#include "quilmet/device/inventory/pass.hpp"
#include "quilmet/hid/software_id.hpp"
#include "quilmet/hid_open/hidpp_node.hpp"
#include "quilmet/hidpp/root.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"

namespace {

using namespace quilmet;
namespace sim = platform::sim::hidpp;

std::string device_set_text() {
    std::string text =
        "[[receiver]]\nfamily = \"bolt\"\nuid = \"QMBOLTUID0000001\"\narrival_spacing_ms = 0\n"
        "arrival_before_ack = true\n";
    for (int slot = 1; slot <= 6; ++slot) {
        text += fmt::format(
            "[[receiver.slot]]\nslot = {}\nkind = {}\nunit_id = {}\n[receiver.slot.device]\nprofile = "
            "\"{}\"\n",
            slot, slot % 2 ? 2 : 1, 0x1000 + slot, slot % 2 ? "mouse" : "keyboard");
    }
    for (int i = 0; i < 3; ++i)
        text +=
            fmt::format("[[direct]]\nproduct_id = {}\n[direct.device]\nprofile = \"mouse\"\n", 0xB034 + i);
    return text;
}

sim::DeviceSet bench_device_set() {
    auto set = sim::parse_device_set(device_set_text());
    if (!set) throw std::runtime_error(set.error().message);
    return std::move(*set);
}

// The default set without its light, or with a light that also lists a vendor interface that
// never answers.
sim::DeviceSet default_set(bool with_light) {
    auto set = sim::default_device_set();
    std::erase_if(set.nodes, [](const sim::NodeDescription& n) {
        return std::holds_alternative<sim::LitraLightSpec>(n.model) ||
               std::holds_alternative<sim::ListOnly>(n.model);
    });
    if (!with_light) return set;
    auto light = sim::parse_device_set(
        "[[light]]\nproduct_id = 0xC900\nproduct = \"Litra Glow\"\nserial = \"SIMLITRA0001\"\n"
        "vendor_interface = true\n");
    if (!light) throw std::runtime_error(light.error().message);
    for (auto& n : light->nodes) set.nodes.push_back(std::move(n));
    return set;
}

struct Bench {
    explicit Bench(std::chrono::nanoseconds reply_delay, sim::DeviceSet set = bench_device_set()) {
        nodes = sim::attach_device_set(hardware, set);
        if (reply_delay.count() == 0) return;
        for (const auto& n : nodes) {
            if (!n.node) continue;
            std::vector<std::uint8_t> devs{0xFF, 1, 2, 3, 4, 5, 6};
            for (auto dev : devs) {
                for (int b1 = 0; b1 < 0x84; ++b1) {
                    if (b1 >= 0x20 && b1 < 0x80) continue;
                    sim::Fault late;
                    late.key = sim::RequestKey{dev, static_cast<std::uint8_t>(b1), 0x00, 0x00, std::nullopt};
                    late.delay = reply_delay;
                    n.node->add_fault(late);
                }
            }
        }
    }
    device::InventoryState fresh_state(bool realistic) const {
        device::InventoryState state;
        state.backend = backend;
        state.route_table = std::make_shared<device::ChannelRouteTable>();
        state.host_locks.dir = lock_dir;
        if (!realistic) state.budgets.arrival_window = std::chrono::milliseconds(0);
        return state;
    }
    std::size_t run_pass(device::InventoryState& state) {
        clear_requests();
        asio::io_context io;
        std::size_t devices = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto result = co_await device::probe_inventory(state);
                if (result)
                    for (const auto& r : *result) devices += r.devices.size();
            },
            asio::detached);
        io.run();
        return devices;
    }

    // Requests the nodes got since the last pass began.
    std::size_t requests() const {
        std::size_t n = 0;
        for (const auto& node : nodes)
            if (node.node) n += node.node->requests().size();
        return n;
    }
    void clear_requests() {
        for (const auto& node : nodes)
            if (node.node) node.node->clear_requests();
    }

    std::filesystem::path lock_dir =
        std::filesystem::temp_directory_path() / fmt::format("quilmet-bench-{}", ::getpid());
    platform::sim::SimHidEnvironment env;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate =
        runtime::make_device_io_gate();
    sim::SimHardware hardware{
        env.hid, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &runtime::real_clock())};
    std::shared_ptr<hid::HidBackend> backend =
        std::make_shared<hid::HidBackend>(korvane::HidManager::create(env.hid, env.queue), gate.second,
                                          nullptr, hid::SoftwareIdLeaseTable::over_directory(lock_dir));
    std::vector<sim::AttachedNode> nodes;
};

void report(benchmark::State& state, const Bench& bench, std::size_t devices) {
    state.counters["devices"] = static_cast<double>(devices);
    state.counters["requests"] = static_cast<double>(bench.requests());
    if (devices != 9) state.SkipWithError("the pass did not find every device");
}

void BM_ColdPass(benchmark::State& state) {
    Bench bench(std::chrono::nanoseconds(0));
    std::size_t devices = 0;
    for (auto _ : state) {
        auto inventory = bench.fresh_state(false);
        devices = bench.run_pass(inventory);
    }
    report(state, bench, devices);
}
BENCHMARK(BM_ColdPass)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdPass)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WarmPass(benchmark::State& state) {
    Bench bench(std::chrono::nanoseconds(0));
    auto inventory = bench.fresh_state(false);
    bench.run_pass(inventory);
    std::size_t devices = 0;
    for (auto _ : state) devices = bench.run_pass(inventory);
    report(state, bench, devices);
}
BENCHMARK(BM_WarmPass)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmPass)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// Default budgets (the receiver's 1.5 s arrival drain included) and every reply 8 ms late.
void BM_ColdPassWithReplyDelays(benchmark::State& state) {
    Bench bench(std::chrono::milliseconds(8));
    std::size_t devices = 0;
    for (auto _ : state) {
        auto inventory = bench.fresh_state(true);
        devices = bench.run_pass(inventory);
    }
    report(state, bench, devices);
}
BENCHMARK(BM_ColdPassWithReplyDelays)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One device's requests of a baseline, one at a time: root pings.
asio::awaitable<void> ping_sequence(std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t device_index,
                                    std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const hidpp::FeatureHandle root(channel, device_index, 0);
        auto pong = co_await hidpp::ping_protocol_version(root, static_cast<std::uint8_t>(i));
        if (!pong) throw std::runtime_error("a ping went unanswered");
    }
}

// How many requests each node gets in a pass's bare traffic: the receiver's register phase is
// as many pings to slot 1; then each paired or direct device gets its count, all at once.
struct TrafficCounts {
    std::size_t register_phase = 16;
    std::size_t direct = 0;
    std::size_t odd_slot = 0;
    std::size_t even_slot = 0;
};

void spawn_traffic(const asio::any_io_executor& executor,
                   const std::vector<std::shared_ptr<hidpp::HidppChannel>>& channels,
                   const std::vector<hid::HidNodeInfo>& candidates, TrafficCounts counts) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].product_id != 0xC548) {
            auto sequence = ping_sequence(channels[i], 0xFF, counts.direct);
            asio::co_spawn(executor, std::move(sequence), asio::detached);
            continue;
        }
        auto receiver = channels[i];
        asio::co_spawn(
            executor,
            [receiver, counts]() -> asio::awaitable<void> {
                auto registers = ping_sequence(receiver, 1, counts.register_phase);
                co_await std::move(registers);
                auto slots = co_await asio::this_coro::executor;
                for (std::uint8_t slot = 1; slot <= 6; ++slot) {
                    const std::size_t walk = slot % 2 ? counts.odd_slot : counts.even_slot;
                    auto sequence = ping_sequence(receiver, slot, walk);
                    asio::co_spawn(slots, std::move(sequence), asio::detached);
                }
            },
            asio::detached);
    }
}

// The baseline of BM_ColdPass: its opens and its requests, bare (a mouse's walk for a direct
// device and odd slots, a keyboard's for even slots).
asio::awaitable<void> cold_traffic(Bench& bench, std::vector<hid::HidNodeInfo> candidates) {
    constexpr std::size_t kMouseWalk = 29;
    constexpr std::size_t kKeyboardWalk = 23;
    std::vector<std::shared_ptr<hidpp::HidppChannel>> channels;
    for (const auto& candidate : candidates) {
        auto opened = co_await hid::open_hidpp_node_boxed(bench.backend, candidate);
        if (!opened || !*opened) throw std::runtime_error("an open failed");
        channels.push_back(std::move(**opened));
    }
    auto executor = co_await asio::this_coro::executor;
    spawn_traffic(executor, channels, candidates,
                  TrafficCounts{.direct = kMouseWalk, .odd_slot = kMouseWalk, .even_slot = kKeyboardWalk});
}

struct Spent {
    double wall_ms = 0;
    double thread_cpu_ms = 0;
    double process_cpu_ms = 0;
};

double clock_ms(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

template <class F>
void measure(Spent& into, F&& run) {
    const double wall = clock_ms(CLOCK_MONOTONIC);
    const double thread = clock_ms(CLOCK_THREAD_CPUTIME_ID);
    const double process = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
    run();
    into.wall_ms += clock_ms(CLOCK_MONOTONIC) - wall;
    into.thread_cpu_ms += clock_ms(CLOCK_THREAD_CPUTIME_ID) - thread;
    into.process_cpu_ms += clock_ms(CLOCK_PROCESS_CPUTIME_ID) - process;
}

void run_cold_traffic(Bench& bench, const std::vector<hid::HidNodeInfo>& candidates) {
    bench.clear_requests();
    asio::io_context io;
    auto traffic = cold_traffic(bench, candidates);
    asio::co_spawn(io, std::move(traffic), asio::detached);
    io.run();
}

std::vector<hid::HidNodeInfo> list_candidates(Bench& bench) {
    std::vector<hid::HidNodeInfo> candidates;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto listed = co_await bench.backend->enumerate_hidpp_nodes();
            if (listed) candidates = std::move(*listed);
        },
        asio::detached);
    io.run();
    return candidates;
}

void BM_ColdPassTraffic(benchmark::State& state) {
    Bench bench(std::chrono::nanoseconds(0));
    const auto candidates = list_candidates(bench);
    for (auto _ : state) run_cold_traffic(bench, candidates);
    state.counters["requests"] = static_cast<double>(bench.requests());
}
BENCHMARK(BM_ColdPassTraffic)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdPassTraffic)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// A cold pass and its bare traffic in turn, so both see the same machine: the mean of each and
// the pass's ratio to its traffic (wall, the pass's own thread, the whole process), with the
// process CPU per device.
void cold_beside_traffic(benchmark::State& state, sim::DeviceSet set, std::size_t expected_devices) {
    Bench bench(std::chrono::nanoseconds(0), std::move(set));
    const auto candidates = list_candidates(bench);
    Spent pass, traffic;
    std::size_t devices = 0;
    for (auto _ : state) {
        measure(pass, [&] {
            auto inventory = bench.fresh_state(false);
            devices = bench.run_pass(inventory);
        });
        measure(traffic, [&] { run_cold_traffic(bench, candidates); });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["pass_wall_ms"] = pass.wall_ms / n;
    state.counters["traffic_wall_ms"] = traffic.wall_ms / n;
    state.counters["wall_ratio"] = pass.wall_ms / traffic.wall_ms;
    state.counters["pass_thread_ms"] = pass.thread_cpu_ms / n;
    state.counters["traffic_thread_ms"] = traffic.thread_cpu_ms / n;
    state.counters["thread_ratio"] = pass.thread_cpu_ms / traffic.thread_cpu_ms;
    state.counters["pass_cpu_ms"] = pass.process_cpu_ms / n;
    state.counters["traffic_cpu_ms"] = traffic.process_cpu_ms / n;
    state.counters["cpu_ratio"] = pass.process_cpu_ms / traffic.process_cpu_ms;
    state.counters["pass_cpu_per_device_ms"] = pass.process_cpu_ms / n / static_cast<double>(devices);
    state.counters["traffic_cpu_per_device_ms"] = traffic.process_cpu_ms / n / static_cast<double>(devices);
    if (devices != expected_devices) state.SkipWithError("the pass did not find every device");
}

void BM_ColdPassBesideTraffic(benchmark::State& state) {
    cold_beside_traffic(state, bench_device_set(), 9);
}
BENCHMARK(BM_ColdPassBesideTraffic)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The same over 1, 4 or 16 directly attached mice and nothing else.
void BM_ColdMiceBesideTraffic(benchmark::State& state) {
    const auto mice = static_cast<std::size_t>(state.range(0));
    std::string text;
    for (std::size_t i = 0; i < mice; ++i)
        text +=
            fmt::format("[[direct]]\nproduct_id = {}\n[direct.device]\nprofile = \"mouse\"\n", 0xB034 + i);
    auto set = sim::parse_device_set(text);
    if (!set) throw std::runtime_error(set.error().message);
    cold_beside_traffic(state, std::move(*set), mice);
}
BENCHMARK(BM_ColdMiceBesideTraffic)
    ->ArgName("mice")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// The warm pass's traffic bare, on channels kept open: the receiver's register phase, then one
// request per device, all devices at once.
asio::awaitable<void> warm_traffic(const std::vector<std::shared_ptr<hidpp::HidppChannel>>& channels,
                                   const std::vector<hid::HidNodeInfo>& candidates) {
    auto executor = co_await asio::this_coro::executor;
    spawn_traffic(executor, channels, candidates, TrafficCounts{.direct = 1, .odd_slot = 1, .even_slot = 1});
}

// A warm pass and its bare traffic in turn, as BM_ColdPassBesideTraffic does for a cold one.
void BM_WarmPassBesideTraffic(benchmark::State& state) {
    Bench bench(std::chrono::nanoseconds(0));
    const auto candidates = list_candidates(bench);
    std::vector<std::shared_ptr<hidpp::HidppChannel>> channels;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (const auto& candidate : candidates) {
                    auto opened = co_await hid::open_hidpp_node_boxed(bench.backend, candidate);
                    if (!opened || !*opened) throw std::runtime_error("an open failed");
                    channels.push_back(std::move(**opened));
                }
            },
            asio::detached);
        io.run();
    }
    auto inventory = bench.fresh_state(false);
    bench.run_pass(inventory);
    Spent pass, traffic;
    std::size_t devices = 0;
    for (auto _ : state) {
        measure(pass, [&] { devices = bench.run_pass(inventory); });
        measure(traffic, [&] {
            bench.clear_requests();
            asio::io_context io;
            auto bare = warm_traffic(channels, candidates);
            asio::co_spawn(io, std::move(bare), asio::detached);
            io.run();
        });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["pass_wall_ms"] = pass.wall_ms / n;
    state.counters["traffic_wall_ms"] = traffic.wall_ms / n;
    state.counters["wall_ratio"] = pass.wall_ms / traffic.wall_ms;
    state.counters["pass_thread_ms"] = pass.thread_cpu_ms / n;
    state.counters["thread_ratio"] = pass.thread_cpu_ms / traffic.thread_cpu_ms;
    state.counters["pass_cpu_ms"] = pass.process_cpu_ms / n;
    state.counters["traffic_cpu_ms"] = traffic.process_cpu_ms / n;
    state.counters["cpu_ratio"] = pass.process_cpu_ms / traffic.process_cpu_ms;
    if (devices != 9) state.SkipWithError("the pass did not find every device");
}
BENCHMARK(BM_WarmPassBesideTraffic)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Four passes from cold over the default set with the default budgets; each pass's wall time
// is a counter (pass1 cold, then pass2..pass4).
void BM_DefaultSetPasses(benchmark::State& state) {
    const bool with_light = state.range(0) != 0;
    Bench bench(std::chrono::nanoseconds(0), default_set(with_light));
    std::array<double, 4> seconds{};
    std::size_t devices = 0;
    for (auto _ : state) {
        auto inventory = bench.fresh_state(true);
        for (auto& pass : seconds) {
            const auto begun = std::chrono::steady_clock::now();
            devices = bench.run_pass(inventory);
            pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        }
    }
    for (std::size_t i = 0; i < seconds.size(); ++i)
        state.counters[fmt::format("pass{}", i + 1)] = seconds[i];
    state.counters["devices"] = static_cast<double>(devices);
}
BENCHMARK(BM_DefaultSetPasses)
    ->ArgName("light")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
