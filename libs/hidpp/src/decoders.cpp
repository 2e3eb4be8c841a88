/*
 * Turns incoming HID++ messages into typed events, one decoder per feature, plus two for receiver
 * notifications. A feature decoder first has event_function check that the message is an event
 * from the given device and feature, then copies the parameters into a zero-padded Params and
 * picks out fields by byte and bit. Nothing is returned for a message that is not the decoder's
 * own or that holds a value it rejects, so a caller may offer one message to several decoders in
 * turn. The functions keep no state.
 */
#include "quilmet/hidpp/decoders.hpp"

#include "quilmet/hidpp/feature_call.hpp"

namespace quilmet::hidpp {

namespace {

// The parameter bytes; past a short message, 0.
struct Params {
    std::array<std::uint8_t, 16> p{};

    static Params of(std::span<const std::uint8_t> params) {
        Params out;
        // Stops at the shorter of the two lengths: extra input is dropped, and missing bytes stay
        // 0, so decoders can read fixed offsets without checking the length.
        for (std::size_t i = 0; i < params.size() && i < out.p.size(); ++i) out.p[i] = params[i];
        return out;
    }
    std::uint8_t operator[](std::size_t i) const { return p[i]; }
    // High byte first: 0x01 0x2C reads as 300. `hi` may be at most 14, as the byte after it is
    // read too.
    std::uint16_t be16(std::size_t hi) const { return static_cast<std::uint16_t>(p[hi] << 8 | p[hi + 1]); }
    // The same two bytes as two's complement: 0xFF 0xFE reads as -2.
    std::int16_t sbe16(std::size_t hi) const { return static_cast<std::int16_t>(be16(hi)); }
    // Bit 0 is the lowest bit of the byte.
    bool bit(std::size_t i, unsigned b) const { return (p[i] >> b & 1) != 0; }
};

// Keeps a byte with no listed meaning instead of failing the whole event. With max 3, a 2 gives
// {2, false} and a 9 gives {9, true}, or {0, true} without keep_raw; the flag then still tells it
// from a real 0.
ListedByte listed(std::uint8_t b, std::uint8_t max, bool keep_raw) {
    if (b <= max) return {b, false};
    return {keep_raw ? b : std::uint8_t{0}, true};
}

// The common prefix: not a reply, this device and feature, software id 0. The event function.
std::optional<std::uint8_t> event_function(const HidppMessage& m, bool matched, std::uint8_t dev,
                                           std::uint8_t feat) {
    // A message already matched to a pending request is a reply, even if its bytes would pass the
    // checks below.
    if (matched) return std::nullopt;
    // The low four bits of byte 2 are the software id and the high four the function: 0x10 is
    // event 1, while 0x13 belongs to a request made with id 3 and is refused.
    if (m.device_index() != dev || m.byte1() != feat || (m.byte2() & 0x0F) != 0) return std::nullopt;
    return static_cast<std::uint8_t>(m.byte2() >> 4);
}

// Shared by decode_reprog_controls_event and match_feature_notification, which do their own header
// checks first.
std::optional<ReprogControlsEvent> reprog_controls_event(std::uint8_t function, const Params& p) {
    using E = ReprogControlsEvent;
    switch (function) {
        case 0: return E{E::DivertedButtons{{p.be16(0), p.be16(2), p.be16(4), p.be16(6)}}};
        case 1: return E{E::RawXy{p.sbe16(0), p.sbe16(2)}};
        case 2: {
            E::AnalyticsKeys keys;
            // Entries are three bytes apart, a 16-bit value and then one byte: entry 1 takes bytes
            // 3 and 4, then 5.
            for (std::size_t i = 0; i < keys.keys.size(); ++i) keys.keys[i] = {p.be16(3 * i), p[3 * i + 2]};
            return E{keys};
        }
        case 4:
            // Byte 0 holds two fields: 0x13 gives 3 from the low four bits and true from bit 4.
            // The signed value starts at the odd offset 1.
            return E{E::RawWheel{static_cast<std::uint8_t>(p[0] & 0x0F), p.bit(0, 4), p.sbe16(1)}};
        default: return std::nullopt;
    }
}

// Reads one six-byte block at `at`. The finger id comes from the high half of a separate byte,
// which lies outside the block.
TouchpadFinger finger(const Params& p, std::size_t at, std::size_t id_byte) {
    TouchpadFinger f;
    // The coordinate has 14 bits, with the contact type in the top two bits of its first byte:
    // 0x45 0x10 gives type 1 and x 0x0510, which is 1296. y and the contact status are packed the
    // same way.
    f.x = static_cast<std::uint16_t>((p[at] & 0x3F) << 8 | p[at + 1]);
    f.contact_type = static_cast<std::uint8_t>(p[at] >> 6);
    f.y = static_cast<std::uint16_t>((p[at + 2] & 0x3F) << 8 | p[at + 3]);
    f.contact_status = static_cast<std::uint8_t>(p[at + 2] >> 6);
    f.z = p[at + 4];
    f.area = p[at + 5];
    f.finger_id = static_cast<std::uint8_t>(p[id_byte] >> 4);
    return f;
}

}  // namespace

std::optional<UnifiedBatteryEvent> decode_unified_battery_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                                std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    // An empty optional also differs from 0, so this one test refuses both a foreign message and
    // any event function other than 0.
    if (fn != 0) return std::nullopt;
    const auto p = Params::of(m.params());
    const std::uint8_t level = p[1];
    // The level must be exactly one of the four low bits; 0 or a mix such as 3 is refused, so a
    // message without this byte gives no event.
    if (level != 1 && level != 2 && level != 4 && level != 8) return std::nullopt;
    if (p[2] >= 8) return std::nullopt;
    return UnifiedBatteryEvent{level, p[2], p[0]};
}

