#pragma once
// The exchange tests' fixture: a real channel over a simulated HID++ node (a receiver or a
// direct device), the manual clock, and helpers that run one exchange to its end.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::hidpp::test {

namespace sim = quilmet::platform::sim::hidpp;

// "10 FF 83 B5 ..." for a report.
inline std::string hex(std::span<const std::uint8_t> bytes) {
    return fmt::format("{:02X}", fmt::join(bytes, " "));
}

inline constexpr std::uint16_t kBoltReceiverProductId = 0xC548;
inline constexpr std::uint16_t kUnifyingReceiverProductId = 0xC52B;
// A mouse attached directly over Bluetooth: no receiver.
inline constexpr std::uint16_t kBluetoothMouseProductId = 0xB034;

class ExchangeFixture : public ChannelFixture {
protected:
    // The node shows a receiver's product id unless given another.
    void open_node(std::shared_ptr<sim::SimNode> n, hid::ReportSupport support = {},
                   std::uint16_t product_id = kBoltReceiverProductId) {
        node = std::move(n);
        auto t = quilmet::testing::SimNodeTransport::attach(node, support, 0x046D, product_id);
        transport = t;
        auto opened = open_hidpp_raw_channel(t, observer, &clock);
        ASSERT_TRUE(opened);
        channel = std::move(opened).value();
    }
    void open_direct(sim::DeviceSpec spec, hid::ReportSupport support = {},
                     std::uint16_t product_id = kBoltReceiverProductId) {
        open_node(std::make_shared<sim::SimNode>(std::move(spec), shared_clock()), support, product_id);
    }
    void open_receiver(sim::ReceiverSpec spec, hid::ReportSupport support = {},
                       std::uint16_t product_id = kBoltReceiverProductId) {
        open_node(std::make_shared<sim::SimNode>(std::move(spec), shared_clock()), support, product_id);
    }

    // The fixture's clock for the node, which does not own it.
    std::shared_ptr<const runtime::Clock> shared_clock() {
        return std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock);
    }

    // Runs an exchange that ends without the clock moving.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto out = spawn(std::move(op));
        run_until([&] { return out->has_value(); });
        return std::move(**out);
    }

    // Runs an exchange whose answer never comes: once the node has answered what it will and
    // the reader has seen `reports` reports in all, the clock passes the request deadline.
    template <class T>
    T run_to_timeout(asio::awaitable<T> op, std::size_t reports) {
        auto out = spawn(std::move(op));
        poll();
        wait_received(reports);
        clock.advance(kRequestTimeout);
        run_until([&] { return out->has_value(); });
        return std::move(**out);
    }

    // Moves the clock, then delivers what the node has due.
    void advance(Duration by) {
        clock.advance(by);
        node->deliver_due();
    }

    // Until the reader has handled `n` reports in all.
    void wait_received(std::size_t n) {
        while (true) {
            // One snapshot for both the count and the wait, so no observation slips between them.
            const auto seen = observer->seen();
            std::size_t got = 0;
            for (const auto& o : seen) got += o.kind == ObservationKind::Received;
            if (got >= n) return;
            observer->wait_for(seen.size() + 1);
        }
    }

    // The reports written to the node, in order.
    std::vector<std::string> written() {
        std::vector<std::string> out;
        for (const auto& r : node->requests()) out.push_back(hex(r.bytes));
        return out;
    }

    std::shared_ptr<sim::SimNode> node;
};

}  // namespace quilmet::hidpp::test
