/*
 * Answers reads and writes of a simulated HID++ device's settings, such as DPI, wheel, haptics and
 * Fn inversion, against the state kept in DeviceSpec. answer_setting first runs the request
 * without applying it to learn whether the function is known, then consults the armed fault
 * switches, and only then runs it again for the real answer. Functions holds the rules of each
 * feature and is built anew for each run. An empty result means an unknown function, which is
 * distinct from a reply carrying an error code.
 */
#include "quilmet/platform/sim/hidpp/settings_model.hpp"

#include <algorithm>

#include "quilmet/platform/sim/hidpp/device_model.hpp"

namespace quilmet::platform::sim::hidpp {

namespace {

constexpr std::uint8_t kNoHost = 0xFF;
// List entries from this value up encode a step between DPI values and are left out of the range.
constexpr std::uint16_t kDpiStepMarker = 0xE000;

using Params = std::array<std::uint8_t, 16>;

std::uint16_t be16(const Params& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

void put_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// A device keeps a DPI inside its listed range (step markers are not values); an empty list
// takes anything.
std::uint16_t clamp_dpi(std::uint16_t dpi, const std::vector<std::uint16_t>& list) {
    // Both bounds are set together, so testing lo alone is enough below. A list of 400, 0xE032,
    // 1600 gives the range 400 to 1600: 3200 becomes 1600, while 425 stays as it is because steps
    // are not enforced.
    std::optional<std::uint16_t> lo;
    std::optional<std::uint16_t> hi;
    for (auto v : list) {
        if (v == 0 || v >= kDpiStepMarker) continue;
        lo = std::min(lo.value_or(v), v);
        hi = std::max(hi.value_or(v), v);
    }
    if (!lo) return dpi;
    return std::clamp(dpi, *lo, *hi);
}

// What a settings function does: its reply, or the error code of a refused request. `apply` is
// false for a faulted request that must leave the state alone.
class Functions {
public:
    // Keeps references to the spec and the parameters, so an instance must not outlive the call
    // that supplied them.
    Functions(DeviceSpec& spec, const Params& p, bool apply) : spec_(spec), s_(spec.settings), p_(p), apply_(apply) {}

    // Picks the handler by feature id; ids not named here go to the lighting model, which may also
    // decline them.
    std::optional<SettingReply> answer(std::uint16_t feature_id, std::uint8_t fn) {
        switch (feature_id) {
        case feature::kAdjustableDpi: return adjustable_dpi(fn);
        case feature::kExtendedAdjustableDpi: return extended_dpi(fn);
        case feature::kSmartShiftWheel: return smartshift(fn, false);
        case feature::kSmartShiftWheelEnhanced: return smartshift(fn, true);
        case feature::kHiResWheel: return wheel_mode(fn);
        case feature::kBacklight2:
            return backlight(fn);
        case feature::kHapticFeedback: return haptics(fn);
        case feature::kHostsInfo: return hosts(fn);
        case feature::kFnInversionWithDefaultState: return fn_inversion(fn);
        case feature::kFnInversionForMultiHostDevices: return multi_host_fn_inversion(fn);
        default: return lighting(feature_id, fn);
        }
    }

private:
    static SettingReply reply(Bytes params, Form form = Form::Short) {
        return SettingReply{std::pair<Form, Bytes>{form, std::move(params)}};
    }
    static SettingReply refused() { return SettingReply{kErrInvalidArgument}; }
    // Repeats the first n request bytes; n must not exceed the 16 bytes of the parameters.
    Bytes echo(std::size_t n) const { return Bytes(p_.begin(), p_.begin() + static_cast<std::ptrdiff_t>(n)); }

    std::optional<SettingReply> adjustable_dpi(std::uint8_t fn) {
        auto& d = s_.adjustable_dpi;
        if (fn == 0) return reply({d.sensor_count});
        if (fn == 2) {
            if (p_[0] != 0) return refused();
            Bytes b{0};
            put_be16(b, d.dpi);
            put_be16(b, d.default_dpi);
            return reply(std::move(b), Form::Long);
        }
        if (fn == 3) {
            // Only sensor 0 exists here, and a DPI of zero is refused rather than clamped.
            if (p_[0] != 0 || be16(p_, 1) == 0) return refused();
            if (apply_) d.dpi = clamp_dpi(be16(p_, 1), spec_.dpi_list);
            // The reply repeats the requested DPI even when a clamped one was stored. With a top
            // of 1600, writing 3200 echoes 3200 and a later read gives 1600.
            return reply(echo(3));
        }
        return std::nullopt;
    }

    std::optional<SettingReply> extended_dpi(std::uint8_t fn) {
        if (fn != 6) return std::nullopt;
        auto& d = spec_.extended_dpi;
        if (p_[0] != 0 || be16(p_, 1) == 0 || p_[5] > 3) return refused();
        if (apply_) {
            d.dpi_x = clamp_dpi(be16(p_, 1), d.caps);
            // A zero Y value is stored as zero instead of being raised to the lowest listed DPI.
            d.dpi_y = be16(p_, 3) == 0 ? 0 : clamp_dpi(be16(p_, 3), d.caps);
            d.lod = p_[5];
        }
        return reply(echo(6), Form::Long);
    }

    std::optional<SettingReply> smartshift(std::uint8_t fn, bool enhanced) {
        auto& s = s_.smartshift;
        // The enhanced feature has its capabilities at function 0, which moves read and write up
        // by one: read 1 and write 2, against 0 and 1 for the plain one.
        const std::uint8_t read_fn = enhanced ? 1 : 0;
        if (fn == read_fn) return reply({s.mode, s.auto_disengage, enhanced ? s.torque : s.default_auto_disengage});
        if (enhanced && fn == 0) return reply({0x01, 0x00, 0x00});  // capabilities: tunable torque
        if (fn != read_fn + 1) return std::nullopt;
        if (p_[0] > 2) return refused();
        if (apply_) {
            // A zero byte means "keep the current value", so writing 02 00 00 changes the mode
            // alone.
            if (p_[0] != 0) s.mode = p_[0];
            if (p_[1] != 0) s.auto_disengage = p_[1];
            if (enhanced && p_[2] != 0) s.torque = p_[2];
        }
        if (!enhanced) return reply(echo(3));
        // The enhanced write answers with the resulting state, not the request, so kept values
        // show up in place of zeros.
        return reply({s.mode, s.auto_disengage, s.torque});
    }

    std::optional<SettingReply> wheel_mode(std::uint8_t fn) {
        if (fn == 1) return reply({s_.wheel_mode});
        if (fn != 2) return std::nullopt;
        // Inversion (0x04) is refused unless the capability byte in the spec has 0x08 set.
        const bool can_invert = (spec_.hires_wheel[1] & 0x08) != 0;
        if ((p_[0] & 0x04) != 0 && !can_invert) return refused();
        // Only the low three bits are kept: a request of 0x0A stores and returns 0x02.
        if (apply_) s_.wheel_mode = p_[0] & 0x07;
        return reply({static_cast<std::uint8_t>(p_[0] & 0x07)});
    }

    std::optional<SettingReply> backlight(std::uint8_t fn) {
        const auto& b = s_.backlight;
        // A short reply carries three parameter bytes, so a longer configuration needs the long
        // form.
        if (fn == 0) return reply(b.config, b.config.size() > 3 ? Form::Long : Form::Short);
        if (fn == 2) return reply(b.info, b.info_form);
        return std::nullopt;
    }

    std::optional<SettingReply> haptics(std::uint8_t fn) {
        auto& h = s_.haptics;
        if (fn == 1) return reply({h.enabled, h.level, h.extra});
        if (fn == 2) {
            // Enabled must be 0 or 1 and the level at most 100; the third byte is taken unchecked.
            if (p_[0] > 1 || p_[1] > 100) return refused();
            if (apply_) {
                h.enabled = p_[0];
                h.level = p_[1];
                h.extra = p_[2];
            }
            return reply(echo(3));
        }
        if (fn == 4) {
            // Playback is recorded only while haptics are enabled, but the reply is the same
            // either way, so a test has to look at played to tell.
            if (apply_ && h.enabled != 0) h.played.push_back(p_[0]);
            return reply({p_[0], 0, 0});
        }
        return std::nullopt;
    }

    std::optional<SettingReply> hosts(std::uint8_t fn) {
        const auto& h = s_.hosts;
        if (fn == 0) return reply({0x01, 0x00, h.count, h.current}, Form::Long);
        if (fn == 1) {
            if (p_[0] >= h.count) return refused();
            // A host within the count but past the end of slot_status gets status 1.
            const std::uint8_t status = p_[0] < h.slot_status.size() ? h.slot_status[p_[0]] : 1;
            return reply({p_[0], status, h.bus_type, 0x00}, Form::Long);  // host, status, bus, pages
        }
        return std::nullopt;
    }

    std::optional<SettingReply> fn_inversion(std::uint8_t fn) {
        auto& f = s_.fn_inversion;
        if (fn == 0) return reply({f.state, f.default_state});
        if (fn != 1) return std::nullopt;
        if (p_[0] > 1) return refused();
        if (apply_) f.state = p_[0];
        // An unapplied write still shows the requested state, as if it had been taken.
        return reply({apply_ ? f.state : p_[0], f.default_state});
    }

    // The host a 0x40A3 request names; 0xFF is the current one (host 0 when none is current).
    std::uint8_t* host_state(std::uint8_t host) {
        // The result points into host_states so that the caller can read or write through it; null
        // means the host is out of range and the request is refused.
        auto& f = s_.fn_inversion;
        const std::uint8_t current = s_.hosts.current == kNoHost ? 0 : s_.hosts.current;
        const std::uint8_t h = host == kNoHost ? current : host;
        if (h >= f.host_states.size()) return nullptr;
        return &f.host_states[h];
    }

    std::optional<SettingReply> multi_host_fn_inversion(std::uint8_t fn) {
        auto& f = s_.fn_inversion;
        if (fn != 0 && fn != 1) return std::nullopt;
        auto* state = host_state(p_[0]);
        if (state == nullptr || (fn == 1 && p_[1] > 1)) return refused();
        if (fn == 1 && apply_) *state = p_[1];
        // The reply names the host as the request did, so 0xFF comes back as 0xFF and not as the
        // resolved slot.
        return reply({p_[0], fn == 1 ? p_[1] : *state, f.default_state});
    }

    std::optional<SettingReply> lighting(std::uint16_t feature_id, std::uint8_t fn) {
        // Three outcomes are translated: unknown function, refusal with the lighting model's own
        // error code, and a reply moved over with its form.
        auto answer = answer_lighting(spec_.lighting, feature_id, fn, p_, apply_);
        if (!answer) return std::nullopt;
        if (!answer->reply) return SettingReply{answer->error};
        return reply(std::move(answer->reply->second), answer->reply->first);
    }

    DeviceSpec& spec_;
    // An alias of spec_.settings, so changes made through it land in the device's spec.
    SettingsState& s_;
    const Params& p_;
    bool apply_;
};

// The fault switch for this function, counted down; nullopt when none applies.
std::optional<SettingFault> take_fault(SettingsState& s, std::uint16_t feature_id, std::uint8_t fn) {
    auto it = std::find_if(s.faults.begin(), s.faults.end(), [&](const SettingFaultSwitch& f) {
        return f.feature == feature_id && f.function == fn;
    });
    if (it == s.faults.end()) return std::nullopt;
    // Each matching request uses up one skip and is answered normally, so a skip of 2 lets two
    // pass and faults the third.
    if (it->skip > 0) {
        --it->skip;
        return std::nullopt;
    }
    // Copied before the erase below, which invalidates the iterator.
    const SettingFault fault = it->fault;
    // A times of 1 is the last use and removes the switch; 0 matches neither branch, so the switch
    // stays armed without limit.
    if (it->times == 1) {
        s.faults.erase(it);
    } else if (it->times > 1) {
        --it->times;
    }
    return fault;
}

}  // namespace

std::optional<SettingReply> answer_setting(DeviceSpec& spec, std::uint16_t feature_id, std::uint8_t function,
                                           const Params& params) {
    // Only functions the model knows take a fault, so a switch on another one stays armed.
    if (!Functions(spec, params, false).answer(feature_id, function)) return std::nullopt;
    const auto fault = take_fault(spec.settings, feature_id, function);
    if (fault == SettingFault::Busy) return SettingReply{kErrBusy};
    if (fault == SettingFault::InvalidArgument) return SettingReply{kErrInvalidArgument};
    if (fault == SettingFault::HardwareError) return SettingReply{kErrHwError};
    // With no fault the comparison is true as well, so ordinary requests are applied.
    const bool apply = fault != SettingFault::Undecodable;
    auto answer = Functions(spec, params, apply).answer(feature_id, function);
    if (fault && answer) {
        if (auto* r = std::get_if<std::pair<Form, Bytes>>(&answer->value)) {
            // Padding to the full parameter size first makes the inversion cover every byte of the
            // frame: a short 01 00 becomes FE FF FF. A refusal holds no bytes and passes
            // unchanged.
            r->second.resize(r->first == Form::Long ? 16 : 3, 0);
            for (auto& b : r->second) b = static_cast<std::uint8_t>(~b);
        }
    }
    return answer;
}

}  // namespace quilmet::platform::sim::hidpp
