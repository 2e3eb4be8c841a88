#pragma once
// The hi-res wheel's reporting mode over HiResWheel (0x2121): resolution, inversion and whether
// wheel movement goes out natively or as HID++ notifications. A write reads the current mode,
// works out the whole mode it wants, leaves a device that has it alone, and otherwise checks both
// the set's answer and a fresh read.

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/device/write/frame.hpp"
#include "quilmet/hidpp/error.hpp"

namespace quilmet::device::write {

inline constexpr std::uint16_t kHiResWheelFeatureId = 0x2121;

enum class WheelResolution : std::uint8_t { Low = 0, High = 1 };
enum class WheelTarget : std::uint8_t { Native = 0, Diverted = 1 };

struct ScrollWheelMode {
    WheelResolution resolution = WheelResolution::Low;
    bool inverted = false;
    WheelTarget target = WheelTarget::Native;

    // Bit 0 target, bit 1 resolution, bit 2 inverted; a decode ignores the other bits.
    std::uint8_t to_byte() const;
    static ScrollWheelMode from_byte(std::uint8_t byte);
    friend bool operator==(const ScrollWheelMode&, const ScrollWheelMode&) = default;
};

// What a caller asks of the wheel.
struct WheelModeChange {
    struct Resolution {
        WheelResolution resolution = WheelResolution::Low;
        friend bool operator==(const Resolution&, const Resolution&) = default;
    };
    struct Inversion {
        bool inverted = false;
        friend bool operator==(const Inversion&, const Inversion&) = default;
    };
    struct ResolutionAndInversion {
        WheelResolution resolution = WheelResolution::Low;
        bool inverted = false;
        friend bool operator==(const ResolutionAndInversion&, const ResolutionAndInversion&) = default;
    };
    using Variant = std::variant<Resolution, Inversion, ResolutionAndInversion>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    WheelModeChange(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    std::optional<WheelResolution> requested_resolution() const;
    std::optional<bool> requested_inversion() const;
    friend bool operator==(const WheelModeChange&, const WheelModeChange&) = default;

    Variant value;
};

std::string_view wheel_resolution_name(WheelResolution resolution);
std::string_view wheel_target_name(WheelTarget target);
std::string debug_string(const ScrollWheelMode& mode, const core::DebugSpec& spec);
std::string debug_string(const WheelModeChange& change, const core::DebugSpec& spec);

// The mode the write asks for: the requested fields over the current mode, and Native unless
// only the inversion is being turned off (then the current target stays).
ScrollWheelMode desired_wheel_mode(const ScrollWheelMode& current, std::optional<WheelResolution> resolution,
                                   std::optional<bool> inverted);

// Function 1; failures name ReadWheelMode.
asio::awaitable<WriteResult<ScrollWheelMode>> read_wheel_mode(std::shared_ptr<const hidpp::feature::HiResWheel> handle);

// The write with its checks: the capability is read only when an inversion is requested, and a
// device that cannot invert is FeatureUnsupported before its mode is read. The mode the device
// holds afterwards.
asio::awaitable<WriteResult<ScrollWheelMode>> write_wheel_mode_verified(ResolvedDevice target,
                                                                        std::optional<WheelResolution> resolution,
                                                                        std::optional<bool> inverted);
asio::awaitable<WriteResult<ScrollWheelMode>> write_wheel_mode(ResolvedDevice target, WheelModeChange change);

}  // namespace quilmet::device::write

namespace quilmet::device::write::detail {
// "{:?}" and "{:#?}" only.
template <class T>
struct DebugOnlyFormatter {
    core::DebugSpec spec;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = core::parse_debug_spec(ctx, spec);
        if (!spec.debug) throw fmt::format_error("debug form only ({:?})");
        return it;
    }
    template <class Ctx>
    auto format(const T& v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", debug_string(v, spec));
    }
};
}  // namespace quilmet::device::write::detail

template <>
struct fmt::formatter<quilmet::device::write::WheelResolution>
    : quilmet::hidpp::detail::CodeFormatter<quilmet::device::write::WheelResolution,
                                                    &quilmet::device::write::wheel_resolution_name> {};
template <>
struct fmt::formatter<quilmet::device::write::WheelTarget>
    : quilmet::hidpp::detail::CodeFormatter<quilmet::device::write::WheelTarget,
                                                    &quilmet::device::write::wheel_target_name> {};

template <>
struct fmt::formatter<quilmet::device::write::ScrollWheelMode>
    : quilmet::device::write::detail::DebugOnlyFormatter<quilmet::device::write::ScrollWheelMode> {};
template <>
struct fmt::formatter<quilmet::device::write::WheelModeChange>
    : quilmet::device::write::detail::DebugOnlyFormatter<quilmet::device::write::WheelModeChange> {};
