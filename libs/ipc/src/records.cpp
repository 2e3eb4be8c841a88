/*
 * Turns the protocol's records into bytes and back through pairs of encode and decode overloads,
 * which must visit the same fields in the same order. No field names are written here, so a field
 * added or moved on one side must change on the other too. Larger records call the overloads of
 * their members, and a variant goes out as the index of its active alternative followed by that
 * alternative's payload. A decode stops at the first failure and passes it up, which can leave the
 * target partly overwritten, so its contents count only when the status is ok.
 */
#include "quilmet/ipc/records.hpp"

#include "quilmet/core/debug_fmt.hpp"

namespace quilmet::ipc {

namespace {

// A small enum held as a byte in memory and written as its variant index.
DecodeStatus read_small_index(Reader& r, std::uint8_t& out, std::uint32_t count) {
    std::uint32_t index = 0;
    QUILMET_TRY_VOID(r.read_variant_index(index, count));
    // The cast keeps the value as long as count is at most 256, so that every index fits in a
    // byte.
    out = static_cast<std::uint8_t>(index);
    return ok;
}

}  // namespace

// --- checks ---------------------------------------------------------------------------------

Result<std::array<std::uint8_t, 3>, DecodeError> parse_color_text(std::string_view text) {
    // Drops a single leading #, so "#ff8000" and "ff8000" both reach the parser as the same six
    // digits and give 255, 128 and 0. The view is a local copy, so the caller's text is unchanged.
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    auto color = core::hid::parse_rgb_hex(text);
    // The error quotes the text as the parser saw it, without the leading # that was dropped.
    if (!color) return err(decode_error::invalid_field(core::hid::fmt_rgb_color_error(core::debug_quote(text))));
    return std::array<std::uint8_t, 3>{color->red, color->green, color->blue};
}

// Counterpart of parse_color_text, used when a Lighting record is written.
std::string format_color_text(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return core::hid::fmt_rgb_color_hex(core::hid::RgbColor{red, green, blue});
}

// Turns the validator's message into a decode error, so a bad brightness is reported the same way
// as malformed input.
DecodeStatus check_brightness(std::uint8_t brightness) {
    auto checked = core::hid::validate_brightness_percent(brightness);
    if (!checked) return err(decode_error::invalid_field(std::move(checked).error()));
    return ok;
}

DecodeStatus check_smartshift_auto_disengage(std::uint8_t auto_disengage) {
    // The mode the validator builds is dropped here because just the verdict matters. The
    // SmartShift decode needs the mode itself and therefore calls the validator directly.
    auto mode = core::hid::validate_smartshift_threshold(auto_disengage);
    if (!mode) return err(decode_error::invalid_field(std::move(mode).error()));
    return ok;
}

// --- agent state ----------------------------------------------------------------------------

void encode(Writer& w, const AgentStatus& v) {
    // The protocol version follows three flags and the inventory state, so a reader must get
    // through those before it can tell which version the agent speaks. Changing anything ahead of
    // it would hide the version from an older peer.
    w.write_bool(v.accessibility_granted);
    w.write_bool(v.input_hook_installed);
    w.write_bool(v.scroll_flag);
    encode(w, v.inventory_state);
    w.write_varint(v.protocol_version);
    w.write_text(v.agent_version);
    w.write_bool(v.input_monitoring_granted);
    w.write_bool(v.inventory_flag);
}

// Several neighbouring fields are plain booleans, so swapping two of them here would still decode
// without an error and just exchange their meanings.
DecodeStatus decode(Reader& r, AgentStatus& v) {
    QUILMET_TRY_VOID(r.read_bool(v.accessibility_granted));
    QUILMET_TRY_VOID(r.read_bool(v.input_hook_installed));
    QUILMET_TRY_VOID(r.read_bool(v.scroll_flag));
    QUILMET_TRY_VOID(decode(r, v.inventory_state));
    QUILMET_TRY_VOID(r.read_u32(v.protocol_version));
    QUILMET_TRY_VOID(r.read_text(v.agent_version));
    QUILMET_TRY_VOID(r.read_bool(v.input_monitoring_granted));
    return r.read_bool(v.inventory_flag);
}

void encode(Writer& w, const TextPair& v) {
    w.write_text(v.first);
    w.write_text(v.second);
}

DecodeStatus decode(Reader& r, TextPair& v) {
    QUILMET_TRY_VOID(r.read_text(v.first));
    return r.read_text(v.second);
}

void encode(Writer& w, const AgentIdentity& v) {
    w.write_varint(v.run_id);
    w.write_varint(v.protocol_version);
}

DecodeStatus decode(Reader& r, AgentIdentity& v) {
    // Both numbers are read as 64-bit here, although AgentStatus reads its protocol_version as
    // 32-bit. The reader call follows the width of the member it fills.
    QUILMET_TRY_VOID(r.read_u64(v.run_id));
    return r.read_u64(v.protocol_version);
}

void encode(Writer& w, const MonitorEvent& v) {
    // The index comes from the order of alternatives in the variant's declaration, so reordering
    // them there changes the format.
    w.write_variant_index(static_cast<std::uint32_t>(v.value.index()));
    // Text and Pair carry a payload. Empty matches neither branch, so its index is the whole
    // message.
    if (const auto* text = std::get_if<MonitorEvent::Text>(&v.value)) {
        w.write_text(text->text);
        w.write_bool(text->flag);
    } else if (const auto* pair = std::get_if<MonitorEvent::Pair>(&v.value)) {
        w.write_f32(pair->first);
        w.write_f32(pair->second);
    }
}

DecodeStatus decode(Reader& r, MonitorEvent& v) {
    std::uint32_t index = 0;
    // The numbers tested below must follow the variant's declaration order, since encode writes
    // index(). With a bound of 3, the final else stands for index 2.
    QUILMET_TRY_VOID(r.read_variant_index(index, 3));
    if (index == 0) {
        // The alternative is filled locally and stored once complete, so a failed read leaves v as
        // it was.
        MonitorEvent::Text text{};
        QUILMET_TRY_VOID(r.read_text(text.text));
        QUILMET_TRY_VOID(r.read_bool(text.flag));
        v.value = std::move(text);
    } else if (index == 1) {
        MonitorEvent::Pair pair{};
        QUILMET_TRY_VOID(r.read_f32(pair.first));
        QUILMET_TRY_VOID(r.read_f32(pair.second));
        v.value = pair;
    } else {
        v.value = MonitorEvent::Empty{};
    }
    return ok;
}

// --- device settings ------------------------------------------------------------------------

void encode(Writer& w, const DpiReading& v) {
    // The varint writer takes no width, and the limit is applied on the other side, where dpi is
    // read as a 16-bit number.
    w.write_varint(v.dpi);
    encode(w, v.supported);
}

DecodeStatus decode(Reader& r, DpiReading& v) {
    QUILMET_TRY_VOID(r.read_u16(v.dpi));
    return decode(r, v.supported);
}

void encode(Writer& w, const WheelMode& v) {
    // Although the name suggests a flag, inverted goes through an encode overload and not
    // write_bool. The decode mirrors that, and changing one of them alone would shift everything
    // after it.
    encode(w, v.inverted);
    w.write_bool(v.high_resolution);
    encode(w, v.target);
}

DecodeStatus decode(Reader& r, WheelMode& v) {
    QUILMET_TRY_VOID(decode(r, v.inverted));
    QUILMET_TRY_VOID(r.read_bool(v.high_resolution));
    return decode(r, v.target);
}

void encode(Writer& w, const BacklightState& v) {
    w.write_bool(v.enabled);
    // The mode and status bytes are written as variant indexes without a range check; the check
    // against their counts happens when they are read.
    w.write_variant_index(v.mode);
    w.write_variant_index(v.status);
    w.write_u8(v.level);
    w.write_u8(v.level_count);
}

DecodeStatus decode(Reader& r, BacklightState& v) {
    QUILMET_TRY_VOID(r.read_bool(v.enabled));
    // The reader delivers a 32-bit index while the member is a byte, so the helper reads into a
    // temporary and narrows it.
    QUILMET_TRY_VOID(read_small_index(r, v.mode, BACKLIGHT_MODE_COUNT));
    QUILMET_TRY_VOID(read_small_index(r, v.status, BACKLIGHT_STATUS_COUNT));
    QUILMET_TRY_VOID(r.read_u8(v.level));
    return r.read_u8(v.level_count);
}

void encode(Writer& w, const FnLockState& v) {
    // The current setting goes first and the default second; both are booleans, so a mix-up would
    // pass unnoticed.
    w.write_bool(v.enabled);
    w.write_bool(v.default_enabled);
}

DecodeStatus decode(Reader& r, FnLockState& v) {
    QUILMET_TRY_VOID(r.read_bool(v.enabled));
    return r.read_bool(v.default_enabled);
}

void encode(Writer& w, const LightCommand& v) {
    w.write_variant_index(static_cast<std::uint32_t>(v.value.index()));
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            // The tests are made at compile time for each alternative, so one branch is left per
            // type. An alternative added without a branch would send its index and no payload,
            // which the decode has to match.
            if constexpr (std::is_same_v<C, LightCommand::Power>) w.write_bool(c.on);
            if constexpr (std::is_same_v<C, LightCommand::BrightnessPercent>) w.write_u8(c.percent);
            if constexpr (std::is_same_v<C, LightCommand::TemperatureKelvin>) w.write_varint(c.kelvin);
            if constexpr (std::is_same_v<C, LightCommand::BrightnessNative>) w.write_varint(c.value);
        },
        v.value);
}

