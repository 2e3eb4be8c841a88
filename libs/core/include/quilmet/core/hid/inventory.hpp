#pragma once
// The device inventory's plain records: what the probes build, the inventory publishes and the RPC
// service carries (its codecs live there). Field order is the published order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quilmet/core/config/identity.hpp"

namespace quilmet::core::hid {

enum class BatteryLevel : std::uint8_t { Critical, Low, Good, Full, Unknown };
enum class BatteryStatus : std::uint8_t { Discharging, Charging, ChargingSlow, Full, Error, Unknown };

inline constexpr std::size_t BATTERY_LEVEL_COUNT = 5;
inline constexpr std::size_t BATTERY_STATUS_COUNT = 6;

struct BatteryInfo {
    std::uint8_t percentage = 0;
    BatteryLevel level = BatteryLevel::Unknown;
    BatteryStatus status = BatteryStatus::Unknown;
    friend bool operator==(const BatteryInfo&, const BatteryInfo&) = default;
};

// One device paired to a receiver slot (slot 0xFF: a directly attached device).
struct PairedDevice {
    std::uint8_t slot = 0;
    std::optional<std::string> codename;
    std::optional<std::uint16_t> wpid;
    config::DeviceKind kind = config::DeviceKind::Mouse;
    bool online = false;
    std::optional<BatteryInfo> battery;
    std::optional<config::DeviceModelInfo> model_info;
    std::optional<config::Capabilities> capabilities;  // absent until the features are known
    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

struct UsbIds {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    friend bool operator==(const UsbIds&, const UsbIds&) = default;
};

// One receiver, or a directly attached HID++ device in a receiver's shape (no uid, one device
// in slot 0xFF).
struct ReceiverInfo {
    std::string receiver_uid;  // the text Bolt and Unifying routes carry
    UsbIds usb_ids;
    std::optional<std::string> name;
    std::vector<PairedDevice> devices;  // one per occupied slot
    friend bool operator==(const ReceiverInfo&, const ReceiverInfo&) = default;
};

// The HID node of a directly attached device: the fields of the RawHid route.
struct HidNodeIdentity {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage_id = 0;
    std::string identity;
    friend bool operator==(const HidNodeIdentity&, const HidNodeIdentity&) = default;
};

// A directly attached raw HID device (a light).
struct StandaloneDevice {
    HidNodeIdentity node;
    std::string name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> serial_number;
    std::array<std::uint8_t, 4> unit_id{};
    config::DeviceKind kind = config::DeviceKind::Unknown;
    bool online = false;
    std::optional<config::Capabilities> capabilities;
    std::optional<config::LightCapabilities> light_capabilities;
    std::string driver_id;
    std::optional<std::string> registry_model_id;
    friend bool operator==(const StandaloneDevice&, const StandaloneDevice&) = default;
};

// One command to a light; value ranges are checked by whoever carries it out.
struct LightCommand {
    struct Power {
        bool on;
        friend bool operator==(const Power&, const Power&) = default;
    };
    struct BrightnessPercent {
        std::uint8_t percent;
        friend bool operator==(const BrightnessPercent&, const BrightnessPercent&) = default;
    };
    struct TemperatureKelvin {
        std::uint16_t kelvin;
        friend bool operator==(const TemperatureKelvin&, const TemperatureKelvin&) = default;
    };
    struct BrightnessNative {
        std::uint16_t value;
        friend bool operator==(const BrightnessNative&, const BrightnessNative&) = default;
    };
    std::variant<Power, BrightnessPercent, TemperatureKelvin, BrightnessNative> value;
    friend bool operator==(const LightCommand&, const LightCommand&) = default;
};

}  // namespace quilmet::core::hid
