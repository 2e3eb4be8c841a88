/*
 * Describes how a HID device is reached and turns that into text keys that name it. A route is
 * chosen from the receiver, if there is one, and the device index; build_route_key then combines
 * the route with a serial or unit ID, and fmt_route_key writes the key. In the other direction,
 * parse_route_key checks key text by its prefix and returns it unchanged rather than rebuilding a
 * key. The writers and the checkers describe the same layouts separately, so a change to one needs
 * the same change in the other.
 */
#include "quilmet/core/hid/route.hpp"

#include <algorithm>

#include "config/text.hpp"
#include "overloaded.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::core::hid {

using config::detail::ascii_lower;
using config::detail::is_hex_digit;

namespace {

constexpr std::string_view LOG_TARGET = "quilmet_core::hid::route";

// Accepts either letter case, although the formatter writes lowercase.
bool is_hex4(std::string_view piece) {
    return piece.size() == 4 && std::all_of(piece.begin(), piece.end(), is_hex_digit);
}

// Decimal digits after one optional "+", at most 255.
bool is_slot_number(std::string_view text) {
    // One plus sign is allowed, so "+5" passes, while "+" alone fails the empty check that
    // follows.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the running value small, so a very long digit string is
        // refused before it can overflow.
        if (value > 255) return false;
    }
    return true;
}

// Cuts `rest` at its first ":"; false when there is none.
bool take_piece(std::string_view& rest, std::string_view& piece) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    piece = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
    return true;
}

bool is_receiver_key(std::string_view rest) {
    constexpr std::string_view marker = ":slot:";
    // Searching from the end lets the receiver's own text contain colons or even the marker; what
    // follows the last marker must be the slot number. Requiring at > 0 refuses an empty receiver.
    auto at = rest.rfind(marker);
    return at != std::string_view::npos && at > 0 && is_slot_number(rest.substr(at + marker.size()));
}

bool is_direct_key(std::string_view rest) {
    std::string_view vid, pid;
    // The pieces are cut off in order, so for "046d:c52b:unit:01ab0010" the suffix check sees
    // "unit:01ab0010". Reordering these calls would test the wrong parts.
    return take_piece(rest, vid) && take_piece(rest, pid) && is_hex4(vid) && is_hex4(pid) &&
           is_device_identity_suffix(rest);
}

bool is_raw_key(std::string_view rest) {
    std::string_view pieces[4];
    for (auto& piece : pieces)
        if (!take_piece(rest, piece) || !is_hex4(piece)) return false;
    // Both prefixes are 7 characters long, so a longer text has at least one character after the
    // prefix. stable_route_key_text() applies the same test to the path.
    return rest.size() > 7 && (rest.starts_with("serial:") || rest.starts_with("stable:"));
}

// Sees the text after "unknown:slot:", for example "3:serial:abc".
bool is_unknown_slot_key(std::string_view rest) {
    std::string_view slot;
    return take_piece(rest, slot) && is_slot_number(slot) && is_device_identity_suffix(rest);
}

}  // namespace

// Wording for people. Both receiver kinds read the same, as in "slot 2 on receiver ab12";
// device_route_debug() tells them apart.
std::string fmt_device_route(const DeviceRoute& route) {
    return std::visit(core::detail::Overloaded{
                          [](const DeviceRoute::Bolt& r) {
                              return fmt::format("slot {} on receiver {}", r.slot, r.receiver_uid);
                          },
                          [](const DeviceRoute::Unifying& r) {
                              return fmt::format("slot {} on receiver {}", r.slot, r.receiver_uid);
                          },
                          [](const DeviceRoute::Direct& r) {
                              return fmt::format("direct {:04x}:{:04x}", r.vendor_id, r.product_id);
                          },
                          [](const DeviceRoute::RawHid& r) {
                              return fmt::format("raw {:04x}:{:04x} usage {:04x}:{:04x} ({})", r.vendor_id,
                                                 r.product_id, r.usage_page, r.usage_id, r.identity);
                          },
                      },
                      route.value);
}

// Shows each alternative's name and its fields in the order of the calls, laid out by the spec.
std::string device_route_debug(const DeviceRoute& route, const DebugSpec& spec) {
    return std::visit(core::detail::Overloaded{
                          [&](const DeviceRoute::Bolt& r) {
                              return DebugWriter(spec, "Bolt")
                                  .field("receiver_uid", r.receiver_uid)
                                  .field("slot", r.slot)
                                  .finish();
                          },
                          [&](const DeviceRoute::Unifying& r) {
                              return DebugWriter(spec, "Unifying")
                                  .field("receiver_uid", r.receiver_uid)
                                  .field("slot", r.slot)
                                  .finish();
                          },
                          [&](const DeviceRoute::Direct& r) {
                              return DebugWriter(spec, "Direct")
                                  .field("vendor_id", r.vendor_id)
                                  .field("product_id", r.product_id)
                                  .finish();
                          },
                          [&](const DeviceRoute::RawHid& r) {
                              return DebugWriter(spec, "RawHid")
                                  .field("vendor_id", r.vendor_id)
                                  .field("product_id", r.product_id)
                                  .field("usage_page", r.usage_page)
                                  .field("usage_id", r.usage_id)
                                  .field("identity", r.identity)
                                  .finish();
                          },
                      },
                      route.value);
}

