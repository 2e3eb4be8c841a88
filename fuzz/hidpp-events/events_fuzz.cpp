// The decoders of what devices and receivers send unasked, and the DPI list decoders. Input: one
// report (report id first) for the notification decoders; the whole input as list bytes for the
// DPI decoders.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quilmet/hidpp/decoders.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/hidpp/feature_ops.hpp"
#include "quilmet/hidpp/pairing_notification.hpp"

namespace {

using namespace quilmet::hidpp;

void check(bool ok) {
    if (!ok) std::abort();
}

template <class F>
void feature_decoder(F decode, const HidppMessage& m) {
    // With the message's own indices the prefix holds whenever the software id is 0.
    auto taken = decode(m, false, m.device_index(), m.byte1());
    if ((m.byte2() & 0x0F) != 0) check(!taken);
    check(!decode(m, true, m.device_index(), m.byte1()));
}

void notifications(const HidppMessage& m) {
    feature_decoder(decode_unified_battery_event, m);
    feature_decoder(decode_backlight_event, m);
    feature_decoder(decode_illumination_event, m);
    feature_decoder(decode_reprog_controls_event, m);
    feature_decoder(decode_wireless_status_event, m);
    feature_decoder(decode_hires_wheel_event, m);
    feature_decoder(decode_thumbwheel_event, m);
    feature_decoder(decode_extended_dpi_event, m);
    feature_decoder(decode_solar_dashboard_event, m);
    feature_decoder(decode_dual_platform_event, m);
    feature_decoder(decode_crown_event, m);
    feature_decoder(decode_touchpad_raw_xy_event, m);
    feature_decoder(decode_touch_points_event, m);
    feature_decoder(decode_color_led_effects_event, m);
    feature_decoder(decode_rgb_effects_event, m);
    check(!decode_unifying_connection_event(m, true));
    check(decode_unifying_connection_event(m, false).has_value() == (m.byte1() == 0x41));
    (void)match_feature_notification(V20Message::from_hidpp(m), m.device_index(), m.byte1());

    auto n = parse_receiver_pairing_notification(m);
    check(decode_bolt_receiver_event(m, false) == n);
    check(!decode_bolt_receiver_event(m, true));
    // The pairing session's own reading: never longer than 13 replaced characters, and the
    // strict decoder's name whenever that one gives a name.
    const NotificationBytes bytes(m);
    const auto lossy = bytes.discovered_name_lossy();
    check(lossy.size() <= 3 * kMaxDiscoveredNameLength);
    check(bytes.passkey_digits().size() <= 6);
    if (n) {
        if (auto* name = n->get_if<ReceiverPairingNotification::DiscoveredName>()) {
            check(name->name.size() <= 13);
            check(name->name == lossy);
        }
        if (auto* key = n->get_if<ReceiverPairingNotification::PasskeyRequest>()) check(key->digits == bytes.passkey_digits());
    }
}

void dpi_lists(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= kDpiListBytes) {
        if (auto list = decode_dpi_list(bytes.first(kDpiListBytes))) {
            check(!list->empty());
            check(std::adjacent_find(list->begin(), list->end(), std::greater_equal<>()) == list->end());
        }
    }
    if (auto caps = decode_extended_dpi_caps(bytes)) {
        check(!caps->empty());
        for (const auto& e : *caps) {
            if (const auto* r = std::get_if<DpiListEntry::Range>(&e.value)) {
                check(r->min <= r->max);
                check(r->step >= 1 && r->step <= 0x1FFF);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto message = HidppMessage::from_report(input)) notifications(*message);
    dpi_lists(input);
    return 0;
}
