#pragma once
// The inventory's published view of which open HID++ channel serves which device routes. The
// probe pass is the only writer; other parts read it and wait on its change notification, which
// is signalled only when an operation really changed the table, after the table lock is released.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::device {

struct ChannelRouteEntry {
    std::string node_key;
    std::vector<core::hid::DeviceRoute> routes;  // in the writer's order
    std::shared_ptr<hidpp::HidppChannel> channel;  // keeps the channel open for the readers
    std::uint64_t generation = 0;  // set when the entry is created; kept across replacements
};

// Same routes, ignoring order and repetitions.
bool same_route_set(const std::vector<core::hid::DeviceRoute>& a, const std::vector<core::hid::DeviceRoute>& b);

class ChannelRouteTable {
public:
    using SameChannel =
        std::function<bool(const std::shared_ptr<hidpp::HidppChannel>&, const std::shared_ptr<hidpp::HidppChannel>&)>;
    using ChangeReceiver = runtime::WatchReceiver<std::monostate>;

    // `same_channel` tells whether two handles are one channel object; by default the pointers.
    explicit ChannelRouteTable(SameChannel same_channel = {});

    // Appends a new entry with the next generation, or replaces the node's routes and channel
    // (keeping its generation) unless both are the same. `routes` is not empty. True on a change.
    bool upsert_channel_routes(std::string node_key, std::vector<core::hid::DeviceRoute> routes,
                               std::shared_ptr<hidpp::HidppChannel> channel);
    // Drops the node's entry. True on a change.
    bool remove_channel_routes(std::string_view node_key);
    // Keeps only the entries of the given nodes, in their order. True on a change.
    bool retain_channel_routes(const std::set<std::string, std::less<>>& present);

    // A copy of the entries in insertion order.
    std::vector<ChannelRouteEntry> entries() const;
    // The channel of the first entry that serves the route, or null.
    std::shared_ptr<hidpp::HidppChannel> serving_channel(const core::hid::DeviceRoute& route) const;
    // The change notification: its version moves on every change; closed with the table.
    ChangeReceiver subscribe_changes() const { return changed_.subscribe(); }

private:
    template <class Keep>
    bool keep_only(Keep keep);
    void signal_changed() { changed_.send_replace(std::monostate{}); }

    mutable std::shared_mutex mutex_;
    std::vector<ChannelRouteEntry> entries_;
    std::uint64_t next_generation_ = 0;  // under mutex_
    runtime::WatchSender<std::monostate> changed_{std::monostate{}};
    SameChannel same_channel_;
};

// The channel that serves the route now, or null.
inline std::shared_ptr<hidpp::HidppChannel> find_route_channel(const ChannelRouteTable& table,
                                                               const core::hid::DeviceRoute& route) {
    return table.serving_channel(route);
}

// Whether the table still has the route served by that very channel object.
inline bool channel_still_current(const ChannelRouteTable& table, const core::hid::DeviceRoute& route,
                                  const hidpp::HidppChannel* channel) {
    auto now = table.serving_channel(route);
    return now != nullptr && now.get() == channel;
}

// The channel a session's restore writes on: the route's channel now, unless nothing serves the
// route or, without `force`, that is still the session's own channel (null in both cases).
inline std::shared_ptr<hidpp::HidppChannel> restore_target_channel(const ChannelRouteTable& table,
                                                                   const core::hid::DeviceRoute& route,
                                                                   const std::weak_ptr<hidpp::HidppChannel>& session,
                                                                   bool force) {
    auto channel = find_route_channel(table, route);
    if (!channel || force) return channel;
    auto own = session.lock();
    if (own && own == channel) return nullptr;
    return channel;
}

}  // namespace quilmet::device
