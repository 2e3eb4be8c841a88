#pragma once
// The probe of one Unifying or Lightspeed receiver: its pairing count and unique id, the
// announcements of its paired slots (the receiver is made to replay them), and every announced
// slot probed at once through the cache-aware probe. The probe writes no cache: each slot's
// update comes back in slot order for the pass to apply.
//
// The caller bounds the whole probe with its own time-out; dropped at any wait, the probe lets go
// of its subscription, mute guard, host lock and channel references.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/device/host_lock.hpp"
#include "quilmet/device/inventory/event_listener.hpp"
#include "quilmet/device/inventory/probe_records.hpp"
#include "quilmet/hid/probe_cache/cache.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::device {

inline constexpr std::string_view kUnifyingProbeTarget = "quilmet_device::inventory::probe::unifying";

// The fixed time limits of the receiver's register steps.
inline constexpr runtime::Duration kPairingCountBudget = std::chrono::milliseconds(750);
inline constexpr runtime::Duration kReceiverUidBudget = std::chrono::milliseconds(500);
inline constexpr runtime::Duration kArrivalTriggerBudget = std::chrono::milliseconds(750);
inline constexpr runtime::Duration kArrivalRetryPause = std::chrono::milliseconds(300);
inline constexpr runtime::Duration kWirelessNotificationsBudget = std::chrono::milliseconds(750);
// The longest codename a pairing-name reply can carry.
inline constexpr std::size_t kSlotCodenameMax = 14;

// The alternatives of UnifyingProbeOutcome; name them as UnifyingProbeOutcome::Probed and so on.
namespace unifying_outcome {
struct Probed {
    core::hid::ReceiverInfo receiver;
    bool complete = false;  // as many slots announced as the receiver says it has paired
    friend bool operator==(const Probed&, const Probed&) = default;
};
struct PairingCountUnavailable {
    friend bool operator==(const PairingCountUnavailable&, const PairingCountUnavailable&) = default;
};
struct ArrivalUnavailable {
    friend bool operator==(const ArrivalUnavailable&, const ArrivalUnavailable&) = default;
};
}  // namespace unifying_outcome

struct UnifyingProbeOutcome {
    using Probed = unifying_outcome::Probed;
    using PairingCountUnavailable = unifying_outcome::PairingCountUnavailable;
    using ArrivalUnavailable = unifying_outcome::ArrivalUnavailable;
    std::variant<Probed, PairingCountUnavailable, ArrivalUnavailable> value;

    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    friend bool operator==(const UnifyingProbeOutcome&, const UnifyingProbeOutcome&) = default;
};

struct UnifyingProbeResult {
    std::vector<CacheUpdate> cache_updates;  // one per slot, in slot order; empty on a failure outcome
    UnifyingProbeOutcome outcome;
};

// What the probe pass hands over. `cache` and `clock` are borrowed and must outlive the probe.
struct UnifyingProbeInputs {
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<HostLock> host_lock;  // released once the slots have been probed
    ProbeBudgets budgets;
    const hid::ProbeCache* cache = nullptr;
    runtime::Instant pass_start{};
    // The node's listener: muted while the receiver replays its arrivals, and the registry the
    // slots' walks record their event indices in.
    std::shared_ptr<ChannelEventListener> probe_observer;
    const runtime::Clock* clock = &runtime::real_clock();
};

asio::awaitable<UnifyingProbeResult> probe_unifying_receiver(UnifyingProbeInputs inputs);

// "Lightspeed Receiver" for a known receiver of kind 3, "Unifying Receiver" otherwise.
std::string_view unifying_receiver_name(std::uint16_t product_id);

}  // namespace quilmet::device
