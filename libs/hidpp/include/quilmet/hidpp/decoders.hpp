/*
 * Turns raw device messages into typed events that listeners can switch on and compare. A listener
 * passes a message with the device and feature index it expects, and gets a filled event or an
 * empty optional, so one message can be offered to several decoders in turn. Where a feature sends
 * more than one kind of event, the result holds a variant whose alternative tells which kind
 * arrived. The two receiver decoders take no address to match, so their callers sort messages by
 * device themselves. The decoders share no state and need no call order.
 */
#pragma once
// The decoders of device notifications: one pure function per event-bearing feature and two for
// receiver notifications. A decoder never fails and never logs; a message it does not take gives
// nothing. Every feature decoder first checks, in this order: the message did not answer a
// request (`matched`), it comes from the listener's device and feature index, its software id is
// 0, and its function is one the decoder lists. Parameters past a short message read as 0.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "quilmet/hidpp/message.hpp"
#include "quilmet/hidpp/pairing_notification.hpp"
#include "quilmet/hidpp/status.hpp"

namespace quilmet::hidpp {

// A forward declaration is enough because this header only takes the type by reference, in
// match_feature_notification; a caller of that function needs the full definition.
class V20Message;

// A byte read as one of the listed values, or as other. `value` is the listed value, or for
// other the raw byte where the event keeps it (0 where it does not).
struct ListedByte {
    // Read this together with `other`. With listed values 0..2 and the raw byte kept, 2 gives {2,
    // false} and 5 gives {5, true}. Where the raw byte is not kept, 5 gives {0, true}.
    std::uint8_t value = 0;
    // Test this before using `value`: {0, true} is an unlisted byte whose number was dropped,
    // while {0, false} is the listed value 0. Equality covers both members, so the two differ.
    bool other = false;
    friend bool operator==(const ListedByte&, const ListedByte&) = default;
};

struct UnifiedBatteryEvent {
    // The default 0 is not one of the listed levels, so a default-built event differs from one
    // that carries a listed level.
    std::uint8_t level = 0;  // 1, 2, 4 or 8
    std::uint8_t charging_status = 0;  // 0..7
    std::uint8_t state_of_charge = 0;
    friend bool operator==(const UnifiedBatteryEvent&, const UnifiedBatteryEvent&) = default;
};

struct BacklightEvent {
    // Both states are plain bytes, not ListedByte, so the event itself has no way to mark a value
    // outside the listed ranges.
    std::uint8_t state2 = 0;  // 0..5
    std::uint8_t state3 = 0;  // 0..6
    std::uint8_t byte0 = 0;
    std::uint8_t byte1 = 0;
    friend bool operator==(const BacklightEvent&, const BacklightEvent&) = default;
};

struct IlluminationEvent {
    struct State {
        bool on = false;
        friend bool operator==(const State&, const State&) = default;
    };
    // Value1, Value2 and Value3 have the same layout but stay separate types, so the variant's
    // alternative records which event was sent. Variant equality compares the alternative first:
    // Value1{5} and Value2{5} are not equal. Merging them would lose that distinction.
    struct Value1 {
        std::uint16_t value = 0;
        friend bool operator==(const Value1&, const Value1&) = default;
    };
    struct Value2 {
        std::uint16_t value = 0;
        friend bool operator==(const Value2&, const Value2&) = default;
    };
    struct Value3 {
        std::uint16_t value = 0;
        friend bool operator==(const Value3&, const Value3&) = default;
    };
    struct Indexed {
        ListedByte selector;  // 0..2, other with the raw byte
        std::uint16_t value = 0;
        friend bool operator==(const Indexed&, const Indexed&) = default;
    };
    std::variant<State, Value1, Value2, Value3, Indexed> value;
    friend bool operator==(const IlluminationEvent&, const IlluminationEvent&) = default;
};

struct ReprogControlsEvent {
    struct DivertedButtons {
        // There are four entries whatever the message length. Since missing parameters read as 0,
        // a zero here may have been sent or may come from a short message.
        std::array<std::uint16_t, 4> control_ids{};
        friend bool operator==(const DivertedButtons&, const DivertedButtons&) = default;
    };
    struct RawXy {
        // Both deltas are signed 16-bit numbers: the bit pattern 0xFFFE is a movement of -2, not
        // 65534.
        std::int16_t dx = 0;
        std::int16_t dy = 0;
        friend bool operator==(const RawXy&, const RawXy&) = default;
    };
    struct AnalyticsKey {
        std::uint16_t control_id = 0;
        std::uint8_t event = 0;
        friend bool operator==(const AnalyticsKey&, const AnalyticsKey&) = default;
    };
    struct AnalyticsKeys {
        // All five entries exist even when the message fills fewer; the rest keep control id 0 and
        // event 0, so readers cannot take the array size as the number of keys reported.
        std::array<AnalyticsKey, 5> keys{};
        friend bool operator==(const AnalyticsKeys&, const AnalyticsKeys&) = default;
    };
    // Carries the same three values as HiResWheelEvent::WheelMovement, but with `periods` before
    // `high_resolution`. Positional initialisers cannot be copied between the two types.
    struct RawWheel {
        std::uint8_t periods = 0;
        bool high_resolution = false;
        std::int16_t delta = 0;
        friend bool operator==(const RawWheel&, const RawWheel&) = default;
    };
    std::variant<DivertedButtons, RawXy, AnalyticsKeys, RawWheel> value;
    friend bool operator==(const ReprogControlsEvent&, const ReprogControlsEvent&) = default;
};

struct HiResWheelEvent {
    struct WheelMovement {
        bool high_resolution = false;
        std::uint8_t periods = 0;
        std::int16_t delta = 0;
        friend bool operator==(const WheelMovement&, const WheelMovement&) = default;
    };
    struct RatchetSwitch {
        bool ratchet = false;
        friend bool operator==(const RatchetSwitch&, const RatchetSwitch&) = default;
    };
    // The alternative tells a movement from a ratchet change. A default-built event holds a
    // WheelMovement with zero delta, so it does not stand for "no event"; the decoder's empty
    // optional does.
    std::variant<WheelMovement, RatchetSwitch> value;
    friend bool operator==(const HiResWheelEvent&, const HiResWheelEvent&) = default;
};

struct ThumbwheelEvent {
    std::int16_t rotation = 0;
    // Sixteen bits hold 0..65535, so a later stamp can be the smaller number. Going from 65530 to
    // 4, plain subtraction gives -65526 after promotion to int; cast back to uint16_t it gives 10.
    std::uint16_t timestamp = 0;
    ListedByte rotation_status;  // 0..3, other with the raw byte
    bool touch = false;
    bool proximity = false;
    bool single_tap = false;
    friend bool operator==(const ThumbwheelEvent&, const ThumbwheelEvent&) = default;
};

struct ExtendedDpiEvent {
    struct SensorDpi {
        std::uint8_t sensor = 0;
        std::uint16_t dpi_x = 0;
        std::uint16_t dpi_y = 0;
        // An unlisted mode arrives as {0, true}, so checking `value` alone would confuse it with
        // listed mode 0.
        ListedByte mode;  // 0..3, other without the byte
        friend bool operator==(const SensorDpi&, const SensorDpi&) = default;
    };
    struct SensorState {
        std::uint8_t sensor = 0;
        ListedByte state;  // 0..1, other without the byte
        std::uint16_t value_x = 0;
        std::uint16_t value_y = 0;
        friend bool operator==(const SensorState&, const SensorState&) = default;
    };
    std::variant<SensorDpi, SensorState> value;
    friend bool operator==(const ExtendedDpiEvent&, const ExtendedDpiEvent&) = default;
};

struct SolarDashboardEvent {
    // The three event functions share one layout, so the function number is kept as data here
    // instead of choosing a variant alternative. Readers must check it before comparing values of
    // different events.
    std::uint8_t kind = 0;  // the event function, 0..2
    std::uint8_t byte0 = 0;
    std::uint16_t value = 0;
    friend bool operator==(const SolarDashboardEvent&, const SolarDashboardEvent&) = default;
};

struct DualPlatformEvent {
    // The payload is itself a bool inside an optional: test the optional for presence first, then
    // read this, or a false platform gets mixed up with no event.
    bool platform = false;
    friend bool operator==(const DualPlatformEvent&, const DualPlatformEvent&) = default;
};

struct CrownEvent {
    ListedByte state0;  // 0..3
    std::array<std::uint8_t, 2> bytes12{};
    ListedByte state3;  // 0..3
    ListedByte state4;  // 0..3
    ListedByte state5;  // 0..2
    ListedByte state6;  // 0..5
    std::uint16_t value = 0;
    friend bool operator==(const CrownEvent&, const CrownEvent&) = default;
};

struct TouchpadFinger {
    // Fourteen bits give a range of 0..16383 for each coordinate.
    std::uint16_t x = 0;  // 14 bits
    std::uint8_t contact_type = 0;
    std::uint16_t y = 0;  // 14 bits
    std::uint8_t contact_status = 0;
    std::uint8_t z = 0;
    std::uint8_t area = 0;
    std::uint8_t finger_id = 0;
    friend bool operator==(const TouchpadFinger&, const TouchpadFinger&) = default;
};

struct TouchpadRawXyEvent {
    std::uint16_t timestamp = 0;
    std::array<TouchpadFinger, 2> fingers{};
    bool end_of_frame = false;
    bool button = false;
    // `fingers` has exactly two entries, while this byte's type can hold more. A loop over the
    // fingers must be bounded by the array size as well as by this count.
    std::uint8_t finger_count = 0;
    friend bool operator==(const TouchpadRawXyEvent&, const TouchpadRawXyEvent&) = default;
};

struct TouchPoint {
    // Twelve bits give a range of 0..4095, narrower than the 14-bit coordinates of TouchpadFinger,
    // so the two kinds of point do not share a scale limit.
    std::uint16_t x = 0;  // 12 bits
    std::uint16_t y = 0;  // 12 bits
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    friend bool operator==(const TouchPoint&, const TouchPoint&) = default;
};

struct TouchPointsEvent {
    struct Points {
        // An empty entry means no point in that position, which differs from a point at (0, 0).
        // Positions are kept, so entry 2 may be filled while entry 1 is empty.
        std::array<std::optional<TouchPoint>, 4> points{};
        friend bool operator==(const Points&, const Points&) = default;
    };
    struct Value {
        std::uint8_t value = 0;
        friend bool operator==(const Value&, const Value&) = default;
    };
    std::variant<Points, Value> value;
    friend bool operator==(const TouchPointsEvent&, const TouchPointsEvent&) = default;
};

struct ColorLedEffectsEvent {
    std::uint8_t index = 0;
    std::uint16_t value = 0;
    friend bool operator==(const ColorLedEffectsEvent&, const ColorLedEffectsEvent&) = default;
};

// p0..p11 as sent and bits 0-1 of p12.
struct RgbEffectsData {
    std::array<std::uint8_t, 12> bytes{};
    // Two bits only, so 0..3.
    std::uint8_t low_bits = 0;
    friend bool operator==(const RgbEffectsData&, const RgbEffectsData&) = default;
};

struct RgbEffectsEvent {
    using Data = RgbEffectsData;
    // Data0, Data1 and Data2 add nothing to the base; they exist as distinct types so the variant
    // can tell them apart. They compare through the base's operator==, which the variant's
    // equality relies on.
    struct Data0 : Data {};
    struct Data1 : Data {};
    struct Data2 : Data {};
    struct Info {
        std::uint8_t index = 0;
        std::uint16_t value = 0;
        std::array<std::uint8_t, 8> bytes{};
        friend bool operator==(const Info&, const Info&) = default;
    };
    struct State {
        ListedByte state;  // 0..1, other with the raw byte
        std::uint8_t value = 0;
        friend bool operator==(const State&, const State&) = default;
    };
    std::variant<Data0, Data1, Data2, Info, State> value;
    friend bool operator==(const RgbEffectsEvent&, const RgbEffectsEvent&) = default;
};

struct UnifyingConnectionEvent {
    std::uint16_t wireless_pid = 0;
    // The decoder accepts any device index, so this field is how a listener finds out which device
    // the event concerns.
    std::uint8_t device_index = 0;
    ReceiverDeviceKind kind = ReceiverDeviceKind::Unknown;  // the device-type nibble of p0
    bool encrypted = false;
    bool link_established = false;
    friend bool operator==(const UnifyingConnectionEvent&, const UnifyingConnectionEvent&) = default;
};

// The feature decoders share one signature: (message, matched, listener's device index,
// listener's feature index).
std::optional<UnifiedBatteryEvent> decode_unified_battery_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                                std::uint8_t feat);
std::optional<BacklightEvent> decode_backlight_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                     std::uint8_t feat);
std::optional<IlluminationEvent> decode_illumination_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                           std::uint8_t feat);
// Yields the same type as match_feature_notification, but that function has no `matched` argument,
// so its callers must leave out replies to requests themselves.
std::optional<ReprogControlsEvent> decode_reprog_controls_event(const HidppMessage& m, bool matched,
                                                                std::uint8_t dev, std::uint8_t feat);
