#pragma once
// What every host-switch operation shares: its error, the 5 s deadline around each HID++ step,
// the Easy-Switch key tables and the record of a key a session took over, the listener that turns
// an Easy-Switch notification into the pressed host, the discovery that takes the keys over, and
// the restore that gives them back. Hosts are numbered from 0 everywhere.

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/reprog_controls.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/hidpp/listeners.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::string_view kHostSwitchTarget = "quilmet_device::session::host_switch";

struct HostSwitchError {
    struct Hid {
        hid::NodeIoError error;
        friend bool operator==(const Hid&, const Hid&) = default;
    };
    struct KeyboardNotFound {
        friend bool operator==(const KeyboardNotFound&, const KeyboardNotFound&) = default;
    };
    struct TargetNotFound {
        friend bool operator==(const TargetNotFound&, const TargetNotFound&) = default;
    };
    struct Hidpp {
        std::string text;
        friend bool operator==(const Hidpp&, const Hidpp&) = default;
    };
    struct TimedOut {
        std::string operation;
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    struct UnsupportedKeyboard {
        friend bool operator==(const UnsupportedKeyboard&, const UnsupportedKeyboard&) = default;
    };
    struct HostSlotEmpty {
        std::uint8_t host = 0;
        friend bool operator==(const HostSlotEmpty&, const HostSlotEmpty&) = default;
    };
    using Variant = std::variant<Hid, KeyboardNotFound, TargetNotFound, Hidpp, TimedOut, UnsupportedKeyboard, HostSlotEmpty>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    HostSwitchError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    friend bool operator==(const HostSwitchError&, const HostSwitchError&) = default;

    Variant value;
};

std::string display_text(const HostSwitchError& error);
// `Hid(Backend("..."))`, `Hidpp("...")`, `TimedOut { operation: "..." }`, `HostSlotEmpty { host: 2 }`.
std::string debug_string(const HostSwitchError& error, const core::DebugSpec& spec);

}  // namespace quilmet::device

template <>
struct fmt::formatter<quilmet::device::HostSwitchError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::device::HostSwitchError& e, Ctx& ctx) const {
        if (spec.debug) return fmt::format_to(ctx.out(), "{}", quilmet::device::debug_string(e, spec));
        return fmt::format_to(ctx.out(), "{}", quilmet::device::display_text(e));
    }
};

