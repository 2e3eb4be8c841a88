#pragma once
// How a device is reached (`DeviceRoute`) and the text that names it in config.toml (`RouteKey`).
//
// `{}` formats a DeviceRoute as its display text ("slot 1 on receiver ABC", "direct 046d:b034");
// `{:?}` gives the log form (`Bolt { receiver_uid: "ABC", slot: 1 }`), `{:#?}` its pretty form.
// A RouteKey formats as its text form ("receiver:abc:slot:1").
//
// Recognition (`parse_route_key`) accepts more than the writer produces (upper-case hex, "+3",
// "007") and never changes a text: callers compare keys byte for byte.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"

namespace quilmet::core::hid {

inline constexpr std::uint16_t LOGITECH_VENDOR_ID = 0x046D;
// The device index of a receiver node itself, and of a directly attached device.
inline constexpr std::uint8_t DIRECT_DEVICE_INDEX = 0xFF;

// The alternatives of DeviceRoute; name them as DeviceRoute::Bolt and so on.
namespace device_route {
struct Bolt {
    std::string receiver_uid;
    std::uint8_t slot = 0;
    friend bool operator==(const Bolt&, const Bolt&) = default;
};
struct Unifying {
    std::string receiver_uid;
    std::uint8_t slot = 0;
    friend bool operator==(const Unifying&, const Unifying&) = default;
};
struct Direct {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    friend bool operator==(const Direct&, const Direct&) = default;
};
struct RawHid {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage_id = 0;
    std::string identity;  // names the node
    friend bool operator==(const RawHid&, const RawHid&) = default;
};
}  // namespace device_route

// Variants and fields in this order; the RPC encoding carries them so.
struct DeviceRoute {
    using Bolt = device_route::Bolt;
    using Unifying = device_route::Unifying;
    using Direct = device_route::Direct;
    using RawHid = device_route::RawHid;

    using Variant = std::variant<Bolt, Unifying, Direct, RawHid>;

    DeviceRoute() = default;
    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                            !std::is_same_v<std::decay_t<V>, DeviceRoute>,
                                        int> = 0>
    DeviceRoute(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    std::size_t index() const { return value.index(); }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    friend bool operator==(const DeviceRoute&, const DeviceRoute&) = default;

    Variant value;
};

// "slot {} on receiver {}", "direct {:04x}:{:04x}", "raw {:04x}:{:04x} usage {:04x}:{:04x} ({})".
std::string fmt_device_route(const DeviceRoute& route);
std::string device_route_debug(const DeviceRoute& route, const DebugSpec& spec);

// The HID++ device index of a route: the slot behind a receiver, DIRECT_DEVICE_INDEX otherwise.
std::uint8_t route_device_index(const DeviceRoute& route);

// One row of the known Logitech USB receivers. `kind` is the receiver generation byte the
// inventory keeps; `unifying` marks the Unifying family (every row but the Bolt receiver).
struct KnownReceiver {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint8_t kind;
    bool unifying;
};

extern const std::array<KnownReceiver, 11> KNOWN_RECEIVERS;

// The row of a receiver product id (the vendor id is not compared), or null.
const KnownReceiver* find_known_receiver(std::uint16_t product_id);

// The route of the device at `device_index` behind a node: with a receiver uid, Bolt or Unifying
// by the receiver's product id (an unknown id routes as Bolt, with a debug log); without one, the
// node itself (index 0xFF) is Direct and any other index has no route.
std::optional<DeviceRoute> route_for_receiver_device(std::optional<std::string_view> receiver_uid,
                                                     std::uint16_t vendor_id, std::uint16_t product_id,
                                                     std::uint8_t device_index);

// The alternatives of DeviceIdentityKey; name them as DeviceIdentityKey::Serial and so on.
namespace identity_key {
struct Serial {
    std::string text;
    friend bool operator==(const Serial&, const Serial&) = default;
    friend auto operator<=>(const Serial&, const Serial&) = default;
};
struct Unit {
    std::array<std::uint8_t, 4> bytes{};
    friend bool operator==(const Unit&, const Unit&) = default;
    friend auto operator<=>(const Unit&, const Unit&) = default;
};
}  // namespace identity_key

// What identifies one device across routes: its serial (ASCII lower-cased) or its unit id.
struct DeviceIdentityKey {
    using Serial = identity_key::Serial;
    using Unit = identity_key::Unit;

    using Variant = std::variant<Serial, Unit>;

