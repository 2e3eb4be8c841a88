#pragma once
// The settings a simulated device keeps and changes: DPI (0x2201 sensor count, read and set,
// 0x2202 write), the backlight reads (0x1982 functions 0 and 2),
// SmartShift (0x2110, 0x2111), the hi-res wheel mode (0x2121 functions 1 and 2), firmware
// haptics and playback (0x19B0), hosts (0x1815), Fn inversion (0x40A2, 0x40A3) and the keyboard
// lighting of lighting_model.hpp. A write
// changes the state and the next read returns it. Per-function faults make a function answer as
// a busy or failing device does, or answer badly, with or without having applied the write.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quilmet/platform/sim/hidpp/frame.hpp"

namespace quilmet::platform::sim::hidpp {

namespace feature {
inline constexpr std::uint16_t kHostsInfo = 0x1815;
inline constexpr std::uint16_t kBacklight2 = 0x1982;
inline constexpr std::uint16_t kSmartShiftWheel = 0x2110;
inline constexpr std::uint16_t kSmartShiftWheelEnhanced = 0x2111;
inline constexpr std::uint16_t kFnInversionWithDefaultState = 0x40A2;
inline constexpr std::uint16_t kFnInversionForMultiHostDevices = 0x40A3;
}  // namespace feature

inline constexpr std::uint8_t kErrHwError = 4;
inline constexpr std::uint8_t kErrBusy = 8;

struct AdjustableDpiState {
    std::uint16_t dpi = 1000;
    std::uint16_t default_dpi = 1000;
    std::uint8_t sensor_count = 1;  // function 0
};

// Backlight2 (0x1982): the parameter bytes of the configuration read (function 0) and of the
// info read (function 2), the latter sent in `info_form`.
struct BacklightState {
    Bytes config{0x01, 0x18, 0x00};      // c0 bit 0 enabled, c1 bits 3-4 mode
    Bytes info{0x08, 0x04, 0x02, 0x00};  // level count, level, status, s3
    Form info_form = Form::Long;
};

// One state for both SmartShift features; 0x2110 has no torque. A written 0 keeps a field.
struct SmartShiftState {
    std::uint8_t mode = 2;  // 1 free, 2 ratchet
    std::uint8_t auto_disengage = 16;
    std::uint8_t default_auto_disengage = 16;
    std::uint8_t torque = 50;
    std::uint8_t default_torque = 50;
};

struct HapticState {
    std::uint8_t enabled = 1;
    std::uint8_t level = 60;
    std::uint8_t extra = 0;
    std::vector<std::uint8_t> played;  // waveform ids, in order
};

// ChangeHost (0x1814) and HostsInfo (0x1815). setCurrentHost is never answered: a device sent
// to another host leaves the channel and answers nothing more (`away`).
struct HostsState {
    std::uint8_t count = 3;
    std::uint8_t current = 0;  // 0xFF: none
    std::vector<std::uint8_t> slot_status{1, 1, 1};  // per host: 0 empty, 1 paired (any byte is sent)
    std::uint8_t bus_type = 0;
    bool away = false;
};

// Inversion bytes (Fn-lock on is 0). 0x40A2 keeps `state`; 0x40A3 one state per host, where
// host 0xFF names the current host.
struct FnInversionState {
    std::uint8_t state = 1;
    std::uint8_t default_state = 1;
    std::vector<std::uint8_t> host_states{1, 1, 1};
};

enum class SettingFault : std::uint8_t {
    Busy,               // error frame Busy, nothing applied
    InvalidArgument,    // error frame InvalidArgument, nothing applied
    HardwareError,      // error frame HwError, nothing applied
    Undecodable,        // every reply byte inverted, nothing applied
    AppliedUndecodable  // applied, then every reply byte inverted
};

struct SettingFaultSwitch {
    std::uint16_t feature = 0;
    std::uint8_t function = 0;
    SettingFault fault = SettingFault::Busy;
    unsigned times = 0;  // answers it applies to; 0: every one
    unsigned skip = 0;   // answers let through before it applies
};

struct SettingsState {
    AdjustableDpiState adjustable_dpi;
    SmartShiftState smartshift;
    std::uint8_t wheel_mode = 0;  // bit 0 diverted, bit 1 high resolution, bit 2 inverted
    BacklightState backlight;
    HapticState haptics;
    HostsState hosts;
    FnInversionState fn_inversion;
    std::vector<SettingFaultSwitch> faults;
};

struct DeviceSpec;

// A reply in its natural form, or an error frame's code.
struct SettingReply {
    std::variant<std::pair<Form, Bytes>, std::uint8_t> value;
};

// The answer of one settings function of `feature_id`, after the faults; nullopt when the
// function is not one of these. An argument out of range is InvalidArgument, nothing applied.
std::optional<SettingReply> answer_setting(DeviceSpec& spec, std::uint16_t feature_id, std::uint8_t function,
                                           const std::array<std::uint8_t, 16>& params);

}  // namespace quilmet::platform::sim::hidpp
