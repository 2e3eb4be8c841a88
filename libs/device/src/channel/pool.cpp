/*
 * Lets requests for devices behind one receiver share a HID++ channel. Under the pool's lock, a
 * request drops entries whose channel is gone, then takes a live channel of the same receiver or
 * opens one and records it. Entries hold channels weakly, so users keep them alive.
 */
#include "quilmet/device/channel/pool.hpp"

#include "uid_compare.hpp"

namespace quilmet::device {

namespace {

using core::hid::DeviceRoute;

template <class Receiver>
bool same_receiver(const DeviceRoute& pooled, const Receiver& wanted) {
    const auto* r = pooled.get_if<Receiver>();
    return r != nullptr && detail::receiver_uid_equal(r->receiver_uid, wanted.receiver_uid);
}

}  // namespace

// The family and the unique id must both agree; two Direct or two RawHid routes never share, even
// when equal.
bool shares_receiver(const DeviceRoute& a, const DeviceRoute& b) {
    if (const auto* bolt = b.get_if<DeviceRoute::Bolt>()) return same_receiver(a, *bolt);
    if (const auto* unifying = b.get_if<DeviceRoute::Unifying>()) return same_receiver(a, *unifying);
    return false;
}

ChannelPool::ChannelPool(std::shared_ptr<hid::HidBackend> backend, HostLockPlace locks)
    : backend_(std::move(backend)), locks_(std::move(locks)), shared_(std::make_shared<Shared>()) {}

// Empty means the lock was taken, not that the pool is empty; the copy can still list expired
// channels.
std::optional<std::vector<ChannelPoolEntry>> ChannelPool::try_entries() const {
    auto guard = shared_->lock->try_lock();
    if (!guard) return std::nullopt;
    return shared_->entries;
}

asio::awaitable<RouteChannelOpen> open_pooled_channel(ChannelPool pool, DeviceRoute route) {
    auto shared = pool.shared_;
    auto guard = co_await shared->lock->lock_unless_cancelled();
    if (!guard) co_return std::optional<std::shared_ptr<hidpp::HidppChannel>>{};  // the wait was cancelled
    auto& entries = shared->entries;
    std::erase_if(entries, [](const ChannelPoolEntry& e) { return e.channel.expired(); });
    for (const auto& entry : entries) {
        if (!shares_receiver(entry.route, route)) continue;
        if (auto channel = entry.channel.lock()) co_return std::optional(std::move(channel));
    }
    // The lock stays held while opening, so a second request for this receiver waits and then
    // finds the new entry. Errors and misses are not recorded.
    auto opened = co_await open_device_route(pool.backend_, route, pool.locks_);
    if (opened && *opened) entries.push_back(ChannelPoolEntry{std::move(route), **opened});
    co_return opened;
}

}  // namespace quilmet::device
