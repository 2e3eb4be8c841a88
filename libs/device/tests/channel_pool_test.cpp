// The channel pool: the slots of one receiver share its channel while it lives, direct routes
// never do, and an abandoned opening leaves the pool as it was.

#include "quilmet/device/channel/pool.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "route_fixture.hpp"

namespace quilmet::device {
namespace {

using testing::Channel;
using testing::DeviceRoute;
using testing::kReceivers;
using testing::RouteOpenTest;
using quilmet::testing::run_awaitable;

TEST_F(RouteOpenTest, TheSlotsOfOneReceiverShareThePooledChannel) {
    attach(kReceivers);
    ChannelPool pool(backend, locks());
    auto first = run_awaitable(open_pooled_channel(pool, DeviceRoute::Unifying{"A1B2C3D4", 1}));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(uid_reads(0), 1U);
    // Another slot, the uid in other letter case: the same channel, no second uid read.
    auto second = run_awaitable(open_pooled_channel(pool, DeviceRoute::Unifying{"a1b2c3d4", 2}));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, **first);
    EXPECT_EQ(uid_reads(0), 1U);
    // The same uid on the other family's route is another receiver.
    auto bolt = run_awaitable(open_pooled_channel(pool, DeviceRoute::Bolt{"A1B2C3D4", 1}));
    ASSERT_TRUE(bolt);
    EXPECT_FALSE(bolt->has_value());

    auto entries = pool.try_entries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].route, DeviceRoute(DeviceRoute::Unifying{"A1B2C3D4", 1}));  // as the first opener gave it

    // Once the last owner lets go, the entry is pruned and a fresh channel opened.
    first->reset();
    second->reset();
    auto fresh = run_awaitable(open_pooled_channel(ChannelPool(pool), DeviceRoute::Unifying{"A1B2C3D4", 3}));
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ(uid_reads(0), 2U);
    entries = pool.try_entries();  // a copy of the pool shares the entries
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].route, DeviceRoute(DeviceRoute::Unifying{"A1B2C3D4", 3}));
    EXPECT_EQ((*entries)[0].channel.lock(), **fresh);
}

TEST_F(RouteOpenTest, DirectRoutesOpenAFreshChannelEachTime) {
    attach(kReceivers);
    ChannelPool pool(backend, locks());
    auto a = run_awaitable(open_pooled_channel(pool, DeviceRoute::Direct{0x046D, 0xB034}));
    auto b = run_awaitable(open_pooled_channel(pool, DeviceRoute::Direct{0x046D, 0xB034}));
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_NE(**a, **b);
    auto entries = pool.try_entries();
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2U);
    auto raw = run_awaitable(open_pooled_channel(pool, DeviceRoute::RawHid{0x046D, 0xB034, 0xFF43, 0x0202, "x"}));
    ASSERT_TRUE(raw);
    EXPECT_FALSE(raw->has_value());
}

TEST_F(RouteOpenTest, AnOpeningAbandonedAtTheHostLockLeavesThePoolAsItWas) {
    attach(kReceivers);
    ChannelPool pool(backend, locks());
    auto kept = run_awaitable(open_pooled_channel(pool, DeviceRoute::Direct{0x046D, 0xB034}));
    ASSERT_TRUE(kept && *kept);
    auto held = hold_lock(0);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::cancellation_signal abandon;
    auto done = asio::co_spawn(io, quilmet::testing::as_optional(open_pooled_channel(pool, DeviceRoute::Unifying{"A1B2C3D4", 1})),
                               asio::bind_cancellation_slot(abandon.slot(), asio::use_future));
    std::thread runner([&] { io.run(); });
    clock.wait_for_sleepers(1);  // waiting for the first receiver's host lock
    EXPECT_FALSE(pool.try_entries());  // the opening holds the pool
    asio::post(io, [&] { abandon.emit(asio::cancellation_type::terminal); });
    EXPECT_ANY_THROW(done.get());
    work.reset();
    runner.join();

    auto entries = pool.try_entries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].channel.lock(), **kept);
    EXPECT_EQ(env.hid->open_device_count(nodes[0].registry_entry_id), 0U);  // its channel went too
    EXPECT_EQ(uid_reads(0), 0U);
}

}  // namespace
}  // namespace quilmet::device
