#pragma once
// A simulated HID++ 2.0 device (paired to a receiver slot or attached directly at device index
// 0xFF), or a device that speaks only HID++ 1.0. Its feature table sits at indices 1..n with Root
// at 0; each modelled feature answers from the per-feature state below.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quilmet/platform/sim/hidpp/frame.hpp"
#include "quilmet/platform/sim/hidpp/lighting_model.hpp"
#include "quilmet/platform/sim/hidpp/reprog_controls_model.hpp"
#include "quilmet/platform/sim/hidpp/settings_model.hpp"
#include "quilmet/platform/sim/hidpp/thumbwheel_model.hpp"

namespace quilmet::platform::sim::hidpp {

namespace feature {
inline constexpr std::uint16_t kRoot = 0x0000;
inline constexpr std::uint16_t kFeatureSet = 0x0001;
inline constexpr std::uint16_t kDeviceInformation = 0x0003;
inline constexpr std::uint16_t kDeviceTypeAndName = 0x0005;
inline constexpr std::uint16_t kBatteryStatus = 0x1000;
inline constexpr std::uint16_t kBatteryVoltage = 0x1001;
inline constexpr std::uint16_t kUnifiedBattery = 0x1004;
inline constexpr std::uint16_t kChangeHost = 0x1814;
inline constexpr std::uint16_t kHapticFeedback = 0x19B0;
inline constexpr std::uint16_t kReprogControls5 = 0x1B04;
inline constexpr std::uint16_t kWirelessDeviceStatus = 0x1D4B;
inline constexpr std::uint16_t kAdcMeasurement = 0x1F20;
inline constexpr std::uint16_t kHiResWheel = 0x2121;
inline constexpr std::uint16_t kThumbwheel = 0x2150;
inline constexpr std::uint16_t kAdjustableDpi = 0x2201;
inline constexpr std::uint16_t kExtendedAdjustableDpi = 0x2202;
inline constexpr std::uint16_t kGestures2 = 0x6501;
}  // namespace feature

// HID++ 2.0 error codes the models send on their own.
inline constexpr std::uint8_t kErrInvalidArgument = 2;
inline constexpr std::uint8_t kErrInvalidFeatureIndex = 6;
inline constexpr std::uint8_t kErrInvalidFunctionId = 7;
// HID++ 1.0 error codes.
inline constexpr std::uint8_t kErrInvalidSubId = 1;
inline constexpr std::uint8_t kErrInvalidAddress = 2;
inline constexpr std::uint8_t kErrInvalidValue = 3;
inline constexpr std::uint8_t kErrConnectFail = 4;
inline constexpr std::uint8_t kErrUnknownDevice = 8;
inline constexpr std::uint8_t kErrResourceError = 9;

struct FeatureSpec {
    std::uint16_t id = 0;
    std::uint8_t type = 0;
    std::uint8_t version = 0;
    friend bool operator==(const FeatureSpec&, const FeatureSpec&) = default;
};

// DeviceInformation (0x0003) function 0 and the serial of function 2.
struct DeviceInformationState {
    std::uint8_t entity_count = 1;
    std::array<std::uint8_t, 4> unit_id{};
    std::uint8_t transports = 0;  // usb bit 3, equad bit 2, btle bit 1, bluetooth bit 0
    std::array<std::uint16_t, 3> model_ids{};
    std::uint8_t extended_model_id = 0;
    std::optional<std::array<std::uint8_t, 12>> serial;  // present: P14 bit 0 set
};

struct UnifiedBatteryState {
    std::uint8_t percent = 0;
    std::uint8_t level = 0x08;  // one-hot, bits 0-3
    std::uint8_t status = 0;    // 0..7
};

struct BatteryStatusState {
    std::uint8_t percent = 0;
    std::uint8_t next_level = 0;
    std::uint8_t status = 0;
};

struct BatteryVoltageState {
    std::uint16_t millivolts = 0;
    std::uint8_t flags = 0;
};

struct ExtendedDpiState {
    std::vector<std::uint16_t> caps;  // function 2 list entries, step markers included; a zero entry is appended
    std::uint16_t dpi_x = 0;
    std::uint16_t extra_x = 0;
    std::uint16_t dpi_y = 0;
    std::uint16_t extra_y = 0;
    std::uint8_t lod = 0;
    std::uint8_t sensor_count = 1;  // function 0
};

struct DeviceSpec {
    bool hidpp20 = true;  // false: a HID++ 1.0-only device
    std::uint8_t protocol_major = 4;
    std::uint8_t protocol_minor = 5;
    std::vector<FeatureSpec> features;  // index 1..n
    // Every reply in this form; nullopt: each reply in its natural form (long when it needs more
    // than 3 parameters).
    std::optional<Form> reply_form;
    // HID++ 2.0 error frames in this form; real devices send them long.
    Form error_form = Form::Long;
    // A directly attached device that answers at this index whatever the request's (some
    // Bluetooth devices answer requests at 0xFF from 0x00); nullopt: the request's index.
    std::optional<std::uint8_t> answer_index;

    DeviceInformationState information;
    Bytes name;                               // DeviceTypeAndName name bytes (any bytes)
    std::optional<std::uint8_t> name_length;  // the reported length; nullopt: the name's size
    std::uint8_t device_type = 3;             // 0..19; 20 and above to test a failure
    UnifiedBatteryState unified_battery;
    BatteryStatusState battery_status;
    BatteryVoltageState battery_voltage;
    BatteryVoltageState adc_measurement;  // AdcMeasurement function 0 has the voltage reply's shape
    std::array<std::uint8_t, 4> hires_wheel{0x00, 0x08, 0x00, 0x00};  // capability P0..P3
    std::vector<std::pair<std::uint8_t, std::uint8_t>> gestures;       // Gestures2 (type, value) fields
    std::vector<ReprogControl> controls;
    ReprogControlsState reprog;  // reporting and held controls; writes change it
    ThumbwheelState thumbwheel;
    std::vector<std::uint16_t> dpi_list;  // AdjustableDpi sensor list entries
    ExtendedDpiState extended_dpi;
    SettingsState settings;  // what settings writes change, and their fault switches
    LightingState lighting;  // what the lighting writers paint (faults: settings.faults)
    // Canned answers (feature id, function) -> reply parameters, sent long; they win over the models.
    std::map<std::pair<std::uint16_t, std::uint8_t>, Bytes> raw_answers;
};

class DeviceModel {
public:
    explicit DeviceModel(DeviceSpec spec) : spec_(std::move(spec)) {}

    // The answer to one request addressed to this device (empty: no answer). A write may change
    // the model's state.
    std::vector<Emission> handle(const Frame& request);
    // A written report that is no HID++ frame: the 0x8080 colour reports (report id 0x12).
    // False when the device takes no such report.
    bool take_output_report(std::span<const std::uint8_t> report);
    // 1..n, nullopt when the device does not list the feature; 0 for Root.
    std::optional<std::uint8_t> feature_index(std::uint16_t id) const;
    // An event of a listed feature with software id 0; nullopt when the feature is not listed.
    std::optional<Frame> event(std::uint8_t dev, std::uint16_t feature_id, std::uint8_t function,
                               std::span<const std::uint8_t> params, Form form = Form::Short) const;

    DeviceSpec& spec() { return spec_; }
    const DeviceSpec& spec() const { return spec_; }

private:
    std::optional<Frame> answer(const Frame& request);

    DeviceSpec spec_;
};

}  // namespace quilmet::platform::sim::hidpp
