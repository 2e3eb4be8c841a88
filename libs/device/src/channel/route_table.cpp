/*
 * Records which channel serves which device routes, with one entry per node key. Writers take the
 * mutex exclusively and readers share it; entries() hands out a copy, so callers iterate without
 * the lock. A call that changes the table signals after unlocking and returns true, while one that
 * changes nothing stays silent and returns false. Channels the table lets go of are also released
 * outside the lock, so a channel's destructor never runs under it.
 */
#include "quilmet/device/channel/route_table.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace quilmet::device {

namespace {

bool covers(const std::vector<core::hid::DeviceRoute>& a, const std::vector<core::hid::DeviceRoute>& b) {
    return std::all_of(a.begin(), a.end(), [&](const auto& route) {
        return std::find(b.begin(), b.end(), route) != b.end();
    });
}

}  // namespace

// Compares as sets, so order and repeats do not count: {A, A, B} equals {A, B}. Both directions
// are needed, because covers({A}, {A, B}) alone is already true.
bool same_route_set(const std::vector<core::hid::DeviceRoute>& a, const std::vector<core::hid::DeviceRoute>& b) {
    return covers(a, b) && covers(b, a);
}

ChannelRouteTable::ChannelRouteTable(SameChannel same_channel) : same_channel_(std::move(same_channel)) {
    // Calling an empty std::function throws, so pointer identity stands in when no comparison is
    // given.
    if (!same_channel_) {
        same_channel_ = [](const std::shared_ptr<hidpp::HidppChannel>& a, const std::shared_ptr<hidpp::HidppChannel>& b) {
            return a.get() == b.get();
        };
    }
}

bool ChannelRouteTable::upsert_channel_routes(std::string node_key, std::vector<core::hid::DeviceRoute> routes,
                                              std::shared_ptr<hidpp::HidppChannel> channel) {
    // Whatever the table lets go of is released after the lock.
    std::shared_ptr<hidpp::HidppChannel> released;
    {
        std::unique_lock lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.node_key == node_key; });
        if (it == entries_.end()) {
            // Only a new node takes a generation number. Replacing routes or channel below keeps
            // the entry's number, while removing a node and adding it again gives it a new one.
            entries_.push_back(ChannelRouteEntry{std::move(node_key), std::move(routes), std::move(channel), next_generation_});
            ++next_generation_;
        } else if (same_route_set(it->routes, routes) && same_channel_(it->channel, channel)) {
            return false;
        } else {
            it->routes = std::move(routes);
            released = std::exchange(it->channel, std::move(channel));
        }
    }
    signal_changed();
    return true;
}

template <class Keep>
bool ChannelRouteTable::keep_only(Keep keep) {
    std::vector<ChannelRouteEntry> removed;  // released after the lock
    {
        std::unique_lock lock(mutex_);
        // The partition is stable so that survivors keep their insertion order, which decides the
        // winner in serving_channel.
        auto end = std::stable_partition(entries_.begin(), entries_.end(), keep);
        removed.assign(std::make_move_iterator(end), std::make_move_iterator(entries_.end()));
        entries_.erase(end, entries_.end());
    }
    if (removed.empty()) return false;
    signal_changed();
    return true;
}

bool ChannelRouteTable::remove_channel_routes(std::string_view node_key) {
    return keep_only([&](const ChannelRouteEntry& e) { return e.node_key != node_key; });
}

bool ChannelRouteTable::retain_channel_routes(const std::set<std::string, std::less<>>& present) {
    return keep_only([&](const ChannelRouteEntry& e) { return present.contains(e.node_key); });
}

std::vector<ChannelRouteEntry> ChannelRouteTable::entries() const {
    std::shared_lock lock(mutex_);
    return entries_;
}

std::shared_ptr<hidpp::HidppChannel> ChannelRouteTable::serving_channel(const core::hid::DeviceRoute& route) const {
    std::shared_lock lock(mutex_);
    // If two nodes list the same route, the entry inserted first wins.
    for (const auto& e : entries_) {
        if (std::find(e.routes.begin(), e.routes.end(), route) != e.routes.end()) return e.channel;
    }
    return nullptr;
}

}  // namespace quilmet::device
