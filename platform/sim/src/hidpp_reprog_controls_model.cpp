/*
 * Answers a simulated HID++ device's requests about its controls, and turns simulated presses and
 * movement into the events those settings call for. Requests change the per-control entries in
 * ReprogControlsState; the press, release and movement methods read them back through reporting_of
 * to decide which event, if any, goes out. One flag table drives both the decoding of writes and
 * the encoding of reads, so the two agree on bit positions. The SimNode methods build a frame
 * while holding mutex_ and pass it to push_notification after releasing it.
 */
#include "quilmet/platform/sim/hidpp/reprog_controls_model.hpp"

#include <algorithm>

#include "quilmet/platform/sim/hidpp/sim_node.hpp"

namespace quilmet::platform::sim::hidpp {

namespace {

constexpr std::uint8_t kInvalidArgument = 2;

void put_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// One reporting flag on the wire: the byte (2 or 5) and value bit it sits at (its valid bit is
// the next one up) and the capability it needs to be turned on.
struct FlagBit {
    // A pointer to member lets one loop serve every flag, both when a request sets it and when a
    // reply reports it.
    bool ControlReportingState::*flag;
    std::size_t byte;
    std::uint8_t value;
    std::uint16_t capability;
};

constexpr std::array<FlagBit, 6> kFlagBits{{
    {&ControlReportingState::divert, 2, 0x01, kControlDivertable},
    {&ControlReportingState::persist, 2, 0x04, kControlPersistentlyDivertable},
    {&ControlReportingState::raw_xy, 2, 0x10, kControlRawXy},
    {&ControlReportingState::force_raw_xy, 2, 0x40, kControlForceRawXy},
    {&ControlReportingState::analytics_key_events, 5, 0x01, kControlAnalyticsKeyEvents},
    {&ControlReportingState::raw_wheel, 5, 0x04, kControlRawWheel},
}};

// Gives the first entry with this cid, or null. The pointer refers into the vector, so it lasts
// only while the vector is unchanged.
const ReprogControl* find_control(const std::vector<ReprogControl>& controls, std::uint16_t cid) {
    auto it = std::find_if(controls.begin(), controls.end(), [cid](const ReprogControl& c) { return c.cid == cid; });
    return it == controls.end() ? nullptr : &*it;
}

// The scratch array uses the request's byte offsets, but only its flag bytes 2 and 5 are filled
// and sent. With divert and raw_xy on, byte 2 becomes 0x01 | 0x10 = 0x11; valid bits stay clear in
// a reply.
Bytes reporting_reply(std::uint16_t cid, const ControlReportingState& r) {
    std::array<std::uint8_t, 6> b{};
    for (const auto& f : kFlagBits) {
        if (r.*f.flag) b[f.byte] |= f.value;
    }
    Bytes out;
    put_be16(out, cid);
    out.push_back(b[2]);
    put_be16(out, r.remap);
    out.push_back(b[5]);
    return out;
}

}  // namespace

// A control without an entry reads as a default state, and the lookup does not create one.
ControlReportingState ReprogControlsState::reporting_of(std::uint16_t cid) const {
    auto it = reporting.find(cid);
    return it == reporting.end() ? ControlReportingState{} : it->second;
}

// An empty result has two meanings: with error set to kInvalidArgument the request was refused,
// with error untouched the function is unknown. A case that breaks ends at the refusal below the
// switch.
std::optional<std::pair<Form, Bytes>> answer_reprog_controls(const std::vector<ReprogControl>& controls,
                                                             ReprogControlsState& state, std::uint8_t function,
                                                             const std::array<std::uint8_t, 16>& p,
                                                             std::uint8_t& error) {
    const auto cid = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    switch (function) {
    case 0:
        // The count travels in one byte, so a longer list reports 255.
        return std::pair{Form::Short, Bytes{static_cast<std::uint8_t>(std::min<std::size_t>(controls.size(), 255))}};
    case 1: {
        // For this function the first parameter is an index into controls, not the high byte of a
        // cid.
        if (p[0] >= controls.size()) break;
        const auto& c = controls[p[0]];
        Bytes b;
        put_be16(b, c.cid);
        put_be16(b, c.task);
        b.insert(b.end(), {c.flags, c.position, c.group, c.group_mask, c.additional_flags});
        return std::pair{Form::Long, std::move(b)};
    }
    case 2:
        if (find_control(controls, cid) == nullptr) break;
        return std::pair{Form::Long, reporting_reply(cid, state.reporting_of(cid))};
    case 3: {
        const ReprogControl* c = find_control(controls, cid);
        if (c == nullptr) break;
        // Joins both flag bytes into the 16-bit form the capability masks are tested against, with
        // additional_flags on top.
        const auto caps = static_cast<std::uint16_t>(c->flags | c->additional_flags << 8);
        // Changes go to a copy, so a request refused at a later flag leaves the stored state
        // untouched, earlier flags included.
        ControlReportingState next = state.reporting_of(cid);
        for (const auto& f : kFlagBits) {
            // The shift binds tighter than &, so this tests the valid bit. For divert, a byte 2 of
            // 0x03 turns it on, 0x02 turns it off and 0x01 changes nothing.
            if ((p[f.byte] & f.value << 1) == 0) continue;
            const bool on = (p[f.byte] & f.value) != 0;
            // Only turning a flag on needs the capability; turning it off is accepted from any
            // control.
            if (on && (caps & f.capability) == 0) {
                error = kInvalidArgument;
                return std::nullopt;
            }
            next.*f.flag = on;
        }
        const auto remap = static_cast<std::uint16_t>(p[3] << 8 | p[4]);
        // A remap of zero keeps the current one. Mapping a control to itself removes the remap,
        // which is stored as 0.
        if (remap != 0) next.remap = remap == cid ? 0 : remap;
        state.reporting[cid] = next;
        // The echo repeats the request.
        return std::pair{Form::Long, Bytes(p.begin(), p.begin() + 6)};
    }
    default:
        return std::nullopt;
    }
    error = kInvalidArgument;
    return std::nullopt;
}

// Lists the held controls that are diverted, in the order they were pressed, at two bytes each, so
// four fit. Holding 0x0052 and then 0x0053 gives 00 52 00 53 and four zero bytes.
std::array<std::uint8_t, 8> diverted_buttons_params(const ReprogControlsState& state) {
    std::array<std::uint8_t, 8> p{};
    std::size_t at = 0;
    for (auto cid : state.held) {
        if (at == p.size()) break;
        if (!state.reporting_of(cid).divert) continue;
        p[at] = static_cast<std::uint8_t>(cid >> 8);
        p[at + 1] = static_cast<std::uint8_t>(cid & 0xFF);
        at += 2;
    }
    return p;
}

// --- SimNode's control input

bool SimNode::press_control(std::uint8_t dev, std::uint16_t cid) { return move_control(dev, cid, true); }

bool SimNode::release_control(std::uint8_t dev, std::uint16_t cid) { return move_control(dev, cid, false); }

// Returns true only when an event was made. The held list changes even when the control reports
// nothing and the result is false.
bool SimNode::move_control(std::uint8_t dev, std::uint16_t cid, bool down) {
    std::optional<Frame> frame;
    {
        std::lock_guard lock(mutex_);
        DeviceModel* d = device_locked(dev);
        if (d == nullptr) return false;
        auto& state = d->spec().reprog;
        auto& held = state.held;
        const auto at = std::find(held.begin(), held.end(), cid);
        if (down == (at != held.end())) return false;  // already in that position
        if (down) {
            held.push_back(cid);
        } else {
            held.erase(at);
        }
        const auto reporting = state.reporting_of(cid);
        if (reporting.divert) {
            // The list is built after the change above, so a release reports the controls still
            // held, or all zeros when none is left.
            frame = d->event(dev, feature::kReprogControls5, 0, diverted_buttons_params(state), Form::Long);
        } else if (reporting.analytics_key_events) {
            // Analytics key events: one (cid, event) entry, event 1 for down and 0 for up.
            const std::array<std::uint8_t, 3> p{static_cast<std::uint8_t>(cid >> 8),
                                                static_cast<std::uint8_t>(cid & 0xFF), down ? std::uint8_t{1} : std::uint8_t{0}};
            frame = d->event(dev, feature::kReprogControls5, 2, p, Form::Long);
        } else {
            return false;
        }
    }
    // Sending locks mutex_ again, so it has to wait until the block above has released it.
    return push_notification(frame);
}

bool SimNode::raw_xy_movement(std::uint8_t dev, std::int16_t dx, std::int16_t dy) {
    std::optional<Frame> frame;
    {
        std::lock_guard lock(mutex_);
        DeviceModel* d = device_locked(dev);
        if (d == nullptr) return false;
        const auto& state = d->spec().reprog;
        // Movement is reported only while some held control has both divert and raw_xy on;
        // otherwise no event is made.
        const bool raw = std::any_of(state.held.begin(), state.held.end(), [&](std::uint16_t cid) {
            const auto r = state.reporting_of(cid);
            return r.divert && r.raw_xy;
        });
        if (!raw) return false;
        // Going through unsigned keeps the two's complement bits for the shifts: a dx of -2
        // becomes 0xFFFE and is sent as FF FE.
        const auto x = static_cast<std::uint16_t>(dx);
        const auto y = static_cast<std::uint16_t>(dy);
        const std::array<std::uint8_t, 4> p{static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x & 0xFF),
                                            static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y & 0xFF)};
        frame = d->event(dev, feature::kReprogControls5, 1, p, Form::Long);
    }
    return push_notification(frame);
}

}  // namespace quilmet::platform::sim::hidpp