    DeviceIdentityKey() = default;
    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                            !std::is_same_v<std::decay_t<V>, DeviceIdentityKey>,
                                        int> = 0>
    DeviceIdentityKey(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    // Lower-cases the ASCII letters of the serial.
    static DeviceIdentityKey serial(std::string_view text);
    static DeviceIdentityKey unit(std::array<std::uint8_t, 4> bytes) { return Unit{bytes}; }

    // A non-empty serial, or a unit id that is not all zero.
    bool is_usable() const;

    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    friend bool operator==(const DeviceIdentityKey&, const DeviceIdentityKey&) = default;
    // A serial before a unit id.
    friend auto operator<=>(const DeviceIdentityKey&, const DeviceIdentityKey&) = default;

    Variant value;
};

// "serial:{}" or "unit:" and the four bytes as eight lower-case hex digits.
std::string fmt_device_identity_suffix(const DeviceIdentityKey& id);

// The alternatives of RouteKey; name them as RouteKey::Receiver and so on.
namespace route_key {
struct Receiver {
    std::string receiver_uid;  // lower-cased
    std::uint8_t slot = 0;
    friend bool operator==(const Receiver&, const Receiver&) = default;
    friend auto operator<=>(const Receiver&, const Receiver&) = default;
};
struct Direct {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    DeviceIdentityKey id;
    friend bool operator==(const Direct&, const Direct&) = default;
    friend auto operator<=>(const Direct&, const Direct&) = default;
};
struct Raw {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage_id = 0;
    std::string path;  // the route's identity, lower-cased
    friend bool operator==(const Raw&, const Raw&) = default;
    friend auto operator<=>(const Raw&, const Raw&) = default;
};
struct UnknownSlot {
    std::uint8_t slot = 0;
    DeviceIdentityKey id;
    friend bool operator==(const UnknownSlot&, const UnknownSlot&) = default;
    friend auto operator<=>(const UnknownSlot&, const UnknownSlot&) = default;
};
}  // namespace route_key

// A device's configuration name; variants in this order.
struct RouteKey {
    using Receiver = route_key::Receiver;
    using Direct = route_key::Direct;
    using Raw = route_key::Raw;
    using UnknownSlot = route_key::UnknownSlot;

    using Variant = std::variant<Receiver, Direct, Raw, UnknownSlot>;

    RouteKey() = default;
    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                            !std::is_same_v<std::decay_t<V>, RouteKey>,
                                        int> = 0>
    RouteKey(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    std::size_t index() const { return value.index(); }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    friend bool operator==(const RouteKey&, const RouteKey&) = default;
    // By variant in the order above, then field by field; texts byte-wise.
    friend auto operator<=>(const RouteKey&, const RouteKey&) = default;

    Variant value;
};

// The identity is the serial when one is given and not empty, else the unit id. A receiver
// route ignores `slot` and the identity; no route gives an unknown-slot key.
RouteKey build_route_key(const std::optional<DeviceRoute>& route, std::uint8_t slot,
                         std::optional<std::string_view> serial, const std::array<std::uint8_t, 4>& unit_id);

// "receiver:{uid}:slot:{n}", "direct:{vid}:{pid}:{id}", "raw:{vid}:{pid}:{page}:{usage}:{path}",
// "unknown:slot:{n}:{id}"; 16-bit ids as four lower-case hex digits.
std::string fmt_route_key(const RouteKey& key);

// The text form when the key can name a configuration entry: a receiver key always, a direct or
// unknown-slot key with a usable identity, a raw key whose path is "serial:" or "stable:" and more.
std::optional<std::string> stable_route_key_text(const RouteKey& key);

// An exact copy of `text` when it is a route-key text of one of the five forms, else nothing.
std::optional<std::string> parse_route_key(std::string_view text);

// "serial:" and at least one byte, or "unit:" and exactly eight hex digits not all zero.
bool is_device_identity_suffix(std::string_view text);

// A direct key taken apart: the key itself, what follows the pid, and "direct:{vid}:{pid}" with
// both pieces as written.
struct DirectRoutePrefix {
    std::string key;
    std::string identity;
    std::string prefix;
    friend bool operator==(const DirectRoutePrefix&, const DirectRoutePrefix&) = default;
};

// Nothing unless `text` starts with "direct:", has two more ":" and its identity part is
// recognised by parse_route_key; the vid and pid pieces are not checked.
std::optional<DirectRoutePrefix> direct_route_prefix(std::string text);

}  // namespace quilmet::core::hid

template <>
struct fmt::formatter<quilmet::core::hid::DeviceRoute> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        return quilmet::core::parse_debug_spec(ctx, spec);
    }
    template <class Ctx>
    auto format(const quilmet::core::hid::DeviceRoute& route, Ctx& ctx) const {
        const std::string text = spec.debug ? quilmet::core::hid::device_route_debug(route, spec)
                                            : quilmet::core::hid::fmt_device_route(route);
        return fmt::format_to(ctx.out(), "{}", text);
    }
};

template <>
struct fmt::formatter<quilmet::core::hid::RouteKey> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::core::hid::RouteKey& key, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(quilmet::core::hid::fmt_route_key(key), ctx);
    }
};
