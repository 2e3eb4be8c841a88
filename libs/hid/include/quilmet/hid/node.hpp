#pragma once
// HID nodes as the backend lists them, and the error of the backend's node operations.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/korvane/manager.hpp"
#include "quilmet/korvane/registry_entry_id.hpp"
#include "quilmet/korvane/transport_error.hpp"

namespace quilmet::hid {

struct NodeIoError {
    struct Backend {
        std::string text;
        friend bool operator==(const Backend&, const Backend&) = default;
    };
    struct Disconnected {
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    using Variant = std::variant<Backend, Disconnected>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    NodeIoError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
    static NodeIoError backend(std::string text) { return Backend{std::move(text)}; }

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }

    friend bool operator==(const NodeIoError&, const NodeIoError&) = default;

    Variant value;
};

std::string display_text(const NodeIoError& error);
std::string debug_string(const NodeIoError& error, const core::DebugSpec& spec);

// Disconnected and NotConnected become Disconnected; Message and Other become Backend with
// their display text.
NodeIoError transport_error_to_node_io_error(const korvane::TransportError& error);

// The backend's shared record of one HID interface.
struct HidNodeRecord {
    std::string name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> serial_number;
    korvane::RegistryEntryId registry_entry_id;
    std::uint16_t product_id = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t usage_id = 0;
    std::uint16_t usage_page = 0;
    std::shared_ptr<korvane::HidManager> manager;
};

// (identity text, usage page, usage): the node table's key.
struct HidNodeKey {
    std::string id;
    std::uint16_t usage_page = 0;
    std::uint16_t usage_id = 0;
    friend bool operator==(const HidNodeKey&, const HidNodeKey&) = default;
    friend auto operator<=>(const HidNodeKey&, const HidNodeKey&) = default;
};

// One enumerated interface as handed out; `id` is the registry entry id's debug text.
struct HidNodeInfo {
    std::string id;
    std::string name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> serial_number;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage_id = 0;
    friend bool operator==(const HidNodeInfo&, const HidNodeInfo&) = default;
};

inline constexpr std::uint16_t kLogitechVendorId = 0x046D;

HidNodeKey node_key(const HidNodeRecord& record);
HidNodeKey node_key(const HidNodeInfo& info);
HidNodeInfo to_hid_node_info(const HidNodeRecord& record);
// Usage page 0xFF43 with usage 0x0202 or 0x0602, or usage page 0xFF00 with usage 0x0002.
bool is_hidpp_candidate(std::uint16_t usage_page, std::uint16_t usage_id);
// Products 0xC900 and 0xC901 on usage page 0xFF43, usage 0x0202.
bool is_litra_light_interface(std::uint16_t product_id, std::uint16_t usage_page, std::uint16_t usage_id);

}  // namespace quilmet::hid

template <>
struct fmt::formatter<quilmet::hid::NodeIoError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::hid::NodeIoError& v, Ctx& ctx) const {
        if (spec.debug) return fmt::format_to(ctx.out(), "{}", quilmet::hid::debug_string(v, spec));
        return fmt::format_to(ctx.out(), "{}", quilmet::hid::display_text(v));
    }
};