DecodeStatus decode(Reader& r, LightCommand& v) {
    std::uint32_t index = 0;
    // The case numbers must follow the declaration order of the variant, because encode writes
    // index(). A fifth alternative needs both a higher bound and its own case, or it would end up
    // in default.
    QUILMET_TRY_VOID(r.read_variant_index(index, 4));
    switch (index) {
        case 0: {
            LightCommand::Power c{};
            QUILMET_TRY_VOID(r.read_bool(c.on));
            v.value = c;
            break;
        }
        case 1: {
            LightCommand::BrightnessPercent c{};
            QUILMET_TRY_VOID(r.read_u8(c.percent));
            v.value = c;
            break;
        }
        case 2: {
            LightCommand::TemperatureKelvin c{};
            QUILMET_TRY_VOID(r.read_u16(c.kelvin));
            v.value = c;
            break;
        }
        // With a bound of 4 this is index 3. It has the same 16-bit payload as the temperature, so
        // the index is what tells the two apart.
        default: {
            LightCommand::BrightnessNative c{};
            QUILMET_TRY_VOID(r.read_u16(c.value));
            v.value = c;
            break;
        }
    }
    return ok;
}

// --- pairing --------------------------------------------------------------------------------

void encode(Writer& w, const PairingFailure& v) {
    w.write_variant_index(static_cast<std::uint32_t>(v.kind));
    // The kind decides which member is sent: a message for Hid and Register, a code for
    // ReceiverReported. A message or code set on some other kind is not transmitted.
    switch (v.kind) {
        case PairingFailure::Kind::Hid:
        case PairingFailure::Kind::Register: w.write_text(v.message); break;
        case PairingFailure::Kind::ReceiverReported: w.write_u8(v.code); break;
        default: break;
    }
}

