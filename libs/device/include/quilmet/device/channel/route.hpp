#pragma once
// How a HID node reached without HID++ is named: its standalone device key, the identity text a
// RawHid route carries; whether a listed node is the device a route names; and the opening of a
// route into a HID++ channel or a raw report transport.
//
// A receiver route's channel is proved by the receiver's unique id, read under the receiver's
// host lock; the lock and the receiver handle are released before the channel is returned, so
// the channel is the caller's alone. Dropping what an opening returned closes the route.

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/host_lock.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/hid_open/native.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::string_view kRouteTarget = "quilmet_device::channel::route";

// "serial:" and the serial number with A-Z lower-cased when the node has a non-empty one, else
// "id:" and the node key text ("RegistryEntryId(N)").
std::string standalone_device_key(const hid::HidNodeInfo& node);

// Direct: vendor and product id. RawHid: the four ids, then the node's key against the route's
// identity byte for byte (no case folding on the route's side). Receiver routes match no node.
bool raw_hid_route_matches(const core::hid::DeviceRoute& route, const hid::HidNodeInfo& node);

// The error of the device layer's HID access.
struct RouteOpenError {
    struct Hid {
        hid::NodeIoError error;
        friend bool operator==(const Hid&, const Hid&) = default;
    };
    struct AmbiguousRawDevice {
        friend bool operator==(const AmbiguousRawDevice&, const AmbiguousRawDevice&) = default;
    };
    using Variant = std::variant<Hid, AmbiguousRawDevice>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    RouteOpenError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    friend bool operator==(const RouteOpenError&, const RouteOpenError&) = default;

    Variant value;
};

// `Hid(Backend("..."))`, `AmbiguousRawDevice`; the pretty form puts the inner value on its own line.
std::string debug_string(const RouteOpenError& error, const core::DebugSpec& spec);

// A channel; none when no node proved to be the device (or for a RawHid route).
using RouteChannelOpen = Result<std::optional<std::shared_ptr<hidpp::HidppChannel>>, hid::NodeIoError>;
// A transport, or null when no node matched (or for a receiver route).
using RawRouteOpen = Result<std::unique_ptr<hid::NativeTransport>, RouteOpenError>;

// Opens the HID++ candidates in list order until one proves to be the device: a Direct route
// takes the first node with its ids; a receiver route every receiver of its family whose unique
// id equals the route's (ASCII case ignored). An open error ends the search. `locks` says where
// the host locks live.
asio::awaitable<RouteChannelOpen> open_device_route(std::shared_ptr<hid::HidBackend> backend,
                                                    core::hid::DeviceRoute route, HostLockPlace locks = {});

// Direct: the first HID++ candidate with its ids. RawHid: the one Logitech node it names (Litra
// lights included); a second match is AmbiguousRawDevice and nothing is opened.
asio::awaitable<RawRouteOpen> open_raw_device_route(std::shared_ptr<hid::HidBackend> backend,
                                                    core::hid::DeviceRoute route);

// WARN "multiple raw HID nodes matched one route".
void log_ambiguous_raw_route();

}  // namespace quilmet::device

template <>
struct fmt::formatter<quilmet::device::RouteOpenError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::device::RouteOpenError& v, Ctx& ctx) const {
        quilmet::core::DebugSpec debug = spec;
        debug.debug = true;  // the error has no display text of its own
        return fmt::format_to(ctx.out(), "{}", quilmet::device::debug_string(v, debug));
    }
};
