#pragma once
// Simulated receivers, direct devices and lights behind a real HID backend, with the host locks
// in a private folder on the manual clock, for the route opening tests.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "quilmet/device/channel/route.hpp"
#include "quilmet/hid/lock_file.hpp"
#include "quilmet/hid/software_id.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_hid_rig.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::device::testing {

namespace sim = platform::sim::hidpp;
using core::hid::DeviceRoute;
using Channel = std::shared_ptr<hidpp::HidppChannel>;

// Two Unifying receivers, a Bolt receiver and a directly attached mouse, in this list order.
inline constexpr std::string_view kReceivers = R"(
[[receiver]]
family = "unifying"
uid = "A1B2C3D4"
[[receiver]]
family = "unifying"
uid = "0000BEEF"
[[receiver]]
family = "bolt"
uid = "QMBOLTUID0000001"
[[direct]]
product_id = 0xB034
[direct.device]
profile = "mouse"
)";

class RouteOpenTest : public ::testing::Test, protected quilmet::testing::SimHidRig {
protected:
    RouteOpenTest() : SimHidRig("route-open") {}
    void attach(std::string_view device_set) {
        auto set = sim::parse_device_set(device_set);
        ASSERT_TRUE(set) << set.error().message;
        nodes = sim::attach_device_set(hardware, *set);
    }
    HostLockPlace locks() { return HostLockPlace{&clock, lock_dir}; }
    std::string node_key(std::size_t i) const { return fmt::format("RegistryEntryId({})", nodes[i].registry_entry_id); }
    // Unique-id reads the node got (long register 0xB5 page 0x03, or 0xFB).
    std::size_t uid_reads(std::size_t i) const {
        std::size_t n = 0;
        for (const auto& r : nodes[i].node->requests())
            if (r.bytes.size() > 4 && r.bytes[2] == 0x83 && (r.bytes[3] == 0xFB || (r.bytes[3] == 0xB5 && r.bytes[4] == 0x03)))
                ++n;
        return n;
    }
    // The host lock of node i, taken here as another agent would hold it.
    hid::LockFile hold_lock(std::size_t i) {
        auto attempt = hid::lock_node_file(lock_dir, hid::hid_node_lock_key(node_key(i)));
        EXPECT_TRUE(attempt && std::holds_alternative<hid::LockFile>(*attempt));
        return std::get<hid::LockFile>(std::move(*attempt));
    }
    bool lock_free(std::size_t i) {
        auto attempt = hid::lock_node_file(lock_dir, hid::hid_node_lock_key(node_key(i)));
        return attempt && std::holds_alternative<hid::LockFile>(*attempt);
    }
    // Runs `op` on an io_context of its own thread; `meanwhile` runs on the test's thread.
    template <class T, class F>
    T run_beside(asio::awaitable<T> op, F&& meanwhile) {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        auto done = asio::co_spawn(io, quilmet::testing::as_optional(std::move(op)), asio::use_future);
        std::thread runner([&] { io.run(); });
        meanwhile(io);
        auto result = done.get();
        work.reset();
        runner.join();
        return std::move(*result);
    }
};

}  // namespace quilmet::device::testing