std::optional<BacklightEvent> decode_backlight_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                     std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    if (fn != 0) return std::nullopt;
    const auto p = Params::of(m.params());
    // Values above these limits refuse the event as a whole, unlike the fields that go through
    // listed().
    if (p[2] > 5 || p[3] > 6) return std::nullopt;
    return BacklightEvent{p[2], p[3], p[0], p[1]};
}

std::optional<IlluminationEvent> decode_illumination_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                           std::uint8_t feat) {
    using E = IlluminationEvent;
    auto fn = event_function(m, matched, dev, feat);
    if (!fn) return std::nullopt;
    const auto p = Params::of(m.params());
    switch (*fn) {
        case 0: return E{E::State{p.bit(0, 0)}};
        case 1: return E{E::Value1{p.be16(0)}};
        case 2: return E{E::Value2{p.be16(0)}};
        case 3: return E{E::Value3{p.be16(0)}};
        // An index above 2 still gives an event, with its raw byte kept and flagged, so the value
        // beside it is not lost.
        case 4: return E{E::Indexed{listed(p[0], 2, true), p.be16(1)}};
        default: return std::nullopt;
    }
}

std::optional<ReprogControlsEvent> decode_reprog_controls_event(const HidppMessage& m, bool matched,
                                                                std::uint8_t dev, std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    if (!fn) return std::nullopt;
    return reprog_controls_event(*fn, Params::of(m.params()));
}

std::optional<WirelessDeviceStatusBroadcast> decode_wireless_status_event(const HidppMessage& m, bool matched,
                                                                          std::uint8_t dev, std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    if (fn != 0) return std::nullopt;
    const auto p = Params::of(m.params());
    // Every byte value decodes here, since from_byte maps anything above 1 to Other and keeps the
    // byte.
    return WirelessDeviceStatusBroadcast{WirelessStatus::from_byte(p[0]), WirelessRequest::from_byte(p[1]),
                                         WirelessReason::from_byte(p[2])};
}

std::optional<HiResWheelEvent> decode_hires_wheel_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                        std::uint8_t feat) {
    using E = HiResWheelEvent;
    auto fn = event_function(m, matched, dev, feat);
    if (!fn) return std::nullopt;
    const auto p = Params::of(m.params());
    // With bytes 0x12 0xFF 0xFE, bit 4 gives true, the low half gives 2 and the signed movement is
    // -2.
    if (*fn == 0) return E{E::WheelMovement{p.bit(0, 4), static_cast<std::uint8_t>(p[0] & 0x0F), p.sbe16(1)}};
    if (*fn == 1) return E{E::RatchetSwitch{p.bit(0, 0)}};
    return std::nullopt;
}