DecodeStatus decode(Reader& r, PairingFailure& v) {
    std::uint32_t index = 0;
    QUILMET_TRY_VOID(r.read_variant_index(index, PairingFailure::VARIANT_COUNT));
    // Replaces v as a whole before the payload is read, so a message or code from an earlier use
    // does not linger. If the payload then fails, v already has the new kind.
    v = PairingFailure::of(static_cast<PairingFailure::Kind>(index));
    switch (v.kind) {
        case PairingFailure::Kind::Hid:
        case PairingFailure::Kind::Register: return r.read_text(v.message);
        case PairingFailure::Kind::ReceiverReported: return r.read_u8(v.code);
        // These kinds have no payload, so nothing more may be read; the next bytes belong to
        // whatever follows in the stream.
        default: return ok;
    }
}

void encode(Writer& w, const DiscoveredDevice& v) {
    // The address goes out through write_bytes and must come back through read_bytes, ahead of the
    // name.
    w.write_bytes(v.address);
    w.write_text(v.name);
}

DecodeStatus decode(Reader& r, DiscoveredDevice& v) {
    QUILMET_TRY_VOID(r.read_bytes(v.address));
    return r.read_text(v.name);
}

void encode(Writer& w, const PasskeyPrompt& v) {
    w.write_variant_index(static_cast<std::uint32_t>(v.value.index()));
    if (const auto* kb = std::get_if<PasskeyPrompt::KeyboardPasskey>(&v.value)) {
        w.write_text(kb->passkey);
    } else {
        // With two alternatives, whatever is not a keyboard passkey is a mouse one. If a third
        // were added and active, std::get would throw here.
        const auto& mouse = std::get<PasskeyPrompt::MousePasskey>(v.value);
        w.write_text(mouse.passkey);
        encode(w, mouse.click_order);
    }
}

DecodeStatus decode(Reader& r, PasskeyPrompt& v) {
    std::uint32_t index = 0;
    // Index 0 is the keyboard form and 1 the mouse form, which adds a click order after the
    // passkey. The numbers must match the variant's declaration order.
    QUILMET_TRY_VOID(r.read_variant_index(index, 2));
    if (index == 0) {
        PasskeyPrompt::KeyboardPasskey kb;
        QUILMET_TRY_VOID(r.read_text(kb.passkey));
        v.value = std::move(kb);
    } else {
        PasskeyPrompt::MousePasskey mouse;
        QUILMET_TRY_VOID(r.read_text(mouse.passkey));
        QUILMET_TRY_VOID(decode(r, mouse.click_order));
        v.value = std::move(mouse);
    }
    return ok;
}

void encode(Writer& w, const PairingEvent& v) {
    w.write_variant_index(static_cast<std::uint32_t>(v.value.index()));
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Four of the five alternatives have a payload. The remaining one matches no branch
            // and is sent as its index alone.
            if constexpr (std::is_same_v<E, PairingEvent::Discovered>) encode(w, e.device);
            if constexpr (std::is_same_v<E, PairingEvent::Passkey>) encode(w, e.prompt);
            if constexpr (std::is_same_v<E, PairingEvent::Paired>) w.write_u8(e.slot);
            if constexpr (std::is_same_v<E, PairingEvent::PairingFailed>) encode(w, e.failure);
        },
        v.value);
}

DecodeStatus decode(Reader& r, PairingEvent& v) {
    std::uint32_t index = 0;
    QUILMET_TRY_VOID(r.read_variant_index(index, 5));
    // Builds a variant that already holds the chosen alternative with default contents. Visiting
    // it then selects the matching read by type, so no case numbers need to be kept in step with
    // the declaration.
    auto value = default_alternative_of<decltype(v.value)>(index);
    DecodeStatus status = std::visit(
        [&](auto& e) -> DecodeStatus {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, PairingEvent::Discovered>) return decode(r, e.device);
            if constexpr (std::is_same_v<E, PairingEvent::Passkey>) return decode(r, e.prompt);
            if constexpr (std::is_same_v<E, PairingEvent::Paired>) return r.read_u8(e.slot);
            if constexpr (std::is_same_v<E, PairingEvent::PairingFailed>) return decode(r, e.failure);
            // Reached by the alternative without a payload, where the index alone was sent.
            return ok;
        },
        value);
    // A return inside the visitor leaves just the visitor, so its status has to be tested here.
    // Without this line a half-read value would be stored in v.
    QUILMET_TRY_VOID(std::move(status));
    v.value = std::move(value);
    return ok;
}

