/*
 * Turns unsolicited HID++ reports from a channel into HidEventSource codes and offers them to a
 * sender. on_report passes a message to classify, which drops replies, looks for receiver
 * connections in the form that family_ calls for, and hands what is left to device_event to
 * compare with the feature indices held for that device. Those indices come from
 * record_device_events, so a device that was not recorded yields no device event. The index table
 * is guarded by events_mutex_, while the suppression count is an atomic that MuteGuard raises and
 * lowers.
 */
#include "quilmet/device/inventory/event_listener.hpp"

#include <algorithm>
#include <bit>
#include <mutex>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/hidpp/pairing_notification.hpp"

namespace quilmet::device {

namespace {

constexpr std::uint8_t kDeviceConnectionSubId = 0x41;

}  // namespace

// The vendor is tested first, so a known receiver's product id under another vendor still gives
// Other. With Other, classify skips the connection checks and looks at device events alone.
ListenerFamily listener_family(std::uint16_t vendor_id, std::uint16_t product_id) {
    if (vendor_id != core::hid::LOGITECH_VENDOR_ID) return ListenerFamily::Other;
    const auto* row = core::hid::find_known_receiver(product_id);
    if (row == nullptr) return ListenerFamily::Other;
    return row->unifying ? ListenerFamily::Unifying : ListenerFamily::Bolt;
}

std::optional<HidEventSource> ChannelEventListener::classify(const hidpp::HidppMessage& message, bool matched) const {
    if (matched) return std::nullopt;  // a reply to one of our own requests
    // A muted connection ends the classification with nullopt; it does not fall through to
    // device_event.
    const auto connection = [&]() -> std::optional<HidEventSource> {
        if (suppressed() != 0) return std::nullopt;
        return HidEventSource::ReceiverConnection;
    };
    switch (family_) {
        case ListenerFamily::Unifying:
            if (message.byte1() == kDeviceConnectionSubId) return connection();
            break;
        case ListenerFamily::Bolt:
            if (auto n = hidpp::parse_receiver_pairing_notification(message);
                n && n->get_if<hidpp::ReceiverPairingNotification::DeviceConnected>() != nullptr) {
                return connection();
            }
            break;
        case ListenerFamily::Other:
            break;
    }
    return device_event(message);
}

std::optional<HidEventSource> ChannelEventListener::device_event(const hidpp::HidppMessage& message) const {
    const std::uint8_t software_id = message.byte2() & 0x0F;
    // A non-zero low nibble marks an answer to some software's request, not a spontaneous event:
    // 0x1F is dropped, while 0x10 goes on as function 1.
    if (software_id != 0) return std::nullopt;
    const std::uint8_t function = message.byte2() >> 4;
    const std::uint8_t feature_index = message.byte1();
    std::shared_lock lock(events_mutex_);
    auto it = std::find_if(device_events_.begin(), device_events_.end(),
                           [&](const auto& e) { return e.first == message.device_index(); });
    if (it == device_events_.end()) return std::nullopt;
    const auto& indices = it->second;
    if (function == 0 && indices.wireless_status == feature_index) return HidEventSource::WirelessDeviceStatus;
    if (indices.unified_battery == feature_index) {
        const auto params = message.params();
        // Exactly one of the four low bits must be set, so 0x04 passes and 0x00 or 0x0C does not.
        const bool one_level = std::popcount(static_cast<unsigned>(params[1] & 0x0F)) == 1;
        if (function == 0 && one_level && params[2] <= 7) return HidEventSource::UnifiedBattery;
    }
    if (function == 0 && indices.adc_measurement == feature_index) return HidEventSource::AdcMeasurement;
    return std::nullopt;
}

void ChannelEventListener::on_report(const hidpp::HidppMessage& message, bool matched) {
    if (auto code = classify(message, matched)) (void)sender_.try_send(*code);
}

void ChannelEventListener::record_device_events(std::uint8_t device_index, const hid::EventFeatureIndices& indices) {
    std::unique_lock lock(events_mutex_);
    auto it = std::find_if(device_events_.begin(), device_events_.end(),
                           [&](const auto& e) { return e.first == device_index; });
    if (it != device_events_.end()) {
        it->second = indices;
    } else {
        device_events_.emplace_back(device_index, indices);
    }
}

ChannelEventListener::DeviceEvents ChannelEventListener::device_events() const {
    std::shared_lock lock(events_mutex_);
    return device_events_;
}

ChannelEventListener::MuteGuard::MuteGuard(std::shared_ptr<ChannelEventListener> listener)
    : listener_(std::move(listener)) {
    if (listener_) listener_->suppressed_.fetch_add(1, std::memory_order_acq_rel);
}

ChannelEventListener::MuteGuard& ChannelEventListener::MuteGuard::operator=(MuteGuard&& o) noexcept {
    if (this != &o) {
        // The count held through the old listener must be given back before the pointer is
        // overwritten, or that listener would stay muted for good.
        release();
        listener_ = std::move(o.listener_);
    }
    return *this;
}

void ChannelEventListener::MuteGuard::release() {
    // Emptying listener_ first makes a second release a no-op, so one guard lowers the count once
    // at most.
    if (auto listener = std::exchange(listener_, nullptr)) {
        listener->suppressed_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

}  // namespace quilmet::device
