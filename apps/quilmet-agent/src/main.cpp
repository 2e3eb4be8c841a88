// quilmet-agent: the per-user background agent.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <optional>

#include "quilmet/agent/logging.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/install.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace {

constexpr const char* kTarget = "quilmet_agent::main";

using NodeList = quilmet::Result<std::vector<quilmet::hid::HidNodeInfo>, quilmet::hid::NodeIoError>;

asio::awaitable<std::optional<NodeList>> enumerate(std::shared_ptr<quilmet::hid::HidBackend> backend) {
    auto nodes = co_await backend->enumerate_hidpp_nodes();
    co_return std::optional<NodeList>(std::move(nodes));
}

// On this platform the devices are simulated: attach the device set, then list what the HID
// backend finds.
std::unique_ptr<quilmet::platform::sim::hidpp::SimHardware> start_simulated_devices() {
    namespace sim = quilmet::platform::sim;
    auto hid = std::dynamic_pointer_cast<sim::SimHid>(quilmet::platform::Installed<quilmet::platform::Hid>::get());
    auto clock = std::shared_ptr<const quilmet::runtime::Clock>(&quilmet::runtime::real_clock(),
                                                                [](const quilmet::runtime::Clock*) {});
    auto hardware = sim::hidpp::start_sim_hardware(hid, clock);
    if (!hardware) {
        quilmet::log::error(kTarget, "could not load the simulated device set",
                            {{"error", fmt::format("{}", hardware.error())}});
        return nullptr;
    }
    return std::move(hardware).value();
}

}  // namespace

int main() {
    quilmet::agent::init_logging();
    quilmet::agent::install_panic_hook();
    quilmet::platform::sim::install_sim_platform();
    quilmet::log::info(kTarget, "quilmet-agent started", {{"version", QUILMET_VERSION}});

    auto hardware = start_simulated_devices();
    asio::io_context io;
    auto backend = quilmet::hid::HidBackend::shared();
    auto future = asio::co_spawn(io, enumerate(backend), asio::use_future);
    io.run();
    auto nodes = future.get();
    if (nodes && *nodes) {
        for (const auto& node : **nodes) {
            quilmet::log::info(kTarget, "found HID++ node",
                               {{"name", node.name},
                                {"vid", fmt::format("{:04x}", node.vendor_id)},
                                {"pid", fmt::format("{:04x}", node.product_id)},
                                {"usage_page", fmt::format("{:04x}", node.usage_page)},
                                {"usage", fmt::format("{:04x}", node.usage_id)}});
        }
    } else if (nodes) {
        quilmet::log::warn(kTarget, "HID enumeration failed", {{"error", quilmet::hid::display_text(nodes->error())}});
    }
    return 0;
}