void encode(Writer& w, const PairingStatus& v) {
    w.write_variant_index(static_cast<std::uint32_t>(v.value.index()));
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // Four of the six alternatives carry data; the other two are complete once the index
            // is written. Discovered sends a whole collection of devices here, whereas the event
            // of the same name carries one.
            if constexpr (std::is_same_v<S, PairingStatus::Discovered>) encode(w, s.devices);
            if constexpr (std::is_same_v<S, PairingStatus::Passkey>) encode(w, s.prompt);
            if constexpr (std::is_same_v<S, PairingStatus::Paired>) w.write_u8(s.slot);
            if constexpr (std::is_same_v<S, PairingStatus::Failed>) encode(w, s.failure);
        },
        v.value);
}

DecodeStatus decode(Reader& r, PairingStatus& v) {
    std::uint32_t index = 0;
    // The bound is a literal, so it must be raised by hand when PairingStatus gains an
    // alternative; otherwise the new index would not be accepted.
    QUILMET_TRY_VOID(r.read_variant_index(index, 6));
    auto value = default_alternative_of<decltype(v.value)>(index);
    DecodeStatus status = std::visit(
        [&](auto& s) -> DecodeStatus {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, PairingStatus::Discovered>) return decode(r, s.devices);
            if constexpr (std::is_same_v<S, PairingStatus::Passkey>) return decode(r, s.prompt);
            if constexpr (std::is_same_v<S, PairingStatus::Paired>) return r.read_u8(s.slot);
            if constexpr (std::is_same_v<S, PairingStatus::Failed>) return decode(r, s.failure);
            return ok;
        },
        value);
    QUILMET_TRY_VOID(std::move(status));
    // Stored as the last step, so v keeps its previous status when any part of the new one fails
    // to decode.
    v.value = std::move(value);
    return ok;
}

void encode(Writer& w, const PairingSelector& v) {
    // Index 0 means no text and 1 means text follows. An empty string that is present is sent as 1
    // and stays distinct from no text.
    w.write_variant_index(v.text ? 1 : 0);
    if (v.text) w.write_text(*v.text);
}

DecodeStatus decode(Reader& r, PairingSelector& v) {
    std::uint32_t index = 0;
    QUILMET_TRY_VOID(r.read_variant_index(index, 2));
    if (index == 0) {
        // A reused v may still hold text from before, and without the reset it would look like a
        // selector with text.
        v.text.reset();
        return ok;
    }
    std::string text;
    QUILMET_TRY_VOID(r.read_text(text));
    v.text = std::move(text);
    return ok;
}

// --- action ring ----------------------------------------------------------------------------

void encode(Writer& w, const RingAnswer& v) {
    // Uses the shape of a result: 0 for accepted, with nothing after it, and 1 for rejected,
    // followed by the reason.
    w.write_variant_index(v.rejection ? 1 : 0);
    if (v.rejection) encode(w, *v.rejection);
}

DecodeStatus decode(Reader& r, RingAnswer& v) {
    bool rejected = false;
    // Sets rejected for the tag that encode writes as 1. The two sides use different calls for
    // this number, so they must keep agreeing on its meaning.
    QUILMET_TRY_VOID(r.read_result_tag(rejected));
    if (!rejected) {
        // Clears a reason left from an earlier answer, since a present rejection is what marks the
        // answer as refused.
        v.rejection.reset();
        return ok;
    }
    RingRejection why{};
    QUILMET_TRY_VOID(decode(r, why));
    v.rejection = why;
    return ok;
}


// --- action ring entries --------------------------------------------------------------------

void encode(Writer& w, const RingSlotEntry& v) {
    // The icon comes last and is written by its own overload, so its length may vary without
    // affecting where the label and the flag are found.
    w.write_text(v.label);
    w.write_bool(v.flag);
    encode(w, v.icon);
}

DecodeStatus decode(Reader& r, RingSlotEntry& v) {
    QUILMET_TRY_VOID(r.read_text(v.label));
    QUILMET_TRY_VOID(r.read_bool(v.flag));
    return decode(r, v.icon);
}

void encode(Writer& w, const ActionRingInvocation& v) {
    // The 64-bit id leads, and the slots and the target application follow through their own
    // overloads, which take care of their lengths.
    w.write_varint(v.invocation_id);
    encode(w, v.slots);
    encode(w, v.target_app);
}

DecodeStatus decode(Reader& r, ActionRingInvocation& v) {
    QUILMET_TRY_VOID(r.read_u64(v.invocation_id));
    QUILMET_TRY_VOID(decode(r, v.slots));
    return decode(r, v.target_app);
}

// --- inventory ------------------------------------------------------------------------------

