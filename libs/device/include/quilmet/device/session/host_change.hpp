#pragma once
// Moving one HID++ 2.0 device to another Easy-Switch host: prepare (open it, check that it can
// change host, read its host count and current host, check the target slot is paired), then
// write the change, which the device does not answer: it leaves for the other host.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/session/host_switch.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

struct HostChange {
    std::shared_ptr<hidpp::feature::ChangeHost> handle;
    std::uint8_t device_index = 0;
    std::uint8_t host = 0;
    bool change_needed = false;
};

// Every step under its 5 s deadline. A slot that cannot be checked (no 0x1815, a failed lookup
// or read, an unsupported answer) counts as usable.
asio::awaitable<Result<HostChange, HostSwitchError>> prepare_host_change(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                         std::uint8_t device_index, std::uint8_t host);

// True once setCurrentHost is written (no reply is awaited); false when no change was needed.
asio::awaitable<Result<bool, HostSwitchError>> write_current_host(HostChange change);

void log_keyboard_host_switched(std::uint8_t host, const core::hid::DeviceRoute& route);

}  // namespace quilmet::device
