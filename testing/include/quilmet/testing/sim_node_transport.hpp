#pragma once
// A HidTransport answered by a simulated HID++ node: every written report goes to the node (its
// write code decides success), the node's answers and notifications arrive as input reports, and
// the node's disconnect closes the input. Delayed answers arrive when the test calls the node's
// deliver_due() after moving the clock, so nothing runs on a timer thread. Writes of one report id
// can report a short count or stall.
//
// Header-only like FakeHidTransport; tests that use it link quilmet-platform-sim.

#include <asio/io_context.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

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

    // Writes of reports with this report id report `count` bytes written (nullopt: all of them).
    void set_written_count(std::uint8_t report_id, std::optional<std::size_t> count) {
        std::lock_guard g(raw_mutex_);
        if (count) {
            written_counts_[report_id] = *count;
        } else {
            written_counts_.erase(report_id);
        }
    }
    // Writes of reports with this report id never complete and never reach the node; only
    // cancellation ends them.
    void stall_writes(std::uint8_t report_id) {
        std::lock_guard g(raw_mutex_);
        stalled_ids_.insert(report_id);
    }

    asio::awaitable<hid::TransportResult<std::size_t>> write_report(std::span<const std::uint8_t> report) override {
        std::optional<std::size_t> count;
        if (!report.empty()) {
            std::lock_guard g(raw_mutex_);
            if (auto it = written_counts_.find(report[0]); it != written_counts_.end()) count = it->second;
            if (stalled_ids_.contains(report[0])) count = kStalled;
        }
        if (count == kStalled) {
            auto [tx, rx] = runtime::oneshot<char>();
            auto [ec, unused] = co_await rx.async_recv(asio::experimental::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)unused;
            co_return err(hid::TransportIoError(hid::TransportIoError::Cancelled{}));
        }
        const platform::IOReturn code = node_->write(report);
        if (code != platform::kIOReturnSuccess) {
            co_return err(hid::TransportIoError(
                korvane::TransportError::message(fmt::format("set report failed: {:#010x}",
                                                             static_cast<std::uint32_t>(code)))));
        }
        co_return count.value_or(report.size());
    }

private:
    static constexpr std::size_t kStalled = static_cast<std::size_t>(-1);

    SimNodeTransport(std::shared_ptr<platform::sim::hidpp::SimNode> node, hid::ReportSupport support,
                     std::uint16_t vendor_id, std::uint16_t product_id)
        : FakeHidTransport(support, vendor_id, product_id), node_(std::move(node)) {}

    std::shared_ptr<platform::sim::hidpp::SimNode> node_;
    std::mutex raw_mutex_;
    std::map<std::uint8_t, std::size_t> written_counts_;
    std::set<std::uint8_t> stalled_ids_;
};

// Until the reader has handled every report the node sent and nothing is left to run on `ctx`.
inline void settle_channel(const SimNodeTransport& transport, asio::io_context& ctx) {
    for (;;) {
        transport.wait_for_read_waiting();
        ctx.restart();
        if (ctx.poll() == 0 && transport.read_waiting()) return;
    }
}

}  // namespace quilmet::testing
