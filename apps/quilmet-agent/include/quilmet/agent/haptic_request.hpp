#pragma once
// What the ring haptic task is fed with: the newest cue request (a watched value, so requests that
// arrive while a cue plays replace each other instead of queueing) and the slot where the
// lifecycle leaves a device whose firmware haptics are to be verified.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent {

inline constexpr std::uint8_t kHoverHapticEffect = 4;
inline constexpr std::uint8_t kActivationHapticEffect = 1;

// One cue. Without a route it only wakes the task (to run a pending firmware check).
struct HapticRequest {
    std::optional<core::hid::DeviceRoute> route;
    std::uint8_t effect = 0;
    std::string_view interaction;  // "hover" or "activation"; a static text, only logged
};

// Shared by everyone who may send; the task ends once the last copy is gone.
using HapticRequestSender = std::shared_ptr<runtime::WatchSender<HapticRequest>>;
using HapticRequestReceiver = runtime::WatchReceiver<HapticRequest>;

struct PendingHapticCheck {
    std::mutex mutex;
    std::optional<core::hid::DeviceRoute> route;
};

// A sender whose initial value is a request without a route, and the task's receiver, which has
// seen it.
inline std::pair<HapticRequestSender, HapticRequestReceiver> haptic_request_channel() {
    auto sender = std::make_shared<runtime::WatchSender<HapticRequest>>(HapticRequest{});
    auto receiver = sender->subscribe();
    return {std::move(sender), std::move(receiver)};
}

// Never waits; nobody is told when the task is gone.
inline void send_haptic_request(const HapticRequestSender& sender, HapticRequest request) {
    if (sender) sender->send_replace(std::move(request));
}

// Leaves the route for the task and wakes it.
inline void request_firmware_haptic_check(PendingHapticCheck& pending, const HapticRequestSender& sender,
                                          core::hid::DeviceRoute route) {
    {
        std::lock_guard lock(pending.mutex);
        pending.route = std::move(route);
    }
    send_haptic_request(sender, HapticRequest{});
}

}  // namespace quilmet::agent
