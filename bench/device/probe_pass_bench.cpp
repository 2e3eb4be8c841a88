// One inventory probe pass over a Bolt receiver with six paired devices and three directly
// attached devices on simulated hardware: cold (every channel opened and every device walked),
// warm (channels and cache entries reused), and cold with every reply a few milliseconds late.
// The plain CPU time is the pass's own thread; process CPU time adds the backend, reader and
// simulator threads.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include "quilmet/device/inventory/pass.hpp"
#include "quilmet/hid/software_id.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"

namespace {

using namespace quilmet;
namespace sim = platform::sim::hidpp;

std::string device_set_text() {
    std::string text = "[[receiver]]\nfamily = \"bolt\"\nuid = \"QMBOLTUID0000001\"\narrival_spacing_ms = 0\n"
                       "arrival_before_ack = true\n";
    for (int slot = 1; slot <= 6; ++slot) {
        text += fmt::format("[[receiver.slot]]\nslot = {}\nkind = {}\nunit_id = {}\n[receiver.slot.device]\nprofile = \"{}\"\n",
                            slot, slot % 2 ? 2 : 1, 0x1000 + slot, slot % 2 ? "mouse" : "keyboard");
    }
    for (int i = 0; i < 3; ++i)
        text += fmt::format("[[direct]]\nproduct_id = {}\n[direct.device]\nprofile = \"mouse\"\n", 0xB034 + i);
    return text;
}

struct Bench {
    explicit Bench(std::chrono::nanoseconds reply_delay) {
        auto set = sim::parse_device_set(device_set_text());
        if (!set) throw std::runtime_error(set.error().message);
        nodes = sim::attach_device_set(hardware, *set);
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
        asio::io_context io;
        std::size_t devices = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto result = co_await device::probe_inventory(state);
            if (result)
                for (const auto& r : *result) devices += r.devices.size();
        }, asio::detached);
        io.run();
        return devices;
    }

    std::filesystem::path lock_dir = std::filesystem::temp_directory_path() / fmt::format("quilmet-bench-{}", ::getpid());
    platform::sim::SimHidEnvironment env;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    sim::SimHardware hardware{env.hid, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &runtime::real_clock())};
    std::shared_ptr<hid::HidBackend> backend = std::make_shared<hid::HidBackend>(
        korvane::HidManager::create(env.hid, env.queue), gate.second, nullptr,
        hid::SoftwareIdLeaseTable::over_directory(lock_dir));
    std::vector<sim::AttachedNode> nodes;
};

void report(benchmark::State& state, std::size_t devices) {
    state.counters["devices"] = static_cast<double>(devices);
    if (devices != 9) state.SkipWithError("the pass did not find every device");
}

void BM_ColdPass(benchmark::State& state) {
    Bench bench(std::chrono::nanoseconds(0));
    std::size_t devices = 0;
    for (auto _ : state) {
        auto inventory = bench.fresh_state(false);
        devices = bench.run_pass(inventory);
    }
    report(state, devices);
}
BENCHMARK(BM_ColdPass)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdPass)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WarmPass(benchmark::State& state) {
    Bench bench(std::chrono::nanoseconds(0));
    auto inventory = bench.fresh_state(false);
    bench.run_pass(inventory);
    std::size_t devices = 0;
    for (auto _ : state) devices = bench.run_pass(inventory);
    report(state, devices);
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
    report(state, devices);
}
BENCHMARK(BM_ColdPassWithReplyDelays)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
