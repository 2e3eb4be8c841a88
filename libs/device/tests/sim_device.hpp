#pragma once
// A directly attached simulated HID++ device (index 0xFF) or a receiver on a channel, and loops
// that run one operation on the test's io_context until it ends: `run` for operations whose
// requests are all answered at once (the manual clock never moves), `run_timed` for operations
// that wait on the clock, which it moves only while nothing but the clock can make progress.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::device::testing {

namespace sim = quilmet::platform::sim::hidpp;

inline constexpr std::uint8_t kDirect = 0xFF;

using quilmet::testing::settle_channel;

class SimDeviceTest : public ::testing::Test {
protected:
    void TearDown() override {
        channel.reset();
        ctx.restart();
        ctx.poll();
    }
    void open_direct(sim::DeviceSpec spec) {
        open_node(std::make_shared<sim::SimNode>(std::move(spec), shared_clock()), 0xB034);
    }
    void open_receiver(sim::ReceiverSpec spec, std::uint16_t product_id) {
        open_node(std::make_shared<sim::SimNode>(std::move(spec), shared_clock()), product_id);
    }
    void open_node(std::shared_ptr<sim::SimNode> n, std::uint16_t product_id) {
        node = std::move(n);
        transport = quilmet::testing::SimNodeTransport::attach(node, {}, 0x046D, product_id);
        auto opened = hidpp::open_hidpp_raw_channel(transport, nullptr, &clock);
        ASSERT_TRUE(opened);
        channel = std::move(opened).value();
    }
    std::shared_ptr<const runtime::Clock> shared_clock() {
        return std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock);
    }
    void settle() { settle_channel(*transport, ctx); }
    // Moves the clock in `step`s, each once the operation can only wait for it, up to `limit`.
    template <class T>
    T run_timed(asio::awaitable<T> op, runtime::Duration step = std::chrono::milliseconds(10),
                runtime::Duration limit = std::chrono::seconds(60)) {
        auto done = quilmet::testing::spawn(ctx, std::move(op));
        settle();
        for (runtime::Duration waited{}; !done.ready() && waited < limit; waited += step) {
            clock.advance(step);
            node->deliver_due();
            settle();
        }
        EXPECT_TRUE(done.ready()) << "still running after the limit";
        return done.get();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        auto done = quilmet::testing::spawn(ctx, std::move(op));
        ctx.restart();
        while (!done.ready() && ctx.run_one() != 0) {
        }
        return done.get();
    }
    // Requests the device got since the last call, as written (report id first).
    std::vector<sim::Bytes> take_requests() {
        std::vector<sim::Bytes> out;
        for (auto& r : node->requests()) out.push_back(r.bytes);
        node->clear_requests();
        return out;
    }
    // Requests to one feature index (byte 2 of the report).
    std::size_t count_requests_to(std::uint8_t feature_index) {
        std::size_t n = 0;
        for (auto& r : node->requests())
            if (r.bytes.size() > 2 && r.bytes[2] == feature_index) ++n;
        return n;
    }
    std::uint8_t index_of(std::uint16_t feature_id) {
        std::uint8_t index = 0;
        node->with_device(kDirect, [&](sim::DeviceModel& m) { index = m.feature_index(feature_id).value_or(0); });
        return index;
    }

    quilmet::testing::ManualClock clock;
    asio::io_context ctx;
    std::shared_ptr<sim::SimNode> node;
    std::shared_ptr<quilmet::testing::SimNodeTransport> transport;
    std::shared_ptr<hidpp::HidppChannel> channel;
};

}  // namespace quilmet::device::testing
