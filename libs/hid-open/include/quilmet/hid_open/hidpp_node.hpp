#pragma once
// Opening an enumerated HID node as a HID++ channel: gate, node-table lookup, device open (a
// refusal explained by the Input Monitoring diagnosis), gate again, the HidTransport, the raw
// channel, and a software id leased for it. With a recorder on the backend, the open's request,
// result and close and the channel's traffic are recorded.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hid {

inline constexpr std::string_view kInputMonitoringGrantedText =
    "Input Monitoring is granted to this process — another app may hold the device exclusively, or macOS is serving "
    "a stale permission session (log out and back in)";
inline constexpr std::string_view kInputMonitoringNotGrantedText =
    "Input Monitoring is NOT granted to this process; grant it to Quilmet Agent under System Settings → Privacy & "
    "Security → Input Monitoring";

// An open channel; nothing when the node is no HID++ node.
using HidppNodeOpen = Result<std::optional<std::shared_ptr<hidpp::HidppChannel>>, NodeIoError>;

// The HID++ stack's raw channel open (hidpp::open_hidpp_raw_channel unless a test gives another).
using RawChannelOpener = std::function<Result<std::shared_ptr<hidpp::HidppChannel>, hidpp::HidppError>(
    std::shared_ptr<HidTransport> transport, std::shared_ptr<hidpp::ChannelObserver> observer)>;

asio::awaitable<HidppNodeOpen> open_hidpp_node(std::shared_ptr<HidBackend> backend, HidNodeInfo node);
// The HidBackend operation the probe pass uses.
inline asio::awaitable<HidppNodeOpen> open_hidpp_node_boxed(std::shared_ptr<HidBackend> backend, HidNodeInfo node) {
    return open_hidpp_node(std::move(backend), std::move(node));
}

// The open after the lookup. `observer` goes to the raw channel; `leases` gives the software id.
asio::awaitable<HidppNodeOpen> open_hidpp_channel(runtime::DeviceIoGateReceiver gate,
                                                  std::shared_ptr<hidpp::ChannelObserver> observer,
                                                  std::shared_ptr<HidNodeRecord> record,
                                                  std::shared_ptr<SoftwareIdLeaseTable> leases,
                                                  RawChannelOpener open_raw_channel = {});

// The device open's failure as the open reports it: Disconnected unchanged; otherwise the text,
// ": " and the Input Monitoring diagnosis.
NodeIoError diagnose_device_open_failure(platform::Hid& hid, const korvane::TransportError& error);

}  // namespace quilmet::hid