namespace quilmet::device {

inline constexpr std::chrono::seconds kHostSwitchStepTimeout{5};

// The steps' texts, as they appear in TimedOut and Hidpp errors.
namespace host_switch_step {
inline constexpr std::string_view kOpenKeyboard = "opening keyboard device";
inline constexpr std::string_view kLocateHostControls = "locating host controls";
inline constexpr std::string_view kReadControlCount = "reading host control count";
inline constexpr std::string_view kReadControlInfo = "reading host control information";
inline constexpr std::string_view kReadControlReporting = "reading host control reporting";
inline constexpr std::string_view kDivertControl = "diverting host control";
inline constexpr std::string_view kEnableAnalytics = "enabling host control analytics";
inline constexpr std::string_view kRestoreControl = "restoring host control reporting";
inline constexpr std::string_view kOpenHostChangeDevice = "opening host-change device";
inline constexpr std::string_view kLocateChangeHost = "locating host-change feature";
inline constexpr std::string_view kReadCurrentHost = "reading current host";
inline constexpr std::string_view kLocateHostsInfo = "locating hosts-info feature";
inline constexpr std::string_view kReadSlotStatus = "reading host slot status";
inline constexpr std::string_view kWriteCurrentHost = "writing current host";
inline constexpr std::string_view kOpenKeyboardChannel = "opening keyboard channel";
inline constexpr std::string_view kOpenLinkedChannel = "opening linked device channel";
}  // namespace host_switch_step

// One HID++ step with its own 5 s from now: its value, TimedOut{operation} when it is too slow
// (the step is dropped, which withdraws its request), or Hidpp("operation: {debug}") when it
// failed. `operation` must be one of the texts above.
template <class T, class E>
asio::awaitable<Result<T, HostSwitchError>> host_switch_step_timeout(const runtime::Clock& clock,
                                                                     std::string_view operation,
                                                                     asio::awaitable<Result<T, E>> step) {
    auto done = co_await hidpp::with_deadline_write_first(clock, clock.now() + kHostSwitchStepTimeout, std::move(step));
    if (!done) co_return err(HostSwitchError(HostSwitchError::TimedOut{std::string(operation)}));
    if (!*done) {
        co_return err(HostSwitchError(HostSwitchError::Hidpp{fmt::format("{}: {:?}", operation, done->error())}));
    }
    if constexpr (std::is_void_v<T>) {
        co_return ok;
    } else {
        co_return std::move(*done).value();
    }
}

// Easy-Switch keys by control id and by task id, each to the host it selects.
struct EasySwitchKey {
    std::uint16_t id = 0;
    std::uint8_t host = 0;
};
inline constexpr std::array<EasySwitchKey, 3> EASY_SWITCH_CONTROL_IDS{{{0x00D1, 0}, {0x00D2, 1}, {0x00D3, 2}}};
inline constexpr std::array<EasySwitchKey, 3> EASY_SWITCH_TASK_IDS{{{0x00AE, 0}, {0x00AF, 1}, {0x00B0, 2}}};

// The host a listed control selects: by its control id first, else by its task id.
std::optional<std::uint8_t> easy_switch_host(std::uint16_t cid, std::uint16_t task_id);

// One Easy-Switch key a host-switch session took over.
struct HostSwitchControl {
    ControlReporting reporting;  // as read before the session changed it
    std::uint16_t cid = 0;
    bool analytics = false;      // taken over through analytics key events; else diverted
    std::uint8_t host = 0;
    friend bool operator==(const HostSwitchControl&, const HostSwitchControl&) = default;
};

// What a host-switch session leaves to give back.
struct HostSwitchRestore {
    std::vector<HostSwitchControl> controls;
    std::uint8_t feature_index = 0;  // of 0x1B04 on the keyboard
    core::hid::DeviceRoute route;
    std::weak_ptr<hidpp::HidppChannel> session_channel;
    // Set when the session knew its channel current at its end: the restore then also writes on
    // that channel. Clear: nothing is written while that channel still serves the route.
    bool force = false;
};

using HostPressSender = runtime::UnboundedSender<std::uint8_t>;
using HostPressReceiver = runtime::Receiver<std::uint8_t>;

// The listener of a host-switch session: an Easy-Switch notification of the keyboard (diverted
// buttons, or analytics key events whatever their event byte) sends the host of the first
// control of the list it names. Runs on the channel's reader thread.
class HostSwitchListener final : public hidpp::EventListener {
public:
    HostSwitchListener(std::vector<HostSwitchControl> controls, HostPressSender presses, std::uint8_t device_index,
                       std::uint8_t feature_index);
    void on_report(const hidpp::HidppMessage& message, bool matched) override {
        match_host_switch_control(message, matched);
    }
    void match_host_switch_control(const hidpp::HidppMessage& message, bool matched);

private:
    const std::vector<HostSwitchControl> controls_;
    HostPressSender presses_;
    const std::uint8_t device_index_;
    const std::uint8_t feature_index_;
};

// Writes the key's recorded reporting back: divert and raw XY for a diverted key, analytics key
// events for an analytics one; nothing else (no remap).
asio::awaitable<Result<void, HostSwitchError>> restore_host_control_reporting(const HostSwitchControl& control,
                                                                              const hidpp::FeatureHandle& reprog);

// One pass, each key tried twice in a row; nothing when complete, else the value unchanged.
asio::awaitable<std::optional<HostSwitchRestore>> restore_host_switch_controls(HostSwitchRestore restore,
                                                                               const ChannelRouteTable& table);

// Finds the keyboard's Easy-Switch keys, records each one's reporting (before the write) and
// takes it over: diverted when it can be, else through analytics key events. The records made
// before a failure stay in `records`.
asio::awaitable<Result<void, HostSwitchError>> discover_host_controls(const hidpp::FeatureHandle& reprog,
                                                                      std::vector<HostSwitchControl>& records);

void log_host_switch_link_active(const core::hid::DeviceRoute& route, std::size_t controls);
void log_host_switch_channel_replaced(const core::hid::DeviceRoute& route);

}  // namespace quilmet::device
