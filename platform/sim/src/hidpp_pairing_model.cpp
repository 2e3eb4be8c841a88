/*
 * Turns writes to the receiver's pairing registers into a PairingStep: the frames to send with
 * their delays, plus the slot changes the caller has to make. The functions read the receiver's
 * spec and script but change neither; ReceiverModel applies the step. On a Unifying receiver one
 * register opens and closes the lock, while Bolt discovers devices first and then pairs by
 * address. A Bolt pairing that needs a typed passkey stops halfway and is completed by
 * passkey_entered.
 */
#include "quilmet/platform/sim/hidpp/pairing_model.hpp"

#include <algorithm>

#include "quilmet/platform/sim/hidpp/receiver_model.hpp"

namespace quilmet::platform::sim::hidpp {

namespace {

constexpr std::uint8_t kRegUnifyingLock = 0xB2;
constexpr std::uint8_t kRegBoltDiscovery = 0xC0;
constexpr std::uint8_t kRegBoltPairing = 0xC1;
constexpr std::uint8_t kLockStatus = 0x4A;
constexpr std::uint8_t kPasskeyRequest = 0x4D;
constexpr std::uint8_t kPasskeyPressed = 0x4E;
constexpr std::uint8_t kPressStarted = 0;
constexpr std::uint8_t kPressDigit = 1;
constexpr std::uint8_t kPressDone = 4;
constexpr std::uint8_t kDeviceDiscovered = 0x4F;
constexpr std::uint8_t kDiscoveryStatus = 0x53;
constexpr std::uint8_t kPairingStatus = 0x54;
// A 20-byte long report with the name starting at byte 7 has exactly this much space left.
constexpr std::size_t kNameRoom = 13;

// Report bytes k >= 4 of a frame sit at params[k - 4]; byte 3 is b2.
class Notes {
public:
    Notes(const PairingScript& script) : spacing_(script.spacing) {}
    void add(Frame f) {
        at_ += spacing_;
        out_.push_back(Emission{f, at_, false});
    }
    // The delay counts from the latest add() and does not move the running time.
    void add_after(Frame f, std::chrono::nanoseconds delay) { out_.push_back(Emission{f, at_ + delay, false}); }
    // Puts the answer ahead of the notes. The list is moved out, so this is the last call on the
    // object.
    std::vector<Emission> take(Emission answer) {
        out_.insert(out_.begin(), answer);
        return std::move(out_);
    }
    std::vector<Emission> take_all() { return std::move(out_); }

private:
    std::chrono::nanoseconds spacing_;
    std::chrono::nanoseconds at_{0};
    std::vector<Emission> out_;
};

Frame lock_status(bool open, std::uint8_t error) { return short_frame(kReceiverIndex, kLockStatus, open ? 1 : 0, {error, 0, 0}); }
Frame discovery_status(bool active, std::uint8_t error) {
    return short_frame(kReceiverIndex, kDiscoveryStatus, active ? 0 : 1, {error, 0, 0});
}

Frame connection(std::uint8_t slot, const PairingDevice& d, bool unifying) {
    const auto info = static_cast<std::uint8_t>((d.kind_byte & 0x0F) | 0x20);  // encrypted, link established
    // The product id goes out least significant byte first: 0x4082 becomes 0x82, 0x40.
    return short_frame(slot, kDeviceConnection, unifying ? 0x04 : 0x10,
                       {info, static_cast<std::uint8_t>(d.product_id & 0xFF), static_cast<std::uint8_t>(d.product_id >> 8)});
}

// A device is announced in two parts, 0 for its identity and 1 for its name. Both carry the
// discovery id, low byte in b2 and high byte in byte 4, so the parts can be matched.
Frame announcement(const PairingDevice& d, std::uint8_t part) {
    Frame f = long_frame(kReceiverIndex, kDeviceDiscovered, static_cast<std::uint8_t>(d.discovery_id & 0xFF));
    // Only valid for k from 4 to 19, since params has 16 entries.
    auto byte = [&f](std::size_t k) -> std::uint8_t& { return f.params[k - 4]; };
    byte(4) = static_cast<std::uint8_t>(d.discovery_id >> 8);
    byte(5) = part;
    if (part == 0) {
        byte(7) = d.kind_byte;
        byte(8) = static_cast<std::uint8_t>(d.product_id & 0xFF);
        byte(9) = static_cast<std::uint8_t>(d.product_id >> 8);
        std::copy(d.address.begin(), d.address.end(), &byte(10));
        byte(18) = d.auth;
    } else {
        // Gives the scripted length or the full one up to 255, although only 13 characters follow:
        // a 20-character name reports 20.
        byte(6) = d.name_length.value_or(static_cast<std::uint8_t>(std::min<std::size_t>(d.name.size(), 255)));
        std::copy_n(d.name.begin(), std::min(d.name.size(), kNameRoom), &byte(7));
    }
    return f;
}

// The device must have a passkey, as it is dereferenced unchecked. At most six characters are
// sent.
Frame passkey_request(const PairingDevice& d) {
    Frame f = long_frame(kReceiverIndex, kPasskeyRequest, 0);
    std::copy_n(d.passkey->begin(), std::min<std::size_t>(d.passkey->size(), 6), f.params.begin());  // bytes 4..9
    std::copy(d.address.begin(), d.address.end(), f.params.begin() + 6);                              // bytes 10..15
    return f;
}

Frame passkey_pressed(const PairingDevice& d, std::uint8_t code) {
    Frame f = long_frame(kReceiverIndex, kPasskeyPressed, code);
    std::copy(d.address.begin(), d.address.end(), f.params.begin());  // bytes 4..9
    return f;
}

Frame pairing_status(std::uint8_t status, std::uint8_t error, std::uint8_t slot) {
    Frame f = long_frame(kReceiverIndex, kPairingStatus, status);
    f.params[0] = error;  // byte 4
    f.params[7] = slot;   // byte 11
    return f;
}

// A slot named in the script wins even if it is occupied; otherwise the first empty one is taken.
// With all six full the result is 1, so pairing replaces that slot's device.
std::uint8_t landing_slot(const ReceiverSpec& r) {
    if (r.pairing.slot != 0) return r.pairing.slot;
    for (std::uint8_t s = 1; s <= 6; ++s) {
        if (!r.slots[s - 1]) return s;
    }
    return 1;
}

std::optional<PairingStep> unifying_write(const ReceiverSpec& r, const Frame& request) {
    const auto& script = r.pairing;
    const auto& p = request.params;
    const Emission ack{reply_to(request, Form::Short), {}, true};
    Notes notes(script);
    PairingStep step;
    switch (p[0]) {
    case 0x01:
        notes.add(lock_status(true, 0));
        switch (script.end) {
        case PairingEnd::Pair:
            // With no scripted device the lock is reported open and nothing follows.
            if (script.devices.empty()) break;
            // On this path the first scripted device is the one that pairs.
            step.paired = std::pair{landing_slot(r), std::size_t{0}};
            notes.add(connection(step.paired->first, script.devices[0], true));
            notes.add(lock_status(false, 0));
            break;
        case PairingEnd::Error: notes.add(lock_status(false, script.error_code)); break;
        // The request itself sets the timeout: p[2] = 30 puts the closing notice 30 seconds after
        // the opening one.
        case PairingEnd::LockTimeout: notes.add_after(lock_status(false, 0), std::chrono::seconds(p[2])); break;
        case PairingEnd::Silence: break;
        }
        break;
    case 0x02: notes.add(lock_status(false, 0)); break;
    // The slot is passed on unchecked; ReceiverModel::set_slot ignores values outside 1 to 6.
    case 0x03: step.unpaired_slot = p[1]; break;
    // An unknown operation gets the error alone, without the notes or slot changes of a valid one.
    default: return PairingStep{{Emission{error_frame_10(request, kErrInvalidValue), {}, true}}, {}, {}, {}};
    }
    step.emissions = notes.take(ack);
    return step;
}

std::optional<PairingStep> bolt_discovery_write(const ReceiverSpec& r, const Frame& request) {
    const auto& script = r.pairing;
    const auto& p = request.params;
    Notes notes(script);
    if (p[0] != 0x1E || (p[1] != 0x01 && p[1] != 0x02)) {
        return PairingStep{{Emission{error_frame_10(request, kErrInvalidValue), {}, true}}, {}, {}, {}};
    }
    if (p[1] == 0x02) {
        // Stopping is reported in the same way whether or not a discovery was running.
        notes.add(discovery_status(false, 0));
    } else if (script.discovery_error) {
        notes.add(discovery_status(false, *script.discovery_error));
    } else {
        notes.add(discovery_status(true, 0));
        for (const auto& d : script.devices) {
            // name_first swaps the two parts, so a client has to cope with either order.
            notes.add(announcement(d, d.name_first ? 1 : 0));
            notes.add(announcement(d, d.name_first ? 0 : 1));
        }
    }
    PairingStep step;
    step.emissions = notes.take(Emission{reply_to(request, Form::Short), {}, true});
    return step;
}

// Adds the scripted ending. For any ending other than Pair or Error it adds nothing, so the client
// hears no result. The index must be valid, which both callers make sure of.
void end_bolt_pairing(const PairingScript& script, std::uint8_t slot, std::size_t index, Notes& notes,
                      PairingStep& step) {
    const auto& device = script.devices[index];
    if (script.end == PairingEnd::Pair) {
        step.paired = std::pair{slot, index};
        notes.add(pairing_status(2, 0, slot));
        notes.add(connection(slot, device, false));
    } else if (script.end == PairingEnd::Error) {
        notes.add(pairing_status(0, script.error_code, 0));
    }
}

std::optional<PairingStep> bolt_pairing_write(const ReceiverSpec& r, const Frame& request) {
    const auto& script = r.pairing;
    const auto& p = request.params;
    Notes notes(script);
    PairingStep step;
    switch (p[0]) {
    case 0x01: {
        // The address to pair with begins at the request's params[2] and is compared with each
        // scripted device.
        const auto it = std::find_if(script.devices.begin(), script.devices.end(),
                                     [&](const PairingDevice& d) { return std::equal(d.address.begin(), d.address.end(), p.begin() + 2); });
        if (it == script.devices.end()) break;  // no such device: nothing comes
        const auto index = static_cast<std::size_t>(it - script.devices.begin());
        if (it->passkey) notes.add(passkey_request(*it));
        // The slot is fixed now and stored with the device index, and the ending is held back
        // until passkey_entered. A passkey without passkey_entry is announced too, but the pairing
        // then ends without waiting.
        if (it->passkey && it->passkey_entry) {
            step.awaiting_passkey = std::pair{landing_slot(r), index};
            break;
        }
        end_bolt_pairing(script, landing_slot(r), index, notes, step);
        break;
    }
    // Acknowledged without notes. The step carries no awaiting_passkey, so ReceiverModel drops a
    // wait in progress.
    case 0x02: break;
    case 0x03: step.unpaired_slot = p[1]; break;
    default: return PairingStep{{Emission{error_frame_10(request, kErrInvalidValue), {}, true}}, {}, {}, {}};
    }
    step.emissions = notes.take(Emission{reply_to(request, Form::Short), {}, true});
    return step;
}

}  // namespace

// Continues a pairing that was waiting for its passkey. The digits are only counted, not compared
// with the script: six of them produce eight key notices, including start and done.
PairingStep passkey_entered(const ReceiverSpec& receiver, std::uint8_t slot, std::size_t device,
                            std::string_view digits) {
    const auto& script = receiver.pairing;
    PairingStep step;
    if (device >= script.devices.size()) return step;
    const auto& d = script.devices[device];
    Notes notes(script);
    notes.add(passkey_pressed(d, kPressStarted));
    for (std::size_t i = 0; i < digits.size(); ++i) notes.add(passkey_pressed(d, kPressDigit));
    notes.add(passkey_pressed(d, kPressDone));
    end_bolt_pairing(script, slot, device, notes, step);
    // No register write is being answered here, so there is no acknowledgement to put in front.
    step.emissions = notes.take_all();
    return step;
}

// Dispatches on write type, register and family. nullopt means the write is not a pairing one, and
// the caller goes on with its ordinary registers.
std::optional<PairingStep> pairing_register_write(const ReceiverSpec& receiver, const Frame& request) {
    const bool bolt = receiver.family == ReceiverFamily::Bolt;
    if (request.b1 == kWriteShort && !bolt && request.b2 == kRegUnifyingLock) return unifying_write(receiver, request);
    if (request.b1 == kWriteShort && bolt && request.b2 == kRegBoltDiscovery) return bolt_discovery_write(receiver, request);
    if (request.b1 == kWriteLong && bolt && request.b2 == kRegBoltPairing) return bolt_pairing_write(receiver, request);
    return std::nullopt;
}

}  // namespace quilmet::platform::sim::hidpp
