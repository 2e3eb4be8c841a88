/*
 * Turns a device route into something open: a HID++ channel for direct and receiver routes, or a
 * native transport for direct and raw HID routes. Both paths list the nodes, pick the one the
 * route means and open it, and both report "nothing matched" as an empty success, apart from
 * errors. A receiver cannot be told from its node listing, so each candidate is opened and asked
 * for its unique id.
 */
#include "quilmet/device/channel/route.hpp"

#include "quilmet/hid_open/hidpp_node.hpp"
#include "quilmet/hid_open/recording.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/receiver.hpp"
#include "quilmet/runtime/log.hpp"
#include "uid_compare.hpp"

namespace quilmet::device {

namespace {

using core::hid::DeviceRoute;
using Channel = std::shared_ptr<hidpp::HidppChannel>;

// Bolt: long register 0xFB whole; Unifying: 0xB5 page 0x03 as hex digits. None on any failure.
asio::awaitable<std::optional<std::string>> read_receiver_uid(Channel channel, bool bolt) {
    if (bolt) {
        auto uid = co_await hidpp::read_bolt_receiver_uid(std::move(channel));
        co_return std::move(uid).ok_value();
    }
    auto uid = co_await hidpp::read_unifying_receiver_uid(std::move(channel));
    co_return std::move(uid).ok_value();
}

// Whether the channel's node is the receiver of the wanted family with this unique id. The host
// lock is held from its acquisition to the end of the id read only, and goes before the receiver
// handle (declared first, so released last).
asio::awaitable<bool> receiver_proves_route(Channel channel, const hid::HidNodeInfo& node, bool bolt,
                                            std::string_view receiver_uid, const HostLockPlace& locks) {
    auto receiver = hidpp::subscribe_receiver_events(channel);
    // The family is checked before the host lock is sought, so a node of the wrong family costs no
    // wait for it.
    if (!receiver || receiver->is_bolt() != bolt) co_return false;
    auto lock = co_await acquire_host_lock(node.id, kHostLockBudget, locks);
    // A lock not obtained counts as no match, so a busy receiver can make the route come back
    // empty though it is plugged in.
    if (!lock) {
        log::debug(kRouteTarget, "receiver register phase held elsewhere — passing the node over", {{"node", node.id}});
        co_return false;
    }
    auto uid = co_await read_receiver_uid(channel, bolt);
    co_return uid && detail::receiver_uid_equal(*uid, receiver_uid);
}

// Direct devices are HID++ ones; a RawHid route may name any Logitech node, lights included.
asio::awaitable<Result<std::vector<hid::HidNodeInfo>, hid::NodeIoError>> list_raw_candidates(hid::HidBackend& backend,
                                                                                             bool direct) {
    if (direct) co_return co_await backend.enumerate_hidpp_nodes();
    auto all = co_await backend.enumerate_all_nodes();
    // Runs only on a successful listing; an error goes to the caller unchanged.
    if (all) std::erase_if(*all, [](const hid::HidNodeInfo& n) { return n.vendor_id != hid::kLogitechVendorId; });
    co_return all;
}

}  // namespace

// The identity a RawHid route is compared with. Serial "AB12" gives "serial:ab12"; a missing or
// empty serial falls back to the node id. The prefixes keep a serial from ever equalling an id of
// the same text.
std::string standalone_device_key(const hid::HidNodeInfo& node) {
    if (node.serial_number && !node.serial_number->empty()) {
        std::string key = "serial:";
        key.reserve(key.size() + node.serial_number->size());
        // ASCII letters only: every other byte, UTF-8 included, stays as the device reports it.
        for (char c : *node.serial_number) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c);
        return key;
    }
    return "id:" + node.id;
}

