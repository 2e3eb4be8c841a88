#pragma once
// A HidTransport answered by a simulated HID++ node: every written report goes to the node (its
// write code decides success), the node's answers and notifications arrive as input reports, and
// the node's disconnect closes the input. Delayed answers arrive when the test calls the node's
// deliver_due() after moving the clock, so nothing runs on a timer thread.
//
// Header-only like FakeHidTransport; tests that use it link quilmet-platform-sim.

#include <memory>

#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/fake_hid_transport.hpp"

namespace quilmet::testing {

class SimNodeTransport final : public FakeHidTransport {
public:
    static std::shared_ptr<SimNodeTransport> attach(std::shared_ptr<platform::sim::hidpp::SimNode> node,
                                                    hid::ReportSupport support = {},
                                                    std::uint16_t vendor_id = 0x046D,
                                                    std::uint16_t product_id = 0xC548) {
        auto transport = std::shared_ptr<SimNodeTransport>(
            new SimNodeTransport(std::move(node), support, vendor_id, product_id));
        std::weak_ptr<SimNodeTransport> weak = transport;
        transport->node_->set_sink([weak](platform::sim::hidpp::Bytes report) {
            if (auto t = weak.lock()) t->push_input(std::move(report));
        });
        transport->node_->set_disconnect_handler([weak] {
            if (auto t = weak.lock()) t->disconnect();
        });
        return transport;
    }
    ~SimNodeTransport() override {
        node_->set_sink(nullptr);
        node_->set_disconnect_handler(nullptr);
    }

    const std::shared_ptr<platform::sim::hidpp::SimNode>& node() const { return node_; }

    asio::awaitable<hid::TransportResult<std::size_t>> write_report(std::span<const std::uint8_t> report) override {
        const platform::IOReturn code = node_->write(report);
        if (code != platform::kIOReturnSuccess) {
            co_return err(hid::TransportIoError(
                korvane::TransportError::message(fmt::format("set report failed: {:#010x}",
                                                             static_cast<std::uint32_t>(code)))));
        }
        co_return report.size();
    }

private:
    SimNodeTransport(std::shared_ptr<platform::sim::hidpp::SimNode> node, hid::ReportSupport support,
                     std::uint16_t vendor_id, std::uint16_t product_id)
        : FakeHidTransport(support, vendor_id, product_id), node_(std::move(node)) {}

    std::shared_ptr<platform::sim::hidpp::SimNode> node_;
};

}  // namespace quilmet::testing
