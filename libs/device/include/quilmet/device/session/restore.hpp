#pragma once
// Undoing a capture session on the device: every diverted control goes back to native reporting
// with its recorded remap, and the thumb wheel to native reporting. What cannot be finished (the
// device is away, a write failed, the channel changed meanwhile) comes back whole, for the caller
// to keep and try again.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/session/arm.hpp"
#include "quilmet/hidpp/listeners.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::string_view kCaptureRestoreTarget = "quilmet_device::session::capture_restore";

struct CaptureRestore {
    std::optional<std::vector<CaptureRestoreRecord>> records;
    std::uint8_t reprog_controls_index = 0;
    bool thumbwheel = false;
    std::uint8_t thumbwheel_index = 0;
    core::hid::DeviceRoute route;
    std::weak_ptr<hidpp::HidppChannel> session_channel;
    bool force = false;
};

// What a session built from its armed controls leaves to undo; nothing when it armed nothing.
std::optional<CaptureRestore> capture_restore_for(const ArmedControls& armed, const CaptureTarget& target);

// Nothing when complete, else the value unchanged.
asio::awaitable<std::optional<CaptureRestore>> restore_captured_controls(CaptureRestore restore,
                                                                         const ChannelRouteTable& table);

// Forced restore of a session's own step; `passed` comes back unchanged beside the remainder.
template <class T>
asio::awaitable<std::pair<T, std::optional<CaptureRestore>>> restore_session_controls(
    std::optional<CaptureRestore> restore, T passed, const ChannelRouteTable& table) {
    if (!restore) co_return std::pair<T, std::optional<CaptureRestore>>{std::move(passed), std::nullopt};
    restore->force = true;
    auto rest = co_await restore_captured_controls(std::move(*restore), table);
    co_return std::pair<T, std::optional<CaptureRestore>>{std::move(passed), std::move(rest)};
}

// The session-end step: restores (on the session channel too unless it was lost), then removes
// the forwarder's listener.
asio::awaitable<std::optional<CaptureRestore>> restore_and_unregister_capture(
    std::optional<CaptureRestore> restore, const ChannelRouteTable& table, bool channel_lost,
    std::weak_ptr<hidpp::ListenerRegistry> listeners, std::uint32_t listener_id);

// True for success; a failure is logged once ("captured control" or "thumb wheel").
template <class R>
bool log_restore_control_failed(const R& result, std::string_view control);
bool log_restore_failure(const hidpp::FeatureError& error, std::string_view control);
template <class R>
bool log_restore_control_failed(const R& result, std::string_view control) {
    return result.has_value() || log_restore_failure(result.error(), control);
}

// Completes once the table no longer has the route served by that channel; never when the
// table's publisher is gone.
asio::awaitable<void> wait_channel_replaced(const ChannelRouteTable& table, core::hid::DeviceRoute route,
                                            const hidpp::HidppChannel* channel);

}  // namespace quilmet::device