// A Direct route matches on vendor and product alone, so two identical devices both match. A
// RawHid route also needs the usage pair and the exact identity text, which must already be in the
// lowercased form standalone_device_key produces.
bool raw_hid_route_matches(const DeviceRoute& route, const hid::HidNodeInfo& node) {
    if (const auto* direct = route.get_if<DeviceRoute::Direct>())
        return node.vendor_id == direct->vendor_id && node.product_id == direct->product_id;
    const auto* raw = route.get_if<DeviceRoute::RawHid>();
    if (raw == nullptr) return false;
    if (node.vendor_id != raw->vendor_id || node.product_id != raw->product_id || node.usage_page != raw->usage_page ||
        node.usage_id != raw->usage_id)
        return false;
    return standalone_device_key(node) == raw->identity;
}

std::string debug_string(const RouteOpenError& error, const core::DebugSpec& spec) {
    if (const auto* h = error.get_if<RouteOpenError::Hid>()) return core::DebugWriter(spec, "Hid").item(h->error).finish();
    return "AmbiguousRawDevice";
}

void log_ambiguous_raw_route() { log::warn(kRouteTarget, "multiple raw HID nodes matched one route"); }

asio::awaitable<RouteChannelOpen> open_device_route(std::shared_ptr<hid::HidBackend> backend, DeviceRoute route,
                                                    HostLockPlace locks) {
    using Found = std::optional<Channel>;
    if (route.is<DeviceRoute::RawHid>()) co_return Found{};
    auto listed = co_await backend->enumerate_hidpp_nodes();
    if (!listed) co_return err(std::move(listed).error());

    const auto* direct = route.get_if<DeviceRoute::Direct>();
    const auto* bolt = route.get_if<DeviceRoute::Bolt>();
    const auto* unifying = route.get_if<DeviceRoute::Unifying>();
    for (const auto& node : *listed) {
        // Only direct routes are filtered here; for a receiver route each listed node is opened in
        // turn until one proves itself.
        if (direct && (node.vendor_id != direct->vendor_id || node.product_id != direct->product_id)) continue;
        auto opened = co_await hid::open_hidpp_node_boxed(backend, node);
        // A failed open ends the whole search, even if a later node would have matched; an open
        // that yields no channel merely moves on to the next node.
        if (!opened) co_return err(std::move(opened).error());
        if (!*opened) continue;
        Channel channel = std::move(**opened);
        if (direct) co_return Found(std::move(channel));
        // Relies on Unifying being the one kind left once RawHid, Direct and Bolt are ruled out;
        // another route kind would need its own branch before this line.
        const std::string& uid = bolt ? bolt->receiver_uid : unifying->receiver_uid;
        if (co_await receiver_proves_route(channel, node, bolt != nullptr, uid, locks)) co_return Found(std::move(channel));
        // Passed over: this node's channel goes before the next node is opened.
    }
    co_return Found{};
}

asio::awaitable<RawRouteOpen> open_raw_device_route(std::shared_ptr<hid::HidBackend> backend, DeviceRoute route) {
    using Transport = std::unique_ptr<hid::NativeTransport>;
    if (!route.is<DeviceRoute::Direct>() && !route.is<DeviceRoute::RawHid>()) co_return Transport{};
    const bool direct = route.is<DeviceRoute::Direct>();
    auto listed = co_await list_raw_candidates(*backend, direct);
    if (!listed) co_return err(RouteOpenError::Hid{std::move(listed).error()});

    // Points into the listing, which must stay alive and unchanged until the open below has
    // finished.
    const hid::HidNodeInfo* found = nullptr;
    for (const auto& node : *listed) {
        if (!raw_hid_route_matches(route, node)) continue;
        // A RawHid scan goes on after its first hit just to catch a second one: two nodes with the
        // same ids and identity cannot be told apart, so neither is opened. A direct route stops
        // at its first hit and never gets here.
        if (found) {
            log_ambiguous_raw_route();
            co_return err(RouteOpenError::AmbiguousRawDevice{});
        }
        found = &node;
        if (direct) break;
    }
    // A null transport inside a success means no node matched; callers must test the pointer as
    // well as the result.
    if (!found) co_return Transport{};
    auto opened = co_await hid::open_native_transport_boxed(backend, *found);
    if (!opened) co_return err(RouteOpenError::Hid{std::move(opened).error()});
    co_return std::move(opened).value();
}

}  // namespace quilmet::device