std::optional<ThumbwheelEvent> decode_thumbwheel_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                       std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    if (fn != 0) return std::nullopt;
    const auto p = Params::of(m.params());
    // The first 16-bit value is signed and the second is not. Bit 0 of byte 5 is not read.
    return ThumbwheelEvent{p.sbe16(0), p.be16(2), listed(p[4], 3, true), p.bit(5, 1), p.bit(5, 2), p.bit(5, 3)};
}

std::optional<ExtendedDpiEvent> decode_extended_dpi_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                          std::uint8_t feat) {
    using E = ExtendedDpiEvent;
    auto fn = event_function(m, matched, dev, feat);
    if (!fn) return std::nullopt;
    const auto p = Params::of(m.params());
    // In this decoder an unlisted byte is replaced by 0, so the flag must be checked before the
    // value is used.
    if (*fn == 0) return E{E::SensorDpi{p[0], p.be16(1), p.be16(3), listed(p[5], 3, false)}};
    if (*fn == 1) return E{E::SensorState{p[0], listed(p[1], 1, false), p.be16(2), p.be16(4)}};
    return std::nullopt;
}

std::optional<SolarDashboardEvent> decode_solar_dashboard_event(const HidppMessage& m, bool matched,
                                                                std::uint8_t dev, std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    // Functions 0 to 2 share one layout, so the function number goes into the event to tell them
    // apart.
    if (!fn || *fn > 2) return std::nullopt;
    const auto p = Params::of(m.params());
    return SolarDashboardEvent{*fn, p[0], p.be16(1)};
}

std::optional<DualPlatformEvent> decode_dual_platform_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                            std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    if (fn != 0) return std::nullopt;
    const auto p = Params::of(m.params());
    // Only 0 and 1 are accepted, so the comparison below cannot turn an unknown byte into false.
    if (p[0] > 1) return std::nullopt;
    return DualPlatformEvent{p[0] == 1};
}

std::optional<CrownEvent> decode_crown_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                             std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    if (fn != 0) return std::nullopt;
    const auto p = Params::of(m.params());
    // Bytes 7 to 13 are skipped; the last value takes bytes 14 and 15, the end of the parameters.
    return CrownEvent{listed(p[0], 3, true), {p[1], p[2]},         listed(p[3], 3, true), listed(p[4], 3, true),
                      listed(p[5], 2, true), listed(p[6], 5, true), p.be16(14)};
}

std::optional<TouchpadRawXyEvent> decode_touchpad_raw_xy_event(const HidppMessage& m, bool matched,
                                                               std::uint8_t dev, std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    if (fn != 0) return std::nullopt;
    const auto p = Params::of(m.params());
    TouchpadRawXyEvent e;
    e.timestamp = p.be16(0);
    // The blocks fill bytes 2 to 7 and 9 to 14. Bytes 8 and 15 hold the finger ids in their high
    // halves; the low half of 8 carries the two flags below, and that of 15 the finger count.
    e.fingers = {finger(p, 2, 8), finger(p, 9, 15)};
    e.end_of_frame = p.bit(8, 0);
    e.button = p.bit(8, 2);
    e.finger_count = static_cast<std::uint8_t>(p[15] & 0x0F);
    return e;
}

std::optional<TouchPointsEvent> decode_touch_points_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                          std::uint8_t feat) {
    using E = TouchPointsEvent;
    auto fn = event_function(m, matched, dev, feat);
    if (!fn) return std::nullopt;
    const auto p = Params::of(m.params());
    if (*fn == 1) return E{E::Value{p[0]}};
    if (*fn != 0) return std::nullopt;
    E::Points points;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t at = 4 * k;
        // 0xFF marks an empty slot. The others keep their position, so a point in slot 2 stays at
        // index 2 even when slots 0 and 1 are empty.
        if (p[at] == 0xFF) continue;
        // Two 12-bit coordinates share the third byte, x taking its low half and y its high half:
        // 0x12 0x34 0x56 gives x 0x126 (294) and y 0x345 (837).
        points.points[k] = TouchPoint{static_cast<std::uint16_t>(p[at] << 4 | (p[at + 2] & 0x0F)),
                                      static_cast<std::uint16_t>(p[at + 1] << 4 | p[at + 2] >> 4),
                                      static_cast<std::uint8_t>(p[at + 3] & 0x0F),
                                      static_cast<std::uint8_t>(p[at + 3] >> 4)};
    }
    return E{points};
}

