#pragma once
// HidTransport: one opened HID node as the HID++ stack sees it.
//
// The asynchronous operations are asio coroutines. Buffers passed by span must outlive the
// awaited operation. Every waiting operation honours asio cancellation (a cancellation slot
// bound to the awaiting coroutine, e.g. `co_await (t.read_report(buf) || close.async_wait(...))`
// from <asio/experimental/awaitable_operators.hpp>): a cancelled operation completes at once with
// TransportIoError `Cancelled`, which stands for the operation having been dropped.
//
// After the node went away a read never completes by itself: a reader must wait on the read
// together with its own stop signal and cancel the read when it stops.

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/korvane/transport_error.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hid {

// Writes while host device I/O is paused (sleep, console switch) fail with this.
struct IoSuspended {
    friend bool operator==(const IoSuspended&, const IoSuspended&) = default;
};

// The error of a HidTransport operation: the backend's TransportError, IoSuspended, or
// Cancelled (the awaiting side cancelled the operation; its outcome is unknown).
struct TransportIoError {
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    using Variant = std::variant<korvane::TransportError, IoSuspended, Cancelled>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    TransportIoError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    bool is_io_suspended() const { return is<IoSuspended>(); }
    bool is_disconnected() const {
        auto* t = get_if<korvane::TransportError>();
        return t != nullptr && t->is<korvane::TransportError::Disconnected>();
    }

    friend bool operator==(const TransportIoError&, const TransportIoError&) = default;

    Variant value;
};

std::string display_text(const TransportIoError& error);
std::string debug_string(const TransportIoError& error, const core::DebugSpec& spec);

inline constexpr std::string_view kIoSuspendedText = "host device I/O is suspended";
inline constexpr std::string_view kReportDescriptorUnsupportedText =
    "get_report_descriptor is not implemented; pre-filter to HID++ usage pages";

// Which HID++ report lengths the node accepts.
struct ReportSupport {
    bool short_reports = true;
    bool long_reports = true;
    friend bool operator==(const ReportSupport&, const ReportSupport&) = default;
};

template <class T>
using TransportResult = Result<T, TransportIoError>;

class HidTransport {
public:
    virtual ~HidTransport() = default;

    virtual std::uint16_t vendor_id() const = 0;
    virtual std::uint16_t product_id() const = 0;
    // Writes one report (report id in byte 0, then the payload); yields the full length given.
    virtual asio::awaitable<TransportResult<std::size_t>> write_report(std::span<const std::uint8_t> report) = 0;
    // Copies the next input report into `buffer` (a longer report is cut); yields the count.
    virtual asio::awaitable<TransportResult<std::size_t>> read_report(std::span<std::uint8_t> buffer) = 0;
    virtual bool is_connected() const = 0;
    virtual ReportSupport supported_reports() const = 0;
    // Always fails: callers pre-filter nodes by HID++ usage page instead.
    virtual asio::awaitable<TransportResult<std::vector<std::uint8_t>>> get_report_descriptor() = 0;
};

}  // namespace quilmet::hid

template <>
struct fmt::formatter<quilmet::hid::IoSuspended> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::hid::IoSuspended&, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", spec.debug ? std::string_view("IoSuspended")
                                                          : quilmet::hid::kIoSuspendedText);
    }
};

template <>
struct fmt::formatter<quilmet::hid::TransportIoError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::hid::TransportIoError& v, Ctx& ctx) const {
        if (spec.debug) return fmt::format_to(ctx.out(), "{}", quilmet::hid::debug_string(v, spec));
        return fmt::format_to(ctx.out(), "{}", quilmet::hid::display_text(v));
    }
};
