// A channel opened on a simulated directly attached mouse, then its first request (a protocol
// ping), beside a second ping on the same open channel: what the first request pays for a reader
// that is still starting when the open returns.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/software_id.hpp"
#include "quilmet/hid_open/hidpp_node.hpp"
#include "quilmet/hidpp/request.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"

namespace {

using namespace quilmet;
namespace sim = platform::sim::hidpp;
using Micros = std::chrono::duration<double, std::micro>;

// Hardware and backend share `env.hid`, so the mouse attached through one is found by enumerating
// the other. Member initializers run in declaration order, ahead of the constructor body, and
// `backend` reads `env`, `gate` and `lock_dir`, so it must stay below them.
struct Rig {
    Rig() {
        auto set =
            sim::parse_device_set("[[direct]]\nproduct_id = 0xB034\n[direct.device]\nprofile = \"mouse\"\n");
        if (!set) throw std::runtime_error(set.error().message);
        sim::attach_device_set(hardware, *set);
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto nodes = co_await backend->enumerate_hidpp_nodes();
                if (nodes && !nodes->empty()) node = nodes->front();
            },
            asio::detached);
        io.run();
        // A failed enumeration and an empty one both leave `node` unset and end here, so a
        // constructed Rig has a node to open.
        if (!node) throw std::runtime_error("no HID++ node");
    }
    ~Rig() { std::filesystem::remove_all(lock_dir); }

    // The ping's round trip on `channel` (device 0xFF, Root function 1).
    static asio::awaitable<bool> ping(const std::shared_ptr<hidpp::HidppChannel>& channel) {
        const std::uint8_t sw = channel->software_id().take();
        // The last header byte holds the function in its high four bits and the software id in the
        // low four: id 0x0A gives 0x1A.
        auto message = hidpp::HidppMessage::make_short(0xFF, 0x00, static_cast<std::uint8_t>(0x10 | sw));
        const hidpp::Header h = message.header();
        // A report counts as the reply when it repeats all three header bytes, software id
        // included; its payload is not looked at.
        auto call = hidpp::request(channel, message, [h](const hidpp::HidppMessage& m) {
            return m.header()[0] == h[0] && m.header()[1] == h[1] && m.header()[2] == h[2];
        });
        auto reply = co_await std::move(call);
        co_return static_cast<bool>(reply);
    }

    // The process id keeps parallel runs apart; Rigs built one after another in a process reuse
    // the path, which the destructor clears.
    std::filesystem::path lock_dir =
        std::filesystem::temp_directory_path() / fmt::format("quilmet-open-bench-{}", ::getpid());
    platform::sim::SimHidEnvironment env;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate =
        runtime::make_device_io_gate();
    // An aliasing pointer with no owner: it points at the real clock but never deletes it.
    sim::SimHardware hardware{
        env.hid, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &runtime::real_clock())};
    std::shared_ptr<hid::HidBackend> backend =
        std::make_shared<hid::HidBackend>(korvane::HidManager::create(env.hid, env.queue), gate.second,
                                          nullptr, hid::SoftwareIdLeaseTable::over_directory(lock_dir));
    std::optional<hid::HidNodeInfo> node;
};

// Sorts `v` in place and takes the upper middle of an even count: {4, 1, 3, 2} gives 3. `v` must
// not be empty.
double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The rig is built before the loop, outside the timing; each iteration gets its own io_context and
// opens its own channel.
void BM_OpenThenFirstRequest(benchmark::State& state) {
    Rig rig;
    std::vector<double> open_us, first_us, second_us;
    int failures = 0;
    for (auto _ : state) {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                const auto t0 = std::chrono::steady_clock::now();
                auto open = hid::open_hidpp_node(rig.backend, *rig.node);
                auto opened = co_await std::move(open);
                const auto t1 = std::chrono::steady_clock::now();
                // The open can fail with an error or succeed with nothing; either adds one failure
                // and leaves before the pushes, so the three vectors stay equally long. A failed
                // ping is counted too, but its time is still recorded.
                if (!opened || !*opened) {
                    ++failures;
                    co_return;
                }
                const auto channel = **opened;
                auto first = Rig::ping(channel);
                failures += !co_await std::move(first);
                const auto t2 = std::chrono::steady_clock::now();
                auto second = Rig::ping(channel);
                failures += !co_await std::move(second);
                const auto t3 = std::chrono::steady_clock::now();
                open_us.push_back(Micros(t1 - t0).count());
                first_us.push_back(Micros(t2 - t1).count());
                second_us.push_back(Micros(t3 - t2).count());
            },
            asio::detached);
        io.run();
    }
    const double first = median(first_us);
    const double second = median(second_us);
    state.counters["open_p50_us"] = median(open_us);
    state.counters["first_p50_us"] = first;
    state.counters["second_p50_us"] = second;
    // A ratio of medians, not a median of per-iteration ratios: 60 us over 40 us gives 1.5.
    state.counters["first_over_second"] = first / second;
    state.counters["failures"] = failures;
}
// Wall time, because this thread's CPU time would leave out what it spends blocked in `io.run()`.
BENCHMARK(BM_OpenThenFirstRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