void encode(Writer& w, const BatteryInfo& v) {
    // The percentage is a single raw byte, while level and status go through their own overloads.
    w.write_u8(v.percentage);
    encode(w, v.level);
    encode(w, v.status);
}

DecodeStatus decode(Reader& r, BatteryInfo& v) {
    QUILMET_TRY_VOID(r.read_u8(v.percentage));
    QUILMET_TRY_VOID(decode(r, v.level));
    return decode(r, v.status);
}

// The byte-sized slot and the online flag are written directly, the rest through overloads for
// their types. Because those parts can differ in length, no field after the slot has a fixed
// offset, and the record can be read just from front to back.
void encode(Writer& w, const PairedDevice& v) {
    w.write_u8(v.slot);
    encode(w, v.codename);
    encode(w, v.wpid);
    encode(w, v.kind);
    w.write_bool(v.online);
    encode(w, v.battery);
    encode(w, v.model_info);
    encode(w, v.capabilities);
}

DecodeStatus decode(Reader& r, PairedDevice& v) {
    QUILMET_TRY_VOID(r.read_u8(v.slot));
    QUILMET_TRY_VOID(decode(r, v.codename));
    QUILMET_TRY_VOID(decode(r, v.wpid));
    QUILMET_TRY_VOID(decode(r, v.kind));
    QUILMET_TRY_VOID(r.read_bool(v.online));
    QUILMET_TRY_VOID(decode(r, v.battery));
    QUILMET_TRY_VOID(decode(r, v.model_info));
    return decode(r, v.capabilities);
}

void encode(Writer& w, const UsbIds& v) {
    // Vendor first, product second. Both are 16-bit, so exchanging them on one side would decode
    // cleanly into the wrong device.
    w.write_varint(v.vendor_id);
    w.write_varint(v.product_id);
}

DecodeStatus decode(Reader& r, UsbIds& v) {
    QUILMET_TRY_VOID(r.read_u16(v.vendor_id));
    return r.read_u16(v.product_id);
}

void encode(Writer& w, const ReceiverInfo& v) {
    // The devices come last, so a failure inside one of them is found after the receiver's own
    // fields have already been stored in v.
    w.write_text(v.receiver_uid);
    encode(w, v.usb_ids);
    encode(w, v.name);
    encode(w, v.devices);
}

DecodeStatus decode(Reader& r, ReceiverInfo& v) {
    QUILMET_TRY_VOID(r.read_text(v.receiver_uid));
    QUILMET_TRY_VOID(decode(r, v.usb_ids));
    QUILMET_TRY_VOID(decode(r, v.name));
    return decode(r, v.devices);
}

// The last branch of the DeviceRoute encode writes fields of the same names in the same order, but
// with separate code; a change to this record does not carry over to the route.
void encode(Writer& w, const HidNodeIdentity& v) {
    w.write_varint(v.vendor_id);
    w.write_varint(v.product_id);
    w.write_varint(v.usage_page);
    w.write_varint(v.usage_id);
    w.write_text(v.identity);
}

DecodeStatus decode(Reader& r, HidNodeIdentity& v) {
    QUILMET_TRY_VOID(r.read_u16(v.vendor_id));
    QUILMET_TRY_VOID(r.read_u16(v.product_id));
    QUILMET_TRY_VOID(r.read_u16(v.usage_page));
    QUILMET_TRY_VOID(r.read_u16(v.usage_id));
    return r.read_text(v.identity);
}

void encode(Writer& w, const StandaloneDevice& v) {
    encode(w, v.node);
    w.write_text(v.name);
    encode(w, v.manufacturer);
    encode(w, v.serial_number);
    // The unit id is written as bytes between the serial number and the kind. The decode has to
    // use read_bytes at the same place, because the calls around it expect a different form.
    w.write_bytes(v.unit_id);
    encode(w, v.kind);
    w.write_bool(v.online);
    encode(w, v.capabilities);
    encode(w, v.light_capabilities);
    w.write_text(v.driver_id);
    encode(w, v.registry_model_id);
}

// The fields are filled one by one in v itself, so after a failure the earlier ones are new and
// the later ones still hold their previous contents.
DecodeStatus decode(Reader& r, StandaloneDevice& v) {
    QUILMET_TRY_VOID(decode(r, v.node));
    QUILMET_TRY_VOID(r.read_text(v.name));
    QUILMET_TRY_VOID(decode(r, v.manufacturer));
    QUILMET_TRY_VOID(decode(r, v.serial_number));
    QUILMET_TRY_VOID(r.read_bytes(v.unit_id));
    QUILMET_TRY_VOID(decode(r, v.kind));
    QUILMET_TRY_VOID(r.read_bool(v.online));
    QUILMET_TRY_VOID(decode(r, v.capabilities));
    QUILMET_TRY_VOID(decode(r, v.light_capabilities));
    QUILMET_TRY_VOID(r.read_text(v.driver_id));
    return decode(r, v.registry_model_id);
}

// Combines the other records into a single message. Each part begins where the one before it
// ended, so a mismatch in a nested encode and decode pair shows up as an error or wrong values in
// the parts that follow it.
void encode(Writer& w, const AgentSnapshot& v) {
    encode(w, v.status);
    encode(w, v.receivers);
    encode(w, v.standalone);
    w.write_bool(v.session_flag);
    encode(w, v.pairing);
    encode(w, v.context_entry);
    encode(w, v.context_list);
}

