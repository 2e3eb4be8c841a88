/*
 * Simulates a receiver with six slots. handle() sends requests for the receiver's own index to
 * registers() and those for indexes 1 to 6 to the slot's DeviceModel. The slot specs and the live
 * models are parallel arrays that change together in set_slot, whether at construction or through
 * apply_pairing. A pairing that waits for a passkey is remembered between calls and completed by
 * enter_passkey.
 */
#include "quilmet/platform/sim/hidpp/receiver_model.hpp"

#include <algorithm>

namespace quilmet::platform::sim::hidpp {

namespace {

constexpr std::uint8_t kRegNotifications = 0x00;
constexpr std::uint8_t kRegConnection = 0x02;
constexpr std::uint8_t kRegPairing = 0xB5;
constexpr std::uint8_t kRegBoltUid = 0xFB;

Frame with_params(Frame f, std::span<const std::uint8_t> params) {
    const std::size_t room = f.form == Form::Long ? 16 : 3;
    // Cuts the data to what the form can carry, 16 or 3 bytes; shorter data leaves the remaining
    // parameters as they were.
    std::copy_n(params.begin(), std::min(room, params.size()), f.params.begin());
    return f;
}

}  // namespace

ReceiverModel::ReceiverModel(ReceiverSpec spec) : spec_(std::move(spec)) {
    // Passing each slot through set_slot builds its model. The argument is a copy, so overwriting
    // the same entry inside is harmless.
    for (std::uint8_t s = 1; s <= 6; ++s) set_slot(s, spec_.slots[s - 1]);
}

void ReceiverModel::set_slot(std::uint8_t slot, std::optional<SlotSpec> spec) {
    // Also catches slot numbers taken unchecked from an unpair request.
    if (slot < 1 || slot > 6) return;
    auto& entry = spec_.slots[slot - 1];
    entry = std::move(spec);
    // Replacing a slot destroys its old model. A slot may be occupied without a device, and
    // handle() then treats it as offline.
    devices_[slot - 1] = entry && entry->device ? std::make_unique<DeviceModel>(*entry->device) : nullptr;
    if (entry) entry->device.reset();  // the live model holds the device state from here on
}

DeviceModel* ReceiverModel::device(std::uint8_t slot) {
    if (slot < 1 || slot > 6) return nullptr;
    return devices_[slot - 1].get();
}

std::uint8_t ReceiverModel::slot_info(const SlotSpec& slot) const {
    // Kind 2, encrypted and online gives 0x22; the same device offline gives 0x62, as bit 0x40
    // means no link.
    return static_cast<std::uint8_t>((slot.kind & 0x0F) | (slot.encrypted ? 0x20 : 0) | (slot.online ? 0 : 0x40));
}

std::optional<Frame> ReceiverModel::connection(std::uint8_t slot) const {
    if (slot < 1 || slot > 6 || !spec_.slots[slot - 1]) return std::nullopt;
    const auto& s = *spec_.slots[slot - 1];
    const std::uint8_t protocol = spec_.family == ReceiverFamily::Unifying ? 0x04 : 0x10;
    return short_frame(slot, kDeviceConnection, protocol,
                       {slot_info(s), static_cast<std::uint8_t>(s.wpid & 0xFF), static_cast<std::uint8_t>(s.wpid >> 8)});
}

std::vector<Emission> ReceiverModel::handle(const Frame& request) {
    if (request.dev == kReceiverIndex) return registers(request);
    if (request.dev < 1 || request.dev > 6) return {};
    const auto& slot = spec_.slots[request.dev - 1];
    DeviceModel* model = devices_[request.dev - 1].get();
    if (!slot || !slot->online || model == nullptr) {
        // Silence applies to empty slots as well as offline ones. Otherwise the two cases differ
        // in their error code.
        if (spec_.offline_answer == OfflineAnswer::Silence) return {};
        return {Emission{error_frame_10(request, slot ? spec_.offline_error : spec_.empty_error), {}, true}};
    }
    return model->handle(request);
}

void ReceiverModel::apply_pairing(const PairingStep& step) {
    // Unpairing comes first, so a step that did both on one slot would leave the new device in
    // place.
    if (step.unpaired_slot) set_slot(*step.unpaired_slot, std::nullopt);
    if (step.paired) {
        // The index refers to the script in spec_, which pairing does not alter, so it still fits
        // after a wait for a passkey.
        const auto& d = spec_.pairing.devices[step.paired->second];
        set_slot(step.paired->first, SlotSpec{static_cast<std::uint8_t>(d.kind_byte & 0x0F), true, true, 0,
                                              d.product_id, d.name, std::nullopt, d.device});
    }
}

std::optional<std::vector<Emission>> ReceiverModel::enter_passkey(std::string_view digits) {
    if (!awaiting_passkey_) return std::nullopt;
    const auto [slot, device] = *awaiting_passkey_;
    // The values were copied out above. Clearing the wait makes a second entry return nullopt
    // instead of pairing again.
    awaiting_passkey_.reset();
    auto step = passkey_entered(spec_, slot, device, digits);
    apply_pairing(step);
    return std::move(step.emissions);
}

std::vector<Emission> ReceiverModel::registers(const Frame& request) {
    const auto& p = request.params;
    auto ack = [&] { return Emission{reply_to(request, Form::Short), {}, true}; };
    auto error = [&](std::uint8_t code) { return std::vector<Emission>{Emission{error_frame_10(request, code), {}, true}}; };
    // Pairing registers are tried first, because the switch below would answer them with an
    // invalid address.
    if (auto step = pairing_register_write(spec_, request)) {
        // Any later pairing write ends the wait for a passkey.
        awaiting_passkey_ = step->awaiting_passkey;
        apply_pairing(*step);
        return std::move(step->emissions);
    }

    switch (request.b1) {
    case kReadShort:
        if (request.b2 == kRegNotifications) {
            return {Emission{with_params(reply_to(request, Form::Short), spec_.notification_flags), {}, true}};
        }
        if (request.b2 == kRegConnection) {
            // A scripted count overrides the real one, which includes paired devices that are
            // offline.
            std::uint8_t count = spec_.pairing_count.value_or(static_cast<std::uint8_t>(
                std::count_if(spec_.slots.begin(), spec_.slots.end(), [](const auto& s) { return s.has_value(); })));
            const std::array<std::uint8_t, 3> value{0, count, 0};
            return {Emission{with_params(reply_to(request, Form::Short), value), {}, true}};
        }
        return error(kErrInvalidAddress);
    case kWriteShort:
        if (request.b2 == kRegNotifications) {
            // These bytes are returned by later reads, and bit 0 of the second one affects the
            // announcements below.
            std::copy_n(p.begin(), 3, spec_.notification_flags.begin());
            return {ack()};
        }
        if (request.b2 == kRegConnection) {
            // The one value accepted here makes the receiver announce its occupied slots.
            if (p[0] != 0x02) return error(kErrInvalidValue);
            std::vector<Emission> out;
            if (!spec_.arrival_before_ack) out.push_back(ack());
            const bool enabled = (spec_.notification_flags[1] & 0x01) != 0;
            std::chrono::nanoseconds at{0};
            // If announcements depend on the flag and it is off, the loop does not run and only
            // the acknowledgement goes out.
            for (std::uint8_t s = 1; s <= 6 && (enabled || !spec_.announce_only_when_enabled); ++s) {
                if (auto note = connection(s)) {
                    // Empty slots take no time: with slots 1 and 3 occupied and a spacing of 5 ms,
                    // the notices come at 5 and 10 ms.
                    at += spec_.arrival_spacing;
                    out.push_back(Emission{*note, at, false});
                }
            }
            // Delivered in order of delay, so the acknowledgement at the last one's time follows it.
            if (spec_.arrival_before_ack) out.push_back(Emission{reply_to(request, Form::Short), at, true});
            return out;
        }
        return error(kErrInvalidAddress);
    case kReadLong: {
        auto frame = read_long(request);
        // read_long returns nullopt for an unknown register as well as for an empty slot or
        // unknown selector, so the register decides which error fits.
        if (!frame) return error(request.b2 == kRegPairing ? kErrInvalidValue : kErrInvalidAddress);
        return {Emission{*frame, {}, true}};
    }
    case kWriteLong:
        return error(kErrInvalidAddress);
    default:
        // A HID++ 2.0 request to the receiver itself: it speaks HID++ 1.0 only.
        return error(kErrInvalidSubId);
    }
}

std::optional<Frame> ReceiverModel::read_long(const Frame& request) const {
    const auto& p = request.params;
    Frame out = reply_to(request, Form::Long);
    const bool bolt = spec_.family == ReceiverFamily::Bolt;
    if (bolt && request.b2 == kRegBoltUid) return with_params(out, spec_.uid);
    if (request.b2 != kRegPairing) return std::nullopt;

    // header counts the bytes before the name, the last of them being the length; the others are
    // echoed from the request. header plus room is 16 for both callers, so the reply is filled
    // exactly.
    auto name_reply = [&](const SlotSpec& s, std::size_t header, std::size_t room) {
        Bytes b(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(header - 1));
        // Reports the length before the cut, so a client can tell that a long name is incomplete.
        b.push_back(s.name_length.value_or(static_cast<std::uint8_t>(std::min<std::size_t>(s.name.size(), 255))));
        b.insert(b.end(), s.name.begin(), s.name.begin() + static_cast<std::ptrdiff_t>(std::min(room, s.name.size())));
        return with_params(out, b);
    };
    if (bolt) {
        if (p[0] >= 0x51 && p[0] <= 0x56) {
            // Bolt selectors count slots from 1 in the low digit: 0x51 is slot 1, at index 0.
            const auto& s = spec_.slots[p[0] - 0x51];
            if (!s) return std::nullopt;
            // Sent least significant byte first: 0x12345678 goes out as 78 56 34 12.
            const std::uint32_t u = s->unit_id;
            const Bytes b{p[0],
                          slot_info(*s),
                          static_cast<std::uint8_t>(s->wpid & 0xFF),  // least significant first, as in 0x41
                          static_cast<std::uint8_t>(s->wpid >> 8),
                          static_cast<std::uint8_t>(u & 0xFF),
                          static_cast<std::uint8_t>(u >> 8 & 0xFF),
                          static_cast<std::uint8_t>(u >> 16 & 0xFF),
                          static_cast<std::uint8_t>(u >> 24 & 0xFF)};
            return with_params(out, b);
        }
        if (p[0] >= 0x61 && p[0] <= 0x66) {
            const auto& s = spec_.slots[p[0] - 0x61];
            if (!s) return std::nullopt;
            return name_reply(*s, 3, 13);  // p0, p1 echoed, length, 13 name bytes
        }
        return std::nullopt;
    }
    if (p[0] == 0x03) {
        Bytes b{0x03};
        b.insert(b.end(), spec_.uid.begin(), spec_.uid.end());
        return with_params(out, b);
    }
    // These selectors count from zero, unlike the Bolt ones: 0x40 is slot 1 and 0x45 is slot 6.
    if (p[0] >= 0x40 && p[0] <= 0x45) {
        const auto& s = spec_.slots[p[0] - 0x40];
        if (!s) return std::nullopt;
        return name_reply(*s, 2, 14);  // p0 echoed, length, 14 name bytes
    }
    return std::nullopt;
}

}  // namespace quilmet::platform::sim::hidpp
