/*
 * Checks that a light's route leads to one shared write lock. A registry turns a route into a lock
 * handle, and two handles compare equal when they stand for the same lock. The tests look at that
 * equality and also at its effect, by letting a second writer wait for the first. The coroutines
 * run on a local io_context stepped with poll(), so a waiter moves on only when the test lets it.
 */
#include "quilmet/agent-core/hardware/light.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::hardware {
namespace {

using core::hid::DeviceRoute;

struct RouteCase {
    const char* name;
    DeviceRoute first;
    DeviceRoute second;
    bool shared;
};

class LightWriteLockRoutes : public ::testing::TestWithParam<RouteCase> {};

// What counts is the text of the route, not its kind: Bolt and Unifying routes to "ab12" slot 2
// share a lock, while slot 3 or another RawHid identity gets its own.
TEST_P(LightWriteLockRoutes, EqualRouteTextsShareOneLockAndTheSecondWriterWaits) {
    const auto& c = GetParam();
    LightWriteLocks registry;
    auto a = registry.lock_for(c.first);
    auto b = registry.lock_for(c.second);
    EXPECT_EQ(a == b, c.shared);

    asio::io_context io;
    auto work = asio::make_work_guard(io);  // keeps poll() going between the steps
    auto first = testing::spawn(io, a.lock());
    io.poll();
    ASSERT_TRUE(first.ready());
    auto held = first.get();
    auto second = testing::spawn(io, b.lock());
    io.poll();
    // With a shared lock the second writer is still suspended here, because held is alive; with
    // separate locks it has already finished.
    EXPECT_EQ(second.ready(), !c.shared);
    held.release();
    io.poll();
    EXPECT_TRUE(second.ready());
}

INSTANTIATE_TEST_SUITE_P(
    LightWriteLocks, LightWriteLockRoutes,
    ::testing::Values(
        RouteCase{"SameRoute", DeviceRoute::Direct{0x046d, 0xc900}, DeviceRoute::Direct{0x046d, 0xc900}, true},
        RouteCase{"BoltAndUnifyingWithOneText", DeviceRoute::Bolt{"ab12", 2}, DeviceRoute::Unifying{"ab12", 2}, true},
        RouteCase{"OtherSlot", DeviceRoute::Bolt{"ab12", 2}, DeviceRoute::Bolt{"ab12", 3}, false},
        RouteCase{"OtherIdentity", DeviceRoute::RawHid{0x046d, 0xc900, 0xff43, 0x0202, "serial:a"},
                  DeviceRoute::RawHid{0x046d, 0xc900, 0xff43, 0x0202, "serial:b"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LightWriteLocks, ADeviceThatComesBackFindsItsLockAgain) {
    LightWriteLocks registry;
    DeviceRoute light = DeviceRoute::Direct{0x046d, 0xc901};
    auto before = registry.lock_for(light);
    asio::io_context io;
    auto holder = testing::spawn(io, before.lock());
    io.poll();
    auto held = holder.get();
    // A second light is registered while the first one's lock is held, so the next lookup runs
    // against a registry that has grown.
    registry.lock_for(DeviceRoute::Direct{0x046d, 0xc900});

    auto after = registry.lock_for(light);
    EXPECT_TRUE(after == before);
    // One entry each for c901 and c900; looking up c901 again added none.
    EXPECT_EQ(registry.entries().read()->size(), 2u);
    EXPECT_EQ(light_write_lock_for(light), light_write_lock_for(light));  // the process-wide one
}

TEST(LightWriteLocks, APoisonedRegistryGivesAnIsolatedLockAndWarnsEachTime) {
    testing::LogCapture logs;
    LightWriteLocks registry;
    DeviceRoute light = DeviceRoute::Direct{0x046d, 0xc900};
    auto registered = registry.lock_for(light);
    // The write guard is destroyed while the exception unwinds, and that is what poisons the
    // registry.
    try {
        auto entries = registry.entries().write();
        throw std::runtime_error("a writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(registry.entries().is_poisoned());

    auto a = registry.lock_for(light);
    auto b = registry.lock_for(light);
    // Once poisoned, the registry no longer matches routes to locks: two lookups of one route
    // differ from each other and from the lock handed out earlier.
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == registered);
    auto warnings = logs.find("light write lock registry poisoned — using an isolated lock",
                              "quilmet_agent_core::hardware::light");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(*warnings[0].field("route"), "direct 046d:c900");
}

}  // namespace
}  // namespace quilmet::agent_core::hardware