DecodeStatus decode(Reader& r, AgentSnapshot& v) {
    QUILMET_TRY_VOID(decode(r, v.status));
    QUILMET_TRY_VOID(decode(r, v.receivers));
    QUILMET_TRY_VOID(decode(r, v.standalone));
    QUILMET_TRY_VOID(r.read_bool(v.session_flag));
    QUILMET_TRY_VOID(decode(r, v.pairing));
    QUILMET_TRY_VOID(decode(r, v.context_entry));
    return decode(r, v.context_list);
}

// --- shared device types --------------------------------------------------------------------

void encode(Writer& w, const DeviceRoute& v) {
    w.write_variant_index(static_cast<std::uint32_t>(v.index()));
    std::visit(
        [&](const auto& route) {
            using R = std::decay_t<decltype(route)>;
            // Bolt and Unifying have identical payloads, so the index is the sole difference
            // between them on the wire.
            if constexpr (std::is_same_v<R, DeviceRoute::Bolt> || std::is_same_v<R, DeviceRoute::Unifying>) {
                w.write_text(route.receiver_uid);
                w.write_u8(route.slot);
            } else if constexpr (std::is_same_v<R, DeviceRoute::Direct>) {
                w.write_varint(route.vendor_id);
                w.write_varint(route.product_id);
            } else {
                // Handles whatever alternative the branches above leave over. A new alternative
                // would land here as well, and fail to compile unless it has these five members.
                w.write_varint(route.vendor_id);
                w.write_varint(route.product_id);
                w.write_varint(route.usage_page);
                w.write_varint(route.usage_id);
                w.write_text(route.identity);
            }
        },
        v.value);
}

DecodeStatus decode(Reader& r, DeviceRoute& v) {
    std::uint32_t index = 0;
    // The bound is taken from the variant type, so it grows along with the alternatives. The new
    // alternative still needs its own layout in both visitors.
    QUILMET_TRY_VOID(r.read_variant_index(index, std::variant_size_v<DeviceRoute::Variant>));
    auto value = default_alternative_of<DeviceRoute::Variant>(index);
    DecodeStatus status = std::visit(
        [&](auto& route) -> DecodeStatus {
            using R = std::decay_t<decltype(route)>;
            if constexpr (std::is_same_v<R, DeviceRoute::Bolt> || std::is_same_v<R, DeviceRoute::Unifying>) {
                QUILMET_TRY_VOID(r.read_text(route.receiver_uid));
                return r.read_u8(route.slot);
            } else if constexpr (std::is_same_v<R, DeviceRoute::Direct>) {
                QUILMET_TRY_VOID(r.read_u16(route.vendor_id));
                return r.read_u16(route.product_id);
            } else {
                QUILMET_TRY_VOID(r.read_u16(route.vendor_id));
                QUILMET_TRY_VOID(r.read_u16(route.product_id));
                QUILMET_TRY_VOID(r.read_u16(route.usage_page));
                QUILMET_TRY_VOID(r.read_u16(route.usage_id));
                return r.read_text(route.identity);
            }
        },
        value);
    QUILMET_TRY_VOID(std::move(status));
    // The route is replaced after its payload has been read in full; a failed decode keeps the old
    // one.
    v.value = std::move(value);
    return ok;
}

void encode(Writer& w, const Capabilities& v) {
    // The order in this list is the format: ten booleans, from buttons to fn_lock. A new
    // capability must be added at the same place here and in the decode, and a peer without it
    // would misread what follows.
    for (bool flag : {v.buttons, v.pointer, v.lighting, v.scroll_inversion, v.hires_wheel, v.thumbwheel,
                      v.haptic_feedback, v.haptic_panel, v.dpi_gestures, v.fn_lock})
        w.write_bool(flag);
}

DecodeStatus decode(Reader& r, Capabilities& v) {
    // Pointers are used because the list has to refer to the members themselves; a list of plain
    // booleans would hold copies. The first failed read returns from the function, leaving the
    // remaining flags untouched.
    for (bool* flag : {&v.buttons, &v.pointer, &v.lighting, &v.scroll_inversion, &v.hires_wheel, &v.thumbwheel,
                       &v.haptic_feedback, &v.haptic_panel, &v.dpi_gestures, &v.fn_lock})
        QUILMET_TRY_VOID(r.read_bool(*flag));
    return ok;
}

void encode(Writer& w, const DeviceTransports& v) {
    // Each transport is a separate boolean, so any combination can be expressed, including none.
    w.write_bool(v.usb);
    w.write_bool(v.equad);
    w.write_bool(v.btle);
    w.write_bool(v.bluetooth);
}

DecodeStatus decode(Reader& r, DeviceTransports& v) {
    QUILMET_TRY_VOID(r.read_bool(v.usb));
    QUILMET_TRY_VOID(r.read_bool(v.equad));
    QUILMET_TRY_VOID(r.read_bool(v.btle));
    return r.read_bool(v.bluetooth);
}

