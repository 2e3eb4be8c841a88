#pragma once
// The receiver notifications of device connection, discovery and passkey entry (sub ids 0x41,
// 0x4D, 0x4E, 0x4F, 0x53) decoded into one event type. Pure: the Bolt receiver listener runs it
// on the reader thread, the pairing session on what it reads itself.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quilmet/hidpp/message.hpp"
#include "quilmet/hidpp/status.hpp"

namespace quilmet::hidpp {

using DeviceAddress = std::array<std::uint8_t, 6>;

struct ReceiverPairingNotification {
    // 0x41, from any device index.
    struct DeviceConnected {
        std::uint8_t device_index = 0;
        std::uint16_t wireless_pid = 0;
        ReceiverDeviceKind kind = ReceiverDeviceKind::Unknown;
        bool encrypted = false;
        bool link_established = false;
        friend bool operator==(const DeviceConnected&, const DeviceConnected&) = default;
    };
    // 0x53.
    struct DiscoveryStatus {
        bool active = false;
        friend bool operator==(const DiscoveryStatus&, const DiscoveryStatus&) = default;
    };
    // 0x4F part 0.
    struct DeviceDiscovered {
        std::uint16_t discovery_id = 0;
        std::uint16_t product_id = 0;
        ReceiverDeviceKind kind = ReceiverDeviceKind::Unknown;
        DeviceAddress address{};
        std::uint8_t auth = 0;
        friend bool operator==(const DeviceDiscovered&, const DeviceDiscovered&) = default;
    };
    // 0x4F part 1.
    struct DiscoveredName {
        std::uint16_t discovery_id = 0;
        std::string name;
        friend bool operator==(const DiscoveredName&, const DiscoveredName&) = default;
    };
    // 0x4D.
    struct PasskeyRequest {
        DeviceAddress address{};
        std::string digits;
        friend bool operator==(const PasskeyRequest&, const PasskeyRequest&) = default;
    };
    // 0x4E. `press`: 0, 1 and 4 as sent, every other code 5.
    struct PasskeyPressed {
        DeviceAddress address{};
        std::uint8_t press = 0;
        std::uint8_t press_code = 0;
        friend bool operator==(const PasskeyPressed&, const PasskeyPressed&) = default;
    };

    using Variant =
        std::variant<DeviceConnected, DiscoveryStatus, DeviceDiscovered, DiscoveredName, PasskeyRequest, PasskeyPressed>;
    Variant value;

    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    friend bool operator==(const ReceiverPairingNotification&, const ReceiverPairingNotification&) = default;
};

// A notification's bytes numbered from the report id (byte 0: device index at 1, sub id at 2);
// bytes past a short report read as 0. Numbers are little-endian.
class NotificationBytes {
public:
    explicit NotificationBytes(const HidppMessage& message) : message_(message) {}
    std::uint8_t operator[](std::size_t k) const;
    std::uint16_t le16(std::size_t k) const;
    DeviceAddress address(std::size_t from) const;
    std::string text(std::size_t from, std::size_t len) const;
    // The 0x4D digit bytes: bytes 4..9 up to the first zero byte.
    std::string passkey_digits() const;
    // The 0x4F part 1 name as the pairing session reads it: the length byte cut to 13, every
    // invalid UTF-8 sequence replaced by U+FFFD.
    std::string discovered_name_lossy() const;

private:
    const HidppMessage& message_;
};

inline constexpr std::size_t kMaxDiscoveredNameLength = 13;

// Nothing for any other sub id, for 0x4D/0x4E/0x4F/0x53 from a device index other than 0xFF,
// for a 0x4F part other than 0 and 1, and for a name or passkey that is not valid UTF-8 (or a
// name longer than 13 bytes). Bytes past a short report read as 0.
std::optional<ReceiverPairingNotification> parse_receiver_pairing_notification(const HidppMessage& message);

}  // namespace quilmet::hidpp
