#pragma once
// The probe of a Bolt receiver, in two phases. Under the receiver's host lock: its unique id and
// pairing count, the announcements of its paired devices (the receiver is made to replay them)
// and the pairing information and name of each of its six slots. Then, with the lock released,
// every paired device probed at once through the probe cache, each within its own budget.
//
// The caller bounds the whole probe; dropped at any wait it lets go of everything it holds.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/device/host_lock.hpp"
#include "quilmet/device/inventory/event_listener.hpp"
#include "quilmet/device/inventory/probe/direct.hpp"
#include "quilmet/device/inventory/probe_records.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/hid/probe_cache/cache.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::device {

inline constexpr std::string_view kBoltProbeTarget = "quilmet_device::inventory::probe::bolt";
inline constexpr std::string_view kBoltReceiverName = "Logi Bolt Receiver";
inline constexpr std::uint8_t kBoltSlotCount = 6;
// The longest name a slot's name reply is taken with.
inline constexpr std::size_t kBoltSlotNameMax = 13;

// The name in a slot's name reply: byte 2 the length (at most 13 taken), the text from byte 3;
// none when it is not UTF-8.
std::optional<std::string> decode_bolt_slot_name(const std::array<std::uint8_t, 16>& reply);

struct BoltProbeInputs {
    hid::HidNodeInfo candidate;
    hidpp::ReceiverEventSubscription::Bolt subscription;
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::shared_ptr<ChannelEventListener> listener;  // muted while the receiver replays its arrivals
    runtime::Instant started{};
    const hid::ProbeCache* cache = nullptr;  // borrowed, read only
    ProbeBudgets budgets;
    std::optional<HostLock> host_lock;  // released once the last slot's name is read
    const runtime::Clock* clock = &runtime::real_clock();
};

asio::awaitable<NodeProbeResult> probe_bolt_receiver(BoltProbeInputs inputs);

}  // namespace quilmet::device