std::optional<WirelessDeviceStatusBroadcast> decode_wireless_status_event(const HidppMessage& m, bool matched,
                                                                          std::uint8_t dev, std::uint8_t feat);
std::optional<HiResWheelEvent> decode_hires_wheel_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                        std::uint8_t feat);
// An unlisted rotation status does not cost the listener the event: it arrives with `other` set
// and the raw byte kept.
std::optional<ThumbwheelEvent> decode_thumbwheel_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                       std::uint8_t feat);
std::optional<ExtendedDpiEvent> decode_extended_dpi_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                          std::uint8_t feat);
std::optional<SolarDashboardEvent> decode_solar_dashboard_event(const HidppMessage& m, bool matched,
                                                                std::uint8_t dev, std::uint8_t feat);
std::optional<DualPlatformEvent> decode_dual_platform_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                            std::uint8_t feat);
std::optional<CrownEvent> decode_crown_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                             std::uint8_t feat);
std::optional<TouchpadRawXyEvent> decode_touchpad_raw_xy_event(const HidppMessage& m, bool matched,
                                                               std::uint8_t dev, std::uint8_t feat);
// A filled result does not promise a touch: it may hold the Value alternative, or Points with
// empty entries.
std::optional<TouchPointsEvent> decode_touch_points_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                          std::uint8_t feat);
std::optional<ColorLedEffectsEvent> decode_color_led_effects_event(const HidppMessage& m, bool matched,
                                                                   std::uint8_t dev, std::uint8_t feat);
std::optional<RgbEffectsEvent> decode_rgb_effects_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                        std::uint8_t feat);

// Sub id 0x41 from any device index.
std::optional<UnifyingConnectionEvent> decode_unifying_connection_event(const HidppMessage& m, bool matched);
// Every device index; the message goes unchanged to parse_receiver_pairing_notification.
std::optional<ReceiverPairingNotification> decode_bolt_receiver_event(const HidppMessage& m, bool matched);

// The 0x1B04 events of a message the capture and host-switch sessions read themselves: same
// device and feature index, software id 0, functions 0, 1, 2 and 4.
std::optional<ReprogControlsEvent> match_feature_notification(const V20Message& message, std::uint8_t device_index,
                                                              std::uint8_t feature_index);

}  // namespace quilmet::hidpp
