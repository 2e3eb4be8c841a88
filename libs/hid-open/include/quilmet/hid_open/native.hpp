#pragma once
// The native transport: raw output reports to one HID interface, without HID++ framing and
// without a reader (the Litra light writes). Writes are independent of each other: no lock, one
// gate check each. Dropping the transport closes it.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>

#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/korvane/device.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hid {

// What a write yields when its awaiting side cancelled it; nobody reads it but the canceller.
inline constexpr std::string_view kOperationCancelledText = "the operation was cancelled";

class NativeTransport {
public:
    virtual ~NativeTransport() = default;
    // One report, report id first (as for write_hid_report). The bytes must outlive the write.
    virtual asio::awaitable<Result<void, NodeIoError>> write_raw_report(std::span<const std::uint8_t> report) = 0;
};

class PlainNativeTransport final : public NativeTransport {
public:
    PlainNativeTransport(runtime::DeviceIoGateReceiver gate, korvane::DeviceWriter writer)
        : gate_(std::move(gate)), writer_(std::move(writer)) {}

    asio::awaitable<Result<void, NodeIoError>> write_raw_report(std::span<const std::uint8_t> report) override;

    const korvane::DeviceWriter& writer() const { return writer_; }

private:
    runtime::DeviceIoGateReceiver gate_;
    korvane::DeviceWriter writer_;
};

// The open proper: gate, node-table lookup (a miss is Disconnected without touching the HID
// layer), device open, gate again (an interface opened meanwhile is closed again). The reader
// side is dropped at once.
Result<PlainNativeTransport, NodeIoError> open_native_device(HidBackend& backend, const HidNodeInfo& node);

}  // namespace quilmet::hid
