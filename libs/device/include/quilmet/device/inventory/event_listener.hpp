#pragma once
// The listener every inventory channel carries: it turns receiver connection notifications and
// the walked devices' feature events into one-byte codes that wake the inventory watcher. The
// feature walk records per device which feature indices carry those events; a receiver probe
// mutes connection events while it triggers device arrival itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "quilmet/hid/probe_cache/records.hpp"
#include "quilmet/hidpp/listeners.hpp"
#include "quilmet/hidpp/message.hpp"
#include "quilmet/runtime/channel.hpp"

namespace quilmet::device {

enum class HidEventSource : std::uint8_t {
    ReceiverConnection = 0,    // a receiver's device connection notification
    WirelessDeviceStatus = 1,  // an event of the device's WirelessDeviceStatus feature
    UnifiedBattery = 2,        // a valid battery status event of its UnifiedBattery feature
    AdcMeasurement = 3,        // an event of its AdcMeasurement feature
};

// What kind of node the channel is on; it decides how connection notifications are recognised.
enum class ListenerFamily : std::uint8_t { Bolt = 0, Unifying = 1, Other = 2 };

// The family of a node from the known-receiver table: Unifying for the rows with the family
// flag, Bolt for the Bolt receiver, Other for every other node.
ListenerFamily listener_family(std::uint16_t vendor_id, std::uint16_t product_id);

// Shared by the channel's listener registry and the probes. It also serves the probes as the
// node's registry of per-device event indices. The sender goes with the last handle.
class ChannelEventListener final : public hidpp::EventListener {
public:
    using DeviceEvents = std::vector<std::pair<std::uint8_t, hid::EventFeatureIndices>>;

    ChannelEventListener(runtime::Sender<HidEventSource> sender, ListenerFamily family)
        : sender_(std::move(sender)), family_(family) {}

    // On the channel's reader thread; offers at most one code, never waits, drops it silently
    // when the queue is full or closed.
    void on_report(const hidpp::HidppMessage& message, bool matched) override;
    // The code a report stands for, if any (what on_report offers).
    std::optional<HidEventSource> classify(const hidpp::HidppMessage& message, bool matched) const;

    // Overwrites the device's indices, or appends them in first-seen order.
    void record_device_events(std::uint8_t device_index, const hid::EventFeatureIndices& indices);
    DeviceEvents device_events() const;

    ListenerFamily family() const { return family_; }
    std::uint64_t suppressed() const { return suppressed_.load(std::memory_order_acquire); }

    // Mutes connection events while it lives; the device event test goes on.
    class MuteGuard {
    public:
        explicit MuteGuard(std::shared_ptr<ChannelEventListener> listener);
        MuteGuard(MuteGuard&& o) noexcept = default;
        MuteGuard& operator=(MuteGuard&& o) noexcept;
        MuteGuard(const MuteGuard&) = delete;
        MuteGuard& operator=(const MuteGuard&) = delete;
        ~MuteGuard() { release(); }

    private:
        void release();
        std::shared_ptr<ChannelEventListener> listener_;
    };

private:
    std::optional<HidEventSource> device_event(const hidpp::HidppMessage& message) const;

    runtime::Sender<HidEventSource> sender_;
    mutable std::shared_mutex events_mutex_;
    DeviceEvents device_events_;
    std::atomic<std::uint64_t> suppressed_{0};
    const ListenerFamily family_;
};

}  // namespace quilmet::device