void encode(Writer& w, const DeviceModelInfo& v) {
    w.write_u8(v.entity_count);
    encode(w, v.serial_number);
    w.write_bytes(v.unit_id);
    encode(w, v.transports);
    // No count is written, so the number of ids is not recoverable from the bytes. Both sides must
    // hold the same number of elements.
    for (std::uint16_t id : v.model_ids) w.write_varint(id);
    w.write_u8(v.extended_model_id);
}

DecodeStatus decode(Reader& r, DeviceModelInfo& v) {
    QUILMET_TRY_VOID(r.read_u8(v.entity_count));
    QUILMET_TRY_VOID(decode(r, v.serial_number));
    QUILMET_TRY_VOID(r.read_bytes(v.unit_id));
    QUILMET_TRY_VOID(decode(r, v.transports));
    // Fills the elements that are already there and does not resize. Reading a different number
    // than was written would take the extended id and everything after it from the wrong place.
    for (std::uint16_t& id : v.model_ids) QUILMET_TRY_VOID(r.read_u16(id));
    return r.read_u8(v.extended_model_id);
}

void encode(Writer& w, const RawLightValueRange& v) {
    w.write_varint(v.min);
    w.write_varint(v.max);
    w.write_varint(v.step);
    encode(w, v.unit);
}

// Reads the four fields without judging them. Whether they form a valid range is decided by the
// optional overload further down, which calls this one.
DecodeStatus decode(Reader& r, RawLightValueRange& v) {
    QUILMET_TRY_VOID(r.read_u16(v.min));
    QUILMET_TRY_VOID(r.read_u16(v.max));
    QUILMET_TRY_VOID(r.read_u16(v.step));
    return decode(r, v.unit);
}

// Writes the raw form, so a checked range and a RawLightValueRange with the same contents produce
// the same bytes.
void encode(Writer& w, const core::config::LightValueRange& v) { encode(w, v.raw()); }

// A range is only ever held checked, so it is checked as soon as it is read.
DecodeStatus decode(Reader& r, std::optional<core::config::LightValueRange>& v) {
    bool present = false;
    QUILMET_TRY_VOID(r.read_option_tag(present));
    if (!present) {
        // Removes a range left from an earlier decode, since absence has to be visible in v.
        v.reset();
        return ok;
    }
    RawLightValueRange raw;
    QUILMET_TRY_VOID(decode(r, raw));
    // The raw values stay in a local until the validator accepts them. A rejected range becomes a
    // decode error and v keeps what it held.
    auto range = core::config::validate_light_value_range(raw);
    if (!range) return err(decode_error::invalid_field(core::config::fmt_light_range_error(range.error())));
    v = *range;
    return ok;
}

void encode(Writer& w, const LightCapabilities& v) {
    w.write_bool(v.power);
    // Brightness and temperature sit between the power flag and the last two flags, and each is
    // written by an overload. The decode therefore has to get through both before it reaches color
    // and zones.
    encode(w, v.brightness);
    encode(w, v.temperature);
    w.write_bool(v.color);
    w.write_bool(v.zones);
}

DecodeStatus decode(Reader& r, LightCapabilities& v) {
    QUILMET_TRY_VOID(r.read_bool(v.power));
    QUILMET_TRY_VOID(decode(r, v.brightness));
    QUILMET_TRY_VOID(decode(r, v.temperature));
    QUILMET_TRY_VOID(r.read_bool(v.color));
    return r.read_bool(v.zones);
}

void encode(Writer& w, const Lighting& v) {
    w.write_bool(v.enabled);
    // The color travels as hexadecimal text and not as three bytes, so red 255, green 128 and blue
    // 0 are sent as the digits ff8000. Writing the components directly would break the decode,
    // which expects text.
    w.write_text(format_color_text(v.color.red, v.color.green, v.color.blue));
    w.write_u8(v.brightness);
}

DecodeStatus decode(Reader& r, Lighting& v) {
    QUILMET_TRY_VOID(r.read_bool(v.enabled));
    // A view is enough because the text is parsed at once and not kept.
    std::string_view text;
    QUILMET_TRY_VOID(r.read_text_view(text));
    auto rgb = parse_color_text(text);
    if (!rgb) return err(std::move(rgb).error());
    v.color = core::hid::RgbColor{(*rgb)[0], (*rgb)[1], (*rgb)[2]};
    QUILMET_TRY_VOID(r.read_u8(v.brightness));
    // The check runs after the byte has been stored, so a rejected brightness is still visible in
    // v; the returned status is what tells the caller to discard it.
    return check_brightness(v.brightness);
}

void encode(Writer& w, const SmartShift& v) {
    encode(w, v.mode);
    const auto threshold = v.auto_disengage.threshold_value();
    w.write_u8(threshold ? threshold->value() : std::uint8_t{255});
    w.write_u8(v.tunable_torque ? v.tunable_torque->value : std::uint8_t{0});
}

