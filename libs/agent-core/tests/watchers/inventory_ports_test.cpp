// The inventory watcher over the device library's probe pass and a real HID backend on the
// simulated hardware.

#include "quilmet/agent-core/watchers/inventory_ports.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/software_id.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent_core::watchers {
namespace {

namespace sim = platform::sim::hidpp;

asio::awaitable<bool> finished(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

TEST(DeviceInventoryPorts, TheFirstPassPublishesTheLightFromTheFullNodeList) {
    testing::TempDir tmp{"inventory-ports"};
    testing::ManualClock clock;
    platform::sim::SimHidEnvironment env;
    auto [gate_tx, gate_rx] = runtime::make_device_io_gate();
    // The aliasing constructor with an empty owner makes a shared_ptr that points at the local
    // clock without owning it, so no one tries to delete a stack object. The clock must outlive
    // the hardware, which the declaration order ensures.
    sim::SimHardware hardware{env.hid, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock)};
    auto backend = std::make_shared<hid::HidBackend>(korvane::HidManager::create(env.hid, env.queue), gate_rx, nullptr,
                                                     hid::SoftwareIdLeaseTable::over_directory(tmp.path() / "locks"));
    // One light with a serial. Its upper-case "LITRA01" comes back as the identity
    // "serial:litra01".
    auto set = sim::parse_device_set(R"(
[[light]]
product_id = 0xC901
serial = "LITRA01"
vendor_interface = false
)");
    ASSERT_TRUE(set) << set.error().message;
    auto nodes = sim::attach_device_set(hardware, *set);

    auto [updates_tx, updates_rx] = runtime::unbounded_channel<InventoryUpdate>();
    auto [confirm_tx, confirm_rx] = runtime::channel<InventoryRequest>(1);
    auto [rescan_tx, rescan_rx] = runtime::channel<InventoryRequest>(1);
    // The manual clock is not moved in this test, so no retry or recovery scan falls due and the
    // update checked below comes from the first pass.
    InventoryDeps deps{backend, gate_rx, nullptr, device_inventory_ports(clock), &clock, {}, {}};
    asio::io_context io;
    auto watcher = testing::spawn(io, finished(start_inventory_watcher(std::move(deps), std::nullopt, std::move(updates_tx),
                                                                        std::move(confirm_rx), std::move(rescan_rx))));
    // The backend's enumeration runs on the HID queue: give it real time, boundedly.
    for (int i = 0; i < 200; ++i) {
        // At most 200 rounds of 20 ms, about 4 s in all. The handlers run on this thread, so the
        // update can be read between rounds without locking.
        io.run_for(std::chrono::milliseconds(20));
        if (auto update = updates_rx.try_recv()) {
            // std::get throws if the first update is anything but a snapshot, so a replay or an
            // outage notice also fails the test.
            const auto& snapshot = std::get<InventorySnapshot>(update->value);
            EXPECT_TRUE(snapshot.receivers.empty());
            ASSERT_EQ(snapshot.standalone.size(), 1u);
            EXPECT_EQ(snapshot.standalone[0].node.product_id, 0xC901);
            EXPECT_EQ(snapshot.standalone[0].node.identity, "serial:litra01");
            EXPECT_TRUE(snapshot.standalone[0].online);
            // Leaves at the first update; the failure below is reached when all rounds pass
            // without one.
            return;
        }
    }
    FAIL() << "no snapshot";
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
