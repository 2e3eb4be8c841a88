#pragma once
// The channel pool: all routes of one receiver share the receiver's HID++ channel while anyone
// holds it. The pool keeps weak references only, so a channel goes with its last owner and the
// next opening prunes its entry. Openings through one pool run one at a time (a FIFO lock held
// across the whole opening, host-lock waits included).

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/channel/route.hpp"
#include "quilmet/device/host_lock.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/fifo_lock.hpp"

namespace quilmet::device {

struct ChannelPoolEntry {
    core::hid::DeviceRoute route;  // as the opener passed it, slot included
    std::weak_ptr<hidpp::HidppChannel> channel;
};

// Copies share one entry list.
class ChannelPool {
public:
    explicit ChannelPool(std::shared_ptr<hid::HidBackend> backend, HostLockPlace locks = {});

    const std::shared_ptr<hid::HidBackend>& backend() const { return backend_; }
    const HostLockPlace& locks() const { return locks_; }

    // The entries, when no opening is under way.
    std::optional<std::vector<ChannelPoolEntry>> try_entries() const;

private:
    friend asio::awaitable<RouteChannelOpen> open_pooled_channel(ChannelPool pool, core::hid::DeviceRoute route);

    struct Shared {
        std::shared_ptr<runtime::FifoLock> lock = std::make_shared<runtime::FifoLock>();
        std::vector<ChannelPoolEntry> entries;  // under lock
    };

    std::shared_ptr<hid::HidBackend> backend_;
    HostLockPlace locks_;
    std::shared_ptr<Shared> shared_;
};

// Both routes behind one receiver: both Bolt or both Unifying, receiver uids equal ignoring ASCII
// case (the slots are not looked at).
bool shares_receiver(const core::hid::DeviceRoute& a, const core::hid::DeviceRoute& b);

// A live pooled channel of the same receiver (same variant, receiver uid equal ignoring ASCII
// case, any slot), else open_device_route, whose channel is pooled. Direct entries never match.
asio::awaitable<RouteChannelOpen> open_pooled_channel(ChannelPool pool, core::hid::DeviceRoute route);

}  // namespace quilmet::device
