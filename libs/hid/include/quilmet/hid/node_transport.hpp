#pragma once
// The HidTransport of one opened HID++ node: reads and writes each serialised by a
// first-come-first-served lock, writes checked against the device I/O gate, and a connected
// flag that the first Disconnected clears for good.

#include <atomic>
#include <memory>
#include <string>

#include "quilmet/hid/transport.hpp"
#include "quilmet/korvane/device.hpp"
#include "quilmet/runtime/device_io.hpp"

namespace quilmet::hid {

// A node that accepts long HID++ reports only: usage page 0xFF43 with usage 0x0202.
inline bool is_long_only_node(std::uint16_t usage_page, std::uint16_t usage_id) {
    return usage_page == 0xFF43 && usage_id == 0x0202;
}

class NodeTransport final : public HidTransport {
public:
    NodeTransport(std::string name, std::uint16_t vendor_id, std::uint16_t product_id,
                  runtime::DeviceIoGateReceiver gate, korvane::DeviceReader reader, korvane::DeviceWriter writer,
                  bool long_only);
    ~NodeTransport() override;

    std::uint16_t vendor_id() const override { return vendor_id_; }
    std::uint16_t product_id() const override { return product_id_; }
    asio::awaitable<TransportResult<std::size_t>> write_report(std::span<const std::uint8_t> report) override;
    asio::awaitable<TransportResult<std::size_t>> read_report(std::span<std::uint8_t> buffer) override;
    bool is_connected() const override;
    ReportSupport supported_reports() const override;
    asio::awaitable<TransportResult<std::vector<std::uint8_t>>> get_report_descriptor() override;

    const std::string& name() const { return name_; }

private:
    struct Shared;

    std::string name_;
    std::uint16_t vendor_id_;
    std::uint16_t product_id_;
    runtime::DeviceIoGateReceiver gate_;
    bool long_only_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quilmet::hid