// Receiver routes address the device by its slot; direct and raw routes have no slot and share one
// fixed index.
std::uint8_t route_device_index(const DeviceRoute& route) {
    if (const auto* b = route.get_if<DeviceRoute::Bolt>()) return b->slot;
    if (const auto* u = route.get_if<DeviceRoute::Unifying>()) return u->slot;
    return DIRECT_DEVICE_INDEX;
}

// The array size is part of the type, so a new row needs a larger count, here and wherever the
// array is declared. The 0xC548 row is the one not marked as unifying, which sends it to a Bolt
// route.
const std::array<KnownReceiver, 11> KNOWN_RECEIVERS = {{
    {LOGITECH_VENDOR_ID, 0xC52B, 1, true},
    {LOGITECH_VENDOR_ID, 0xC532, 1, true},
    {LOGITECH_VENDOR_ID, 0xC534, 2, true},
    {LOGITECH_VENDOR_ID, 0xC537, 2, true},
    {LOGITECH_VENDOR_ID, 0xC539, 3, true},
    {LOGITECH_VENDOR_ID, 0xC53A, 3, true},
    {LOGITECH_VENDOR_ID, 0xC53F, 3, true},
    {LOGITECH_VENDOR_ID, 0xC541, 3, true},
    {LOGITECH_VENDOR_ID, 0xC547, 3, true},
    {LOGITECH_VENDOR_ID, 0xC548, 0, false},
    {LOGITECH_VENDOR_ID, 0xC54D, 3, true},
}};

// Returns a pointer into the static table, so callers do not free it; null means the product ID
// has no row.
const KnownReceiver* find_known_receiver(std::uint16_t product_id) {
    for (const auto& row : KNOWN_RECEIVERS)
        if (row.product_id == product_id) return &row;
    return nullptr;
}

// Without a receiver only the direct index gives a route, and the IDs are then the device's own.
// With a receiver, product_id is looked up as the receiver's ID.
std::optional<DeviceRoute> route_for_receiver_device(std::optional<std::string_view> receiver_uid,
                                                     std::uint16_t vendor_id, std::uint16_t product_id,
                                                     std::uint8_t device_index) {
    if (!receiver_uid) {
        if (device_index == DIRECT_DEVICE_INDEX)
            return DeviceRoute(DeviceRoute::Direct{vendor_id, product_id});
        return std::nullopt;
    }
    const KnownReceiver* row = find_known_receiver(product_id);
    // Bolt is the fallback for known receivers not marked as unifying as well as for unknown ones;
    // only the unknown case is logged.
    if (row && row->unifying)
        return DeviceRoute(DeviceRoute::Unifying{std::string(*receiver_uid), device_index});
    if (!row)
        log::debug(LOG_TARGET, "unknown receiver PID — routing as Bolt",
                   {{"pid", fmt::format("{:04x}", product_id)}});
    return DeviceRoute(DeviceRoute::Bolt{std::string(*receiver_uid), device_index});
}

// Lowercased so that the same serial in another letter case gives the same key.
DeviceIdentityKey DeviceIdentityKey::serial(std::string_view text) {
    return Serial{ascii_lower(text)};
}

