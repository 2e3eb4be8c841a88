#pragma once
// The error of pairing and unpairing. For now only what the receiver register writes produce:
// `Register`, carrying the register error's message form. "{}" is the display text, "{:?}" the
// diagnostic form (`Register("...")`).

#include <fmt/format.h>

#include <string>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"

namespace quilmet::device {

struct PairingSessionError {
    struct Register {
        std::string text;
        friend bool operator==(const Register&, const Register&) = default;
    };
    using Variant = std::variant<Register>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    PairingSessionError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    friend bool operator==(const PairingSessionError&, const PairingSessionError&) = default;

    Variant value;
};

std::string display_text(const PairingSessionError& error);
std::string debug_string(const PairingSessionError& error, const core::DebugSpec& spec);

}  // namespace quilmet::device

template <>
struct fmt::formatter<quilmet::device::PairingSessionError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::device::PairingSessionError& e, Ctx& ctx) const {
        if (spec.debug) return fmt::format_to(ctx.out(), "{}", quilmet::device::debug_string(e, spec));
        return fmt::format_to(ctx.out(), "{}", quilmet::device::display_text(e));
    }
};