DecodeStatus decode(Reader& r, SmartShift& v) {
    QUILMET_TRY_VOID(decode(r, v.mode));
    std::uint8_t auto_disengage = 0;
    QUILMET_TRY_VOID(r.read_u8(auto_disengage));
    // Checks the byte before the torque is read and yields the mode that is kept. A failure here
    // leaves the mode field already replaced but auto_disengage as it was.
    auto mode = core::hid::validate_smartshift_threshold(auto_disengage);
    if (!mode) return err(decode_error::invalid_field(mode.error()));
    v.auto_disengage = *mode;
    std::uint8_t torque = 0;
    QUILMET_TRY_VOID(r.read_u8(torque));
    // The conversion has no failure path here, so a torque byte does not make the record invalid.
    v.tunable_torque = core::hid::tunable_torque_from_u8(torque);
    return ok;
}

}  // namespace quilmet::ipc

namespace quilmet::core {

void encode(ipc::Writer& w, const CoreError& v) {
    // Defined in CoreError's own namespace, so an unqualified encode call with a CoreError
    // argument finds it through argument-dependent lookup.
    w.write_variant_index(static_cast<std::uint32_t>(v.index()));
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Hid and Hidpp send the same kind of payload, and RuntimeInit below does too; the
            // index is what separates them. An alternative that matches no branch is complete with
            // its index.
            if constexpr (std::is_same_v<E, CoreError::Hid> || std::is_same_v<E, CoreError::Hidpp>) {
                w.write_text(e.message);
            } else if constexpr (std::is_same_v<E, CoreError::DeviceUnreachable>) {
                w.write_u8(e.index);
            } else if constexpr (std::is_same_v<E, CoreError::FeatureUnsupported>) {
                w.write_varint(e.feature_hex);
            } else if constexpr (std::is_same_v<E, CoreError::HidppFeature>) {
                // The operation comes first, the feature number second and the kind last.
                // UnsupportedResponse starts with the same two fields but has no kind, so the
                // branches cannot be merged.
                ipc::encode(w, e.operation);
                w.write_varint(e.feature_hex);
                ipc::encode(w, e.kind);
            } else if constexpr (std::is_same_v<E, CoreError::UnsupportedResponse>) {
                ipc::encode(w, e.operation);
                w.write_varint(e.feature_hex);
            } else if constexpr (std::is_same_v<E, CoreError::RequestTimedOut>) {
                ipc::encode(w, e.operation);
            } else if constexpr (std::is_same_v<E, CoreError::RuntimeInit>) {
                w.write_text(e.message);
            } else if constexpr (std::is_same_v<E, CoreError::InvalidLightValue>) {
                w.write_text(e.control);
                w.write_varint(e.value);
            } else if constexpr (std::is_same_v<E, CoreError::LightUnsupported>) {
                w.write_text(e.control);
            }
        },
        v.value);
}

ipc::DecodeStatus decode(ipc::Reader& r, CoreError& v) {
    std::uint32_t index = 0;
    // The bound follows the variant's size, so a new error is accepted without a change here. If
    // it has a payload, both visitors need a branch for it.
    QUILMET_TRY_VOID(r.read_variant_index(index, std::variant_size_v<CoreError::Variant>));
    auto value = ipc::default_alternative_of<CoreError::Variant>(index);
    ipc::DecodeStatus status = std::visit(
        [&](auto& e) -> ipc::DecodeStatus {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, CoreError::Hid> || std::is_same_v<E, CoreError::Hidpp>) {
                return r.read_text(e.message);
            } else if constexpr (std::is_same_v<E, CoreError::DeviceUnreachable>) {
                return r.read_u8(e.index);
            } else if constexpr (std::is_same_v<E, CoreError::FeatureUnsupported>) {
                return r.read_u16(e.feature_hex);
            } else if constexpr (std::is_same_v<E, CoreError::HidppFeature>) {
                QUILMET_TRY_VOID(ipc::decode(r, e.operation));
                QUILMET_TRY_VOID(r.read_u16(e.feature_hex));
                return ipc::decode(r, e.kind);
            } else if constexpr (std::is_same_v<E, CoreError::UnsupportedResponse>) {
                QUILMET_TRY_VOID(ipc::decode(r, e.operation));
                return r.read_u16(e.feature_hex);
            } else if constexpr (std::is_same_v<E, CoreError::RequestTimedOut>) {
                return ipc::decode(r, e.operation);
            } else if constexpr (std::is_same_v<E, CoreError::RuntimeInit>) {
                return r.read_text(e.message);
            } else if constexpr (std::is_same_v<E, CoreError::InvalidLightValue>) {
                // The control's name precedes the rejected value, which is read back as a 16-bit
                // number.
                QUILMET_TRY_VOID(r.read_text(e.control));
                return r.read_u16(e.value);
            } else if constexpr (std::is_same_v<E, CoreError::LightUnsupported>) {
                return r.read_text(e.control);
            } else {
                // Mirrors the missing else in encode: an error without a branch has sent no
                // payload, so reading on would consume bytes of the next field.
                return ok;
            }
        },
        value);
    // The visitor's failure surfaces here, before v is touched. The finished variant is wrapped in
    // a new CoreError afterwards, so v holds either its old error or a complete new one.
    QUILMET_TRY_VOID(std::move(status));
    v = CoreError(std::move(value));
    return ok;
}

}  // namespace quilmet::core