// An empty serial or a unit ID of four zero bytes cannot tell one device from another.
bool DeviceIdentityKey::is_usable() const {
    if (const auto* s = get_if<Serial>()) return !s->text.empty();
    // A key that is not a Serial is taken to be a Unit; std::get would throw for any other
    // alternative.
    const auto& bytes = std::get<Unit>(value).bytes;
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

std::string fmt_device_identity_suffix(const DeviceIdentityKey& id) {
    if (const auto* s = id.get_if<DeviceIdentityKey::Serial>()) return "serial:" + s->text;
    const auto& b = std::get<DeviceIdentityKey::Unit>(id.value).bytes;
    // Two digits per byte keep the length fixed at eight: 01, ab, 00, 10 gives "unit:01ab0010",
    // the length is_device_identity_suffix() expects.
    return fmt::format("unit:{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

// The serial is preferred, and a missing or empty one falls back to the unit ID. Bolt and Unifying
// routes give the same kind of key, which names the receiver and slot and leaves the device
// identity out.
RouteKey build_route_key(const std::optional<DeviceRoute>& route, std::uint8_t slot,
                         std::optional<std::string_view> serial, const std::array<std::uint8_t, 4>& unit_id) {
    const DeviceIdentityKey id =
        serial && !serial->empty() ? DeviceIdentityKey::serial(*serial) : DeviceIdentityKey::unit(unit_id);
    // The slot argument is used only here; receiver routes bring their own.
    if (!route) return RouteKey::UnknownSlot{slot, id};
    return std::visit(core::detail::Overloaded{
                          [](const DeviceRoute::Bolt& r) -> RouteKey {
                              return RouteKey::Receiver{ascii_lower(r.receiver_uid), r.slot};
                          },
                          [](const DeviceRoute::Unifying& r) -> RouteKey {
                              return RouteKey::Receiver{ascii_lower(r.receiver_uid), r.slot};
                          },
                          [&](const DeviceRoute::Direct& r) -> RouteKey {
                              return RouteKey::Direct{r.vendor_id, r.product_id, id};
                          },
                          [](const DeviceRoute::RawHid& r) -> RouteKey {
                              return RouteKey::Raw{r.vendor_id, r.product_id, r.usage_page, r.usage_id,
                                                   ascii_lower(r.identity)};
                          },
                      },
                      route->value);
}

// Text comes out as stored in the key. The prefixes here are the ones parse_route_key() dispatches
// on.
std::string fmt_route_key(const RouteKey& key) {
    return std::visit(core::detail::Overloaded{
                          [](const RouteKey::Receiver& k) {
                              return fmt::format("receiver:{}:slot:{}", k.receiver_uid, k.slot);
                          },
                          [](const RouteKey::Direct& k) {
                              return fmt::format("direct:{:04x}:{:04x}:{}", k.vendor_id, k.product_id,
                                                 fmt_device_identity_suffix(k.id));
                          },
                          [](const RouteKey::Raw& k) {
                              return fmt::format("raw:{:04x}:{:04x}:{:04x}:{:04x}:{}", k.vendor_id,
                                                 k.product_id, k.usage_page, k.usage_id, k.path);
                          },
                          [](const RouteKey::UnknownSlot& k) {
                              return fmt::format("unknown:slot:{}:{}", k.slot,
                                                 fmt_device_identity_suffix(k.id));
                          },
                      },
                      key.value);
}

// Gives text only for keys fit to name a device again later. Receiver keys qualify by receiver and
// slot, direct and unknown-slot keys need a usable identity, and raw keys need a path marked
// "serial:" or "stable:" with something after it.
std::optional<std::string> stable_route_key_text(const RouteKey& key) {
    const bool stable = std::visit(
        core::detail::Overloaded{
            [](const RouteKey::Receiver&) { return true; },
            [](const RouteKey::Direct& k) { return k.id.is_usable(); },
            [](const RouteKey::Raw& k) {
                return k.path.size() > 7 && (k.path.starts_with("serial:") || k.path.starts_with("stable:"));
            },
            [](const RouteKey::UnknownSlot& k) { return k.id.is_usable(); },
        },
        key.value);
    if (!stable) return std::nullopt;
    return fmt_route_key(key);
}

bool is_device_identity_suffix(std::string_view text) {
    // Eight characters means "serial:" plus at least one more.
    if (text.size() >= 8 && text.starts_with("serial:")) return true;
    if (text.size() != 13 || !text.starts_with("unit:")) return false;
    const auto digits = text.substr(5);
    return std::all_of(digits.begin(), digits.end(), is_hex_digit) &&
           std::any_of(digits.begin(), digits.end(), [](char c) { return c != '0'; });
}

std::optional<std::string> parse_route_key(std::string_view text) {
    bool recognised;
    if (text.starts_with("receiver:")) {
        // Each substr skips exactly the prefix just matched, such as 9 characters for "receiver:",
        // so a changed prefix needs its number changed too.
        recognised = is_receiver_key(text.substr(9));
    } else if (text.starts_with("direct:")) {
        recognised = is_direct_key(text.substr(7));
    } else if (text.starts_with("raw:")) {
        recognised = is_raw_key(text.substr(4));
    } else if (text.starts_with("unknown:slot:")) {
        recognised = is_unknown_slot_key(text.substr(13));
    } else {
        // Text with no route prefix can still be a bare identity, such as "serial:abc".
        recognised = is_device_identity_suffix(text);
    }
    if (!recognised) return std::nullopt;
    return std::string(text);
}

// Splits "direct:046d:c52b:unit:01ab0010" into the prefix "direct:046d:c52b" and the identity
// "unit:01ab0010", and keeps the full text as the key.
std::optional<DirectRoutePrefix> direct_route_prefix(std::string text) {
    std::string_view view = text;
    if (!view.starts_with("direct:")) return std::nullopt;
    std::string_view rest = view.substr(7), vid, pid;
    if (!take_piece(rest, vid) || !take_piece(rest, pid)) return std::nullopt;
    if (!parse_route_key(rest)) return std::nullopt;
    DirectRoutePrefix out;
    // The views point into `text`, so the identity and prefix are copied out before `text` is
    // moved into the key.
    out.identity = std::string(rest);
    out.prefix = fmt::format("direct:{}:{}", vid, pid);
    out.key = std::move(text);
    return out;
}

}  // namespace quilmet::core::hid
