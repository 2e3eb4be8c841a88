#pragma once
// The pairing session's register writes to the receiver itself (device index 0xFF).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "quilmet/device/pairing/error.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/register.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::string_view kPairingRegistersTarget = "quilmet_device::pairing::registers";

// A long-register write of the receiver. A failure is logged (WARN "long register write
// failed", fields `register` "0x%02x" and `e`, the diagnostic form) and comes back as
// Register with the register error's message text.
asio::awaitable<Result<void, PairingSessionError>> write_pairing_long_register(
    std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t address, hidpp::LongRegisterValue value);

}  // namespace quilmet::device