std::optional<ColorLedEffectsEvent> decode_color_led_effects_event(const HidppMessage& m, bool matched,
                                                                   std::uint8_t dev, std::uint8_t feat) {
    auto fn = event_function(m, matched, dev, feat);
    if (fn != 0) return std::nullopt;
    const auto p = Params::of(m.params());
    return ColorLedEffectsEvent{p[0], p.be16(1)};
}

std::optional<RgbEffectsEvent> decode_rgb_effects_event(const HidppMessage& m, bool matched, std::uint8_t dev,
                                                        std::uint8_t feat) {
    using E = RgbEffectsEvent;
    auto fn = event_function(m, matched, dev, feat);
    if (!fn) return std::nullopt;
    const auto p = Params::of(m.params());
    switch (*fn) {
        case 0: {
            E::Info info{p[0], p.be16(1), {}};
            // The copied bytes start at 4; byte 3 is not read.
            for (std::size_t i = 0; i < info.bytes.size(); ++i) info.bytes[i] = p[4 + i];
            return E{info};
        }
        case 1: return E{E::State{listed(p[0], 1, true), p[2]}};
        case 2: {
            E::Data data;
            for (std::size_t i = 0; i < data.bytes.size(); ++i) data.bytes[i] = p[i];
            data.low_bits = static_cast<std::uint8_t>(p[12] & 0x03);
            // Bits 2 and 3 choose the variant and bits 0 and 1 are kept as low_bits: 0x06 gives
            // Data1 with low_bits 2. Selectors 2 and 3 both become Data2.
            switch (p[12] >> 2 & 0x03) {
                case 0: return E{E::Data0{data}};
                case 1: return E{E::Data1{data}};
                default: return E{E::Data2{data}};
            }
        }
        default: return std::nullopt;
    }
}

std::optional<UnifyingConnectionEvent> decode_unifying_connection_event(const HidppMessage& m, bool matched) {
    // Matched by the fixed byte 0x41 instead of a feature index, so no device or feature is passed
    // in; the device index is taken from the message.
    if (matched || m.byte1() != 0x41) return std::nullopt;
    const auto p = Params::of(m.params());
    const std::uint8_t flags = p[0];
    // This id is sent low byte first, unlike the be16 fields: 0x34 0x12 reads as 0x1234. Bit 6 is
    // inverted: flags 0x62 give kind Mouse, true for bit 5 and false for bit 6.
    return UnifyingConnectionEvent{static_cast<std::uint16_t>(p[1] | p[2] << 8), m.device_index(),
                                   receiver_device_kind_from_nibble(flags),
                                   (flags & 0x20) != 0, (flags & 0x40) == 0};
}

std::optional<ReceiverPairingNotification> decode_bolt_receiver_event(const HidppMessage& m, bool matched) {
    if (matched) return std::nullopt;
    // The parser makes every further check; here a reply is merely kept away from it.
    return parse_receiver_pairing_notification(m);
}

std::optional<ReprogControlsEvent> match_feature_notification(const V20Message& message, std::uint8_t device_index,
                                                              std::uint8_t feature_index) {
    const auto& h = message.header();
    // The same device, feature and software id checks as event_function, on a header already split
    // into fields. There is no `matched` argument, so the zero software id alone tells an event
    // from a reply.
    if (h.device_index != device_index || h.feature_index != feature_index || h.software_id != 0)
        return std::nullopt;
    return reprog_controls_event(h.function, Params::of(message.params()));
}

}  // namespace quilmet::hidpp
