#pragma once
// The receiver register writes of pairing and unpairing (device index 0xFF) and their values.
// Each is one request under the 5 s request deadline, never repeated; a failure is logged (WARN
// "register write failed" / "long register write failed", fields `register` "0x%02x" and `e`, the
// diagnostic form) and comes back as Register carrying the register error's message text.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "quilmet/device/pairing/error.hpp"
#include "quilmet/device/pairing/records.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/register.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::string_view kPairingRegistersTarget = "quilmet_device::pairing::registers";

inline constexpr std::uint8_t kRegisterNotifications = 0x00;
inline constexpr std::uint8_t kRegisterUnifyingPairingLock = 0xB2;
inline constexpr std::uint8_t kRegisterBoltDiscovery = 0xC0;
inline constexpr std::uint8_t kRegisterBoltPairing = 0xC1;

inline constexpr hidpp::ShortRegisterValue kNotificationsOn{0x00, 0x09, 0x00};
inline constexpr hidpp::ShortRegisterValue kNotificationsOff{0x00, 0x00, 0x00};
inline constexpr hidpp::ShortRegisterValue kUnifyingOpenLock{0x01, 0x00, 0x1E};
inline constexpr hidpp::ShortRegisterValue kUnifyingCloseLock{0x02, 0x00, 0x00};
inline constexpr hidpp::ShortRegisterValue kBoltStartDiscovery{0x1E, 0x01, 0x00};
inline constexpr hidpp::ShortRegisterValue kBoltCancelDiscovery{0x1E, 0x02, 0x00};
inline constexpr hidpp::LongRegisterValue kBoltCancelPairing{0x02};

hidpp::ShortRegisterValue unifying_unpair_value(std::uint8_t slot);
hidpp::LongRegisterValue bolt_unpair_value(std::uint8_t slot);
// 01 00, the address, the auth byte, the entropy length (20 for a keyboard, else 10), 6 zeros.
hidpp::LongRegisterValue bolt_pair_value(const DiscoveredDevice& device);

asio::awaitable<Result<void, PairingSessionError>> write_pairing_register(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                          std::uint8_t address,
                                                                          hidpp::ShortRegisterValue value);
asio::awaitable<Result<void, PairingSessionError>> write_long_register(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                       std::uint8_t address,
                                                                       hidpp::LongRegisterValue value);

}  // namespace quilmet::device
