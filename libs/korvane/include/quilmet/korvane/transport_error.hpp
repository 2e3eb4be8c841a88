/*
 * Holds one of four failure cases in a variant and gives each a user text and a debug text; the
 * fmt formatter at the end picks between them by the format spec. Callers build an error from a
 * bare case or through message() and inspect it with is() or get_if(). Equality compares the case
 * and its texts.
 */
#pragma once
// The error of the HID backend's device-level calls: manager callbacks, device open, reads, writes.

#include <fmt/format.h>

#include <string>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"

namespace quilmet::korvane {

struct TransportError {
    // A read ends with this once removal is flagged and the report queue is empty; a write reports
    // it for a bad-argument code.
    struct Disconnected {
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    struct NotConnected {
        friend bool operator==(const NotConnected&, const NotConnected&) = default;
    };
    struct Message {
        std::string text;
        friend bool operator==(const Message&, const Message&) = default;
    };
    // A foreign error carried whole: its own display and debug texts.
    struct Other {
        std::string display;
        std::string debug;
        friend bool operator==(const Other&, const Other&) = default;
    };
    using Variant = std::variant<Disconnected, NotConnected, Message, Other>;

    // Without the constraint, copying a non-const TransportError would prefer this template to the
    // copy constructor and fail to compile.
    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    TransportError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    static TransportError message(std::string text) { return Message{std::move(text)}; }

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }

    friend bool operator==(const TransportError&, const TransportError&) = default;

    Variant value;
};

std::string display_text(const TransportError& error);
std::string debug_string(const TransportError& error, const core::DebugSpec& spec);

}  // namespace quilmet::korvane

template <>
struct fmt::formatter<quilmet::korvane::TransportError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::korvane::TransportError& v, Ctx& ctx) const {
        if (spec.debug) return fmt::format_to(ctx.out(), "{}", quilmet::korvane::debug_string(v, spec));
        return fmt::format_to(ctx.out(), "{}", quilmet::korvane::display_text(v));
    }
};
