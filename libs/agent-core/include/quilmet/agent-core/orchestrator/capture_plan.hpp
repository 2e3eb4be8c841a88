#pragma once
// The capture plans: for every online, enabled, routed device, the controls its gesture capture
// session diverts over HID++ and the bindings the diverted input fires; and the one keyboard
// whose key controls the keyboard session diverts. Controls the keyboard session owns are taken
// out of the device's plan so that two sessions never divert one control. Both are published on
// watch values that move only when a plan changed.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quilmet/agent-core/orchestrator/devices.hpp"
#include "quilmet/agent-core/orchestrator/hook_maps.hpp"
#include "quilmet/core/config.hpp"
#include "quilmet/device/session/arm.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::orchestrator {

using ControlButton = device::ControlButton;

// Native mouse buttons by control id; every qualifying row is diverted.
inline constexpr std::array<std::pair<std::uint16_t, core::binding::ButtonKind>, 9> NATIVE_CONTROL_CIDS{{
    {0x0052, core::binding::ButtonKind::MiddleClick},
    {0x0053, core::binding::ButtonKind::Back},
    {0x00BD, core::binding::ButtonKind::Back},
    {0x00CE, core::binding::ButtonKind::Back},
    {0x00DB, core::binding::ButtonKind::Back},
    {0x0056, core::binding::ButtonKind::Forward},
    {0x00CF, core::binding::ButtonKind::Forward},
    {0x005B, core::binding::ButtonKind::WheelTiltLeft},
    {0x005D, core::binding::ButtonKind::WheelTiltRight},
}};
inline constexpr std::array<std::pair<std::uint16_t, core::binding::ButtonKind>, 2> GESTURE_CONTROL_CIDS{{
    {0x00C3, core::binding::ButtonKind::GestureButton},
    {0x01A0, core::binding::ButtonKind::HapticPanel},
}};

struct CapturePlanEntry {
    std::string key;  // the device's stable identity text
    core::hid::DeviceRoute route;
    std::string device_key;   // its configuration key
    std::uint64_t generation = 0;  // the capture generation at the build
    std::optional<inject::PointerTarget> pointer_context;
    BindingMap bindings;
    GestureButtonMap gesture_tables;         // DpiToggle, GestureButton, HapticPanel
    GestureButtonMap native_gesture_tables;  // Back, Forward while mouse events are captured
    // What the gesture session arms: diverted_controls, native_gesture_controls, gesture_cids
    // and divert_thumbwheel.
    device::CaptureControlsPlan capture;
    std::uint8_t thumbwheel_sensitivity = 0;
    friend bool operator==(const CapturePlanEntry& a, const CapturePlanEntry& b);
};
using CapturePlan = std::vector<CapturePlanEntry>;

struct KeyboardCapturePlan {
    std::string key;  // the keyboard's configuration key
    core::hid::DeviceRoute route;
    std::map<std::uint16_t, core::binding::Button> keys;  // each a Control of the same id
    BindingMap bindings;                                   // for the focused application
    friend bool operator==(const KeyboardCapturePlan&, const KeyboardCapturePlan&) = default;
};

// What a build reads of the orchestrator's state.
struct CapturePlanInputs {
    const core::config::Config& config;
    const std::vector<DeviceEntry>& devices;
    const AppContext& app;
    bool hook_active = false;
    std::uint64_t generation = 0;
};

// DpiToggle, GestureButton and HapticPanel when bound (or by default) to a gesture table, each
// completed with the default directions.
GestureButtonMap button_gesture_tables(const core::config::DeviceEntries& devices,
                                       const std::optional<std::string>& key, const std::optional<std::string>& app);

// The first keyboard (online preferred) whose bindings name divertable key controls; WARN
// "binding names a control Quilmet never diverts as a key — left native" per reserved one bound.
std::optional<KeyboardCapturePlan> check_key_bindings_divertable(const CapturePlanInputs& inputs);

// One entry per qualifying device in list order; controls of `keyboard`'s keys leave the
// keyboard's own entry (DEBUG "controls left to the keyboard session").
CapturePlan build_capture_plan(const CapturePlanInputs& inputs, const std::optional<KeyboardCapturePlan>& keyboard);

// Builds the keyboard plan and the capture plan; publishes the latter only when it changed.
void publish_capture_plan(const CapturePlanInputs& inputs, runtime::WatchSender<CapturePlan>& plan);

}  // namespace quilmet::agent_core::orchestrator
