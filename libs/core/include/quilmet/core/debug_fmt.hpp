#pragma once
// Debug renderings for log fields and error chains. A formatter that offers a debug form takes
// the specs "?" (one line), "#?" (pretty, one field per line), "x?" / "X?" (numbers in hex):
//
//     fmt::format("{}", err);    // display text
//     fmt::format("{:?}", err);  // HidppFeature { operation: WriteDpi, feature_hex: 8705, kind: Busy }
//     fmt::format("{:#?}", err); // the same, one field per line, four-space indent
//
// DebugWriter builds the usual record / tuple shapes so every type renders them the same way.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quilmet::core {

struct DebugSpec {
    bool debug = false;
    bool alternate = false;
    bool hex_lower = false;
    bool hex_upper = false;
};

// Parses "", "?", "#?", "x?", "X?", "#x?", "#X?". Anything else is a format error.
template <class ParseContext>
constexpr auto parse_debug_spec(ParseContext& ctx, DebugSpec& spec) {
    auto it = ctx.begin();
    auto end = ctx.end();
    if (it != end && *it == '#') {
        spec.alternate = true;
        ++it;
    }
    if (it != end && (*it == 'x' || *it == 'X')) {
        (*it == 'x' ? spec.hex_lower : spec.hex_upper) = true;
        ++it;
    }
    if (it != end && *it == '?') {
        spec.debug = true;
        ++it;
    }
    if (it != end && *it != '}') throw fmt::format_error("invalid format spec");
    if ((spec.alternate || spec.hex_lower || spec.hex_upper) && !spec.debug)
        throw fmt::format_error("invalid format spec");
    return it;
}

// A quoted string with the usual escapes, as debug output shows texts.
std::string debug_quote(std::string_view text);

// Values that DebugWriter knows how to show: integers (decimal, or hex under the hex flags),
// booleans, texts (quoted), optionals (None / Some(..)), and anything with a "?" formatter.
template <class T>
std::string debug_value(const T& value, const DebugSpec& spec);

// Builds `Name { a: 1, b: 2 }` or `Name(1, 2)`, or their pretty multi-line forms.
class DebugWriter {
public:
    DebugWriter(const DebugSpec& spec, std::string_view name) : spec_(spec), out_(name) {}

    template <class T>
    DebugWriter& field(std::string_view name, const T& value) {
        return raw_field(name, debug_value(value, spec_));
    }
    template <class T>
    DebugWriter& item(const T& value) {
        return raw_item(debug_value(value, spec_));
    }
    DebugWriter& raw_field(std::string_view name, std::string_view rendered);
    DebugWriter& raw_item(std::string_view rendered);
    std::string finish();

private:
    void append_entry(std::string_view entry, char open);
    DebugSpec spec_;
    std::string out_;
    char shape_ = 0;  // '{' or '(' once the first entry is written
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::string debug_value(const T& value, const DebugSpec& spec) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
        if (spec.hex_lower) return fmt::format("{:x}", static_cast<Wide>(value));
        if (spec.hex_upper) return fmt::format("{:X}", static_cast<Wide>(value));
        return fmt::format("{}", static_cast<Wide>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return debug_quote(std::string_view(value));
    } else if constexpr (IsOptional<T>::value) {
        if (!value) return "None";
        return DebugWriter(spec, "Some").item(*value).finish();
    } else {
        DebugSpec nested = spec;
        nested.debug = true;
        if (nested.alternate) {
            if (nested.hex_lower) return fmt::format("{:#x?}", value);
            if (nested.hex_upper) return fmt::format("{:#X?}", value);
            return fmt::format("{:#?}", value);
        }
        if (nested.hex_lower) return fmt::format("{:x?}", value);
        if (nested.hex_upper) return fmt::format("{:X?}", value);
        return fmt::format("{:?}", value);
    }
}

}  // namespace quilmet::core
