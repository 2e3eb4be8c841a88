#pragma once
// Records and enumerations that travel inside requests and results, with their wire codecs.
// Field order is the wire order; a decoder applies the checks of its field as it reads it.

#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quilmet/core/binding/action_ring.hpp"
#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/error.hpp"
#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/core/hid/pairing_failure.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/core/config/lighting.hpp"
#include "quilmet/core/hid/settings.hpp"
#include "quilmet/core/hid/smartshift.hpp"
#include "quilmet/core/hidpp_types.hpp"
#include "quilmet/ipc/codec.hpp"
#include "quilmet/ipc/protocol.hpp"

namespace quilmet::ipc {

// --- devices --------------------------------------------------------------------------------

using DeviceRoute = core::hid::DeviceRoute;
using DeviceKind = core::config::DeviceKind;
using Capabilities = core::config::Capabilities;
using DeviceTransports = core::config::DeviceTransports;
using DeviceModelInfo = core::config::DeviceModelInfo;
using RawLightValueRange = core::config::RawLightValueRange;
using LightUnit = core::config::LightValueUnit;
using LightCapabilities = core::config::LightCapabilities;
using Lighting = core::config::Lighting;
using SmartShift = core::hid::SmartShift;
using SmartShiftMode = core::hid::SmartShiftMode;

template <>
inline constexpr std::uint32_t enum_variant_count<DeviceKind> = core::config::DEVICE_KIND_COUNT;
template <>
inline constexpr std::uint32_t enum_variant_count<LightUnit> = 3;
template <>
inline constexpr std::uint32_t enum_variant_count<SmartShiftMode> = 2;

using BatteryLevel = core::hid::BatteryLevel;
using BatteryStatus = core::hid::BatteryStatus;
using BatteryInfo = core::hid::BatteryInfo;
using PairedDevice = core::hid::PairedDevice;
using UsbIds = core::hid::UsbIds;
using ReceiverInfo = core::hid::ReceiverInfo;
using HidNodeIdentity = core::hid::HidNodeIdentity;
using StandaloneDevice = core::hid::StandaloneDevice;

template <>
inline constexpr std::uint32_t enum_variant_count<BatteryLevel> = core::hid::BATTERY_LEVEL_COUNT;
template <>
inline constexpr std::uint32_t enum_variant_count<BatteryStatus> = core::hid::BATTERY_STATUS_COUNT;

// --- agent state ----------------------------------------------------------------------------

enum class InventoryState : std::uint8_t {
    NotYetPublished = 0,  // no inventory published yet
    Probed = 1,           // the lists hold a probed inventory
    Unavailable = 2,      // the inventory was given up; the lists are empty
};

template <>
inline constexpr std::uint32_t enum_variant_count<InventoryState> = 3;

struct AgentStatus {
    bool accessibility_granted = false;
    bool input_hook_installed = false;
    bool scroll_flag = false;
    InventoryState inventory_state = InventoryState::NotYetPublished;
    std::uint32_t protocol_version = AGENT_PROTOCOL_VERSION;
    std::string agent_version;
    bool input_monitoring_granted = false;
    bool inventory_flag = false;
    friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

struct TextPair {
    std::string first;
    std::string second;
    friend bool operator==(const TextPair&, const TextPair&) = default;
};

struct AgentIdentity {
    std::uint64_t run_id = 0;
    std::uint64_t protocol_version = AGENT_PROTOCOL_VERSION;
    friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;
};

// One entry of the event monitor's queue; what each kind reports is the monitor's.
// (Alternatives carry no member initialisers so the variants stay default-constructible.)
struct MonitorEvent {
    struct Text {
        std::string text;
        bool flag;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Pair {
        float first;
        float second;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    std::variant<Text, Pair, Empty> value;
    friend bool operator==(const MonitorEvent&, const MonitorEvent&) = default;
};

// --- device settings ------------------------------------------------------------------------

struct DpiReading {
    std::uint16_t dpi = 0;
    std::vector<std::uint16_t> supported;  // ascending, no repeats
    friend bool operator==(const DpiReading&, const DpiReading&) = default;
};

enum class WheelInversion : std::uint8_t { Normal = 0, Inverted = 1 };
enum class WheelTarget : std::uint8_t { Native = 0, Diverted = 1 };

template <>
inline constexpr std::uint32_t enum_variant_count<WheelInversion> = 2;
template <>
inline constexpr std::uint32_t enum_variant_count<WheelTarget> = 2;

struct WheelMode {
    WheelInversion inverted = WheelInversion::Normal;
    bool high_resolution = false;
    WheelTarget target = WheelTarget::Native;
    friend bool operator==(const WheelMode&, const WheelMode&) = default;
};

// The backlight feature's state as read: the configuration bit and mode (0..3), then status
// (0..5), current level and level count from the info reply.
struct BacklightState {
    bool enabled = false;
    std::uint8_t mode = 0;
    std::uint8_t status = 0;
    std::uint8_t level = 0;
    std::uint8_t level_count = 0;
    friend bool operator==(const BacklightState&, const BacklightState&) = default;
};

inline constexpr std::uint32_t BACKLIGHT_MODE_COUNT = 4;
inline constexpr std::uint32_t BACKLIGHT_STATUS_COUNT = 6;

struct FnLockState {
    bool enabled = false;
    bool default_enabled = false;
    friend bool operator==(const FnLockState&, const FnLockState&) = default;
};

// The command of `set_light`.
using LightCommand = core::hid::LightCommand;

// The colour text of a lighting setting: six hex digits, either case, one leading '#' allowed.
Result<std::array<std::uint8_t, 3>, DecodeError> parse_color_text(std::string_view text);
// Six lower-case digits, no '#'.
std::string format_color_text(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
// "brightness must be between 0 and 100, got {}" above 100.
DecodeStatus check_brightness(std::uint8_t brightness);
// "SmartShiftThreshold is too small. The value must be greater or equal to 1." for 0.
DecodeStatus check_smartshift_auto_disengage(std::uint8_t auto_disengage);

// --- pairing --------------------------------------------------------------------------------

enum class PairingError : std::uint8_t {
    SessionActive = 0,       // a session is already active
    Unavailable = 1,         // the receiver's capture did not stop in time
    WatcherUnavailable = 2,  // the pairing service's queue is closed
    UnknownDevice = 3,       // not among the session's discovered devices
    NoActiveSession = 4,
};

template <>
inline constexpr std::uint32_t enum_variant_count<PairingError> = 5;

// The error of `unpair_device` and of a pairing session (the device side makes it).
using PairingFailure = core::hid::PairingFailure;

using DeviceAddress = std::array<std::uint8_t, 6>;

struct DiscoveredDevice {
    DeviceAddress address{};
    std::string name;
    friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

struct PasskeyPrompt {
    // Typed on the new keyboard, then Enter.
    struct KeyboardPasskey {
        std::string passkey;
        friend bool operator==(const KeyboardPasskey&, const KeyboardPasskey&) = default;
    };
    struct MousePasskey {
        std::string passkey;
        std::vector<std::uint8_t> click_order;
        friend bool operator==(const MousePasskey&, const MousePasskey&) = default;
    };
    std::variant<KeyboardPasskey, MousePasskey> value;
    friend bool operator==(const PasskeyPrompt&, const PasskeyPrompt&) = default;
};

// One step of a running pairing session, as `next_pairing` returns it.
struct PairingEvent {
    // Variant 0 carries nothing; the session decides when it is sent.
    struct Started {
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct Discovered {
        DiscoveredDevice device;
        friend bool operator==(const Discovered&, const Discovered&) = default;
    };
    struct Passkey {
        PasskeyPrompt prompt;
        friend bool operator==(const Passkey&, const Passkey&) = default;
    };
    struct Paired {
        std::uint8_t slot;
        friend bool operator==(const Paired&, const Paired&) = default;
    };
    struct PairingFailed {
        PairingFailure failure;
        friend bool operator==(const PairingFailed&, const PairingFailed&) = default;
    };
    std::variant<Started, Discovered, Passkey, Paired, PairingFailed> value;
    friend bool operator==(const PairingEvent&, const PairingEvent&) = default;
};

// The pairing part of the published state.
struct PairingStatus {
    struct Started {
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct Discovered {
        std::vector<DiscoveredDevice> devices;
        friend bool operator==(const Discovered&, const Discovered&) = default;
    };
    struct PairRequested {
        friend bool operator==(const PairRequested&, const PairRequested&) = default;
    };
    struct Passkey {
        PasskeyPrompt prompt;
        friend bool operator==(const Passkey&, const Passkey&) = default;
    };
    struct Paired {
        std::uint8_t slot;
        friend bool operator==(const Paired&, const Paired&) = default;
    };
    struct Failed {
        PairingFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Started, Discovered, PairRequested, Passkey, Paired, Failed> value;
    friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
};

// The argument of `start_pairing`: an optional text sent as a 2-variant choice (a variant index,
// not the one-byte option tag).
struct PairingSelector {
    std::optional<std::string> text;
    friend bool operator==(const PairingSelector&, const PairingSelector&) = default;
};

// --- published state ------------------------------------------------------------------------

// The agent's whole published state, without its generation.
struct AgentSnapshot {
    AgentStatus status;
    std::vector<ReceiverInfo> receivers;
    std::vector<StandaloneDevice> standalone;
    bool session_flag = false;
    std::optional<PairingStatus> pairing;
    std::optional<TextPair> context_entry;
    std::vector<TextPair> context_list;
    friend bool operator==(const AgentSnapshot&, const AgentSnapshot&) = default;
};

// --- action ring ----------------------------------------------------------------------------

// The eight ring positions as the configuration names them; the wire carries their index.
using RingSlot = core::binding::RingPosition;
using RingIcon = core::binding::RingIcon;

template <>
inline constexpr std::uint32_t enum_variant_count<RingSlot> = core::binding::RING_POSITION_COUNT;
template <>
inline constexpr std::uint32_t enum_variant_count<RingIcon> = core::binding::RING_ICON_COUNT;

// What the overlay helper shows in one slot.
struct RingSlotEntry {
    std::string label;
    bool flag = false;
    RingIcon icon = RingIcon::Pointer;
    friend bool operator==(const RingSlotEntry&, const RingSlotEntry&) = default;
};

// An open ring as the overlay helper sees it; empty slots have no entry.
struct ActionRingInvocation {
    std::uint64_t invocation_id = 0;
    std::map<RingSlot, RingSlotEntry> slots;
    std::optional<std::string> target_app;
    friend bool operator==(const ActionRingInvocation&, const ActionRingInvocation&) = default;
};

enum class RingRejection : std::uint8_t {
    UnknownRing = 0,  // no open ring has this invocation id
    EmptySlot = 1,    // the ring is open but the slot is empty
};

template <>
inline constexpr std::uint32_t enum_variant_count<RingRejection> = 2;

// The answer to a hover or an activation: taken, or rejected with a reason. On the wire it is an
// ok-or-error result.
struct RingAnswer {
    std::optional<RingRejection> rejection;
    static RingAnswer taken() { return {}; }
    static RingAnswer rejected(RingRejection why) { return {why}; }
    friend bool operator==(const RingAnswer&, const RingAnswer&) = default;
};

// --- codecs ---------------------------------------------------------------------------------

void encode(Writer& w, const AgentStatus& v);
DecodeStatus decode(Reader& r, AgentStatus& v);
void encode(Writer& w, const TextPair& v);
DecodeStatus decode(Reader& r, TextPair& v);
void encode(Writer& w, const AgentIdentity& v);
DecodeStatus decode(Reader& r, AgentIdentity& v);
void encode(Writer& w, const MonitorEvent& v);
DecodeStatus decode(Reader& r, MonitorEvent& v);
void encode(Writer& w, const DpiReading& v);
DecodeStatus decode(Reader& r, DpiReading& v);
void encode(Writer& w, const WheelMode& v);
DecodeStatus decode(Reader& r, WheelMode& v);
void encode(Writer& w, const BacklightState& v);
DecodeStatus decode(Reader& r, BacklightState& v);
void encode(Writer& w, const FnLockState& v);
DecodeStatus decode(Reader& r, FnLockState& v);
void encode(Writer& w, const LightCommand& v);
DecodeStatus decode(Reader& r, LightCommand& v);
void encode(Writer& w, const PairingFailure& v);
DecodeStatus decode(Reader& r, PairingFailure& v);
void encode(Writer& w, const DiscoveredDevice& v);
DecodeStatus decode(Reader& r, DiscoveredDevice& v);
void encode(Writer& w, const PasskeyPrompt& v);
DecodeStatus decode(Reader& r, PasskeyPrompt& v);
void encode(Writer& w, const PairingEvent& v);
DecodeStatus decode(Reader& r, PairingEvent& v);
void encode(Writer& w, const PairingStatus& v);
DecodeStatus decode(Reader& r, PairingStatus& v);
void encode(Writer& w, const PairingSelector& v);
DecodeStatus decode(Reader& r, PairingSelector& v);
void encode(Writer& w, const RingAnswer& v);
DecodeStatus decode(Reader& r, RingAnswer& v);
void encode(Writer& w, const RingSlotEntry& v);
DecodeStatus decode(Reader& r, RingSlotEntry& v);
void encode(Writer& w, const ActionRingInvocation& v);
DecodeStatus decode(Reader& r, ActionRingInvocation& v);
void encode(Writer& w, const BatteryInfo& v);
DecodeStatus decode(Reader& r, BatteryInfo& v);
void encode(Writer& w, const PairedDevice& v);
DecodeStatus decode(Reader& r, PairedDevice& v);
void encode(Writer& w, const UsbIds& v);
DecodeStatus decode(Reader& r, UsbIds& v);
void encode(Writer& w, const ReceiverInfo& v);
DecodeStatus decode(Reader& r, ReceiverInfo& v);
void encode(Writer& w, const HidNodeIdentity& v);
DecodeStatus decode(Reader& r, HidNodeIdentity& v);
void encode(Writer& w, const StandaloneDevice& v);
DecodeStatus decode(Reader& r, StandaloneDevice& v);
void encode(Writer& w, const AgentSnapshot& v);
DecodeStatus decode(Reader& r, AgentSnapshot& v);

// The shared device types of the core, in their wire form. A reader applies the core's own
// checks: light ranges, the lighting colour and brightness, the SmartShift threshold.
void encode(Writer& w, const DeviceRoute& v);
DecodeStatus decode(Reader& r, DeviceRoute& v);
void encode(Writer& w, const Capabilities& v);
DecodeStatus decode(Reader& r, Capabilities& v);
void encode(Writer& w, const DeviceTransports& v);
DecodeStatus decode(Reader& r, DeviceTransports& v);
void encode(Writer& w, const DeviceModelInfo& v);
DecodeStatus decode(Reader& r, DeviceModelInfo& v);
void encode(Writer& w, const RawLightValueRange& v);
DecodeStatus decode(Reader& r, RawLightValueRange& v);
void encode(Writer& w, const core::config::LightValueRange& v);
DecodeStatus decode(Reader& r, std::optional<core::config::LightValueRange>& v);
void encode(Writer& w, const LightCapabilities& v);
DecodeStatus decode(Reader& r, LightCapabilities& v);
void encode(Writer& w, const Lighting& v);
DecodeStatus decode(Reader& r, Lighting& v);
void encode(Writer& w, const SmartShift& v);
DecodeStatus decode(Reader& r, SmartShift& v);

}  // namespace quilmet::ipc

// The device-operation error and its parts, as the core defines them.
namespace quilmet::ipc {
template <>
inline constexpr std::uint32_t enum_variant_count<core::HidppOperation> = 18;
// Device codes without a variant of their own already travel as `Unrecognized` (10).
template <>
inline constexpr std::uint32_t enum_variant_count<core::FeatureErrorCode> = 11;

template <>
struct WireDefault<core::CoreError> {
    static core::CoreError make() { return core::CoreError::DeviceNotFound{}; }
};
}  // namespace quilmet::ipc

namespace quilmet::core {
void encode(ipc::Writer& w, const CoreError& v);
ipc::DecodeStatus decode(ipc::Reader& r, CoreError& v);
}  // namespace quilmet::core
