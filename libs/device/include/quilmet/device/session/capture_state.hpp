#pragma once
// The small records a capture session shares among its steps: the forwarder's state kept from
// one report to the next, the device the session captures, the cell that names the channel a
// running session holds, and the count of reports delivered to its forwarder.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/session/gesture_accum.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/rw_cell.hpp"

namespace quilmet::device {

struct ForwarderState {
    std::vector<std::uint16_t> pressed_gesture_controls;  // of the last pressed-control report, in its order
    std::vector<std::uint16_t> pressed_plain_controls;    // reported pressed and not yet released
    std::optional<GestureHold> gesture_hold;
    bool dpi_toggle_held = false;
};

// The forwarder state of one session, shared by the session and every forwarder it registers.
// It outlives each forwarder; a forwarder that threw leaves it as it was for the next one.
class SharedForwarderState {
public:
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }
    // Back to no hold, empty lists, flag clear (the device reconnected).
    void reset() {
        std::lock_guard lock(mutex_);
        state_ = ForwarderState{};
    }

private:
    std::mutex mutex_;
    ForwarderState state_;
};

// The device of a capture session and the channel that serves its route.
struct CaptureTarget {
    core::hid::DeviceRoute route;
    std::shared_ptr<hidpp::HidppChannel> channel;

    std::uint8_t device_index() const { return core::hid::route_device_index(route); }
};

// Filled by the capture loop while a session runs, so that it names the channel the session holds.
using ActiveCapture = runtime::RwCell<std::optional<CaptureTarget>>;

// Counts every report the channel hands to a session's forwarder, before any filtering, and
// posts a permit for each; the permits do not pile up (one is kept at most).
class DeliveryCounter {
public:
    DeliveryCounter() : DeliveryCounter(runtime::channel<std::monostate>(1)) {}

    void record_delivery() {
        count_.fetch_add(1, std::memory_order_release);
        (void)permit_tx_.try_send(std::monostate{});
    }
    std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
    // Ready once a delivery was recorded since the last permit was taken.
    runtime::Receiver<std::monostate>& permits() { return permit_rx_; }

private:
    explicit DeliveryCounter(std::pair<runtime::Sender<std::monostate>, runtime::Receiver<std::monostate>> ends)
        : permit_tx_(std::move(ends.first)), permit_rx_(std::move(ends.second)) {}

    std::atomic<std::uint64_t> count_{0};
    runtime::Sender<std::monostate> permit_tx_;
    runtime::Receiver<std::monostate> permit_rx_;
};

}  // namespace quilmet::device
