/*
 * Puts captured controls back to native reporting and keeps track of whether that worked. A
 * request built from the armed controls is carried out against the channel that the route table
 * yields for its route; the request itself is handed back whenever work may remain, so the caller
 * can try again. Ending a session combines this with removing its listener, and a separate wait
 * tells when a route's channel has been replaced.
 */
#include "quilmet/device/session/restore.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quilmet/hidpp/events.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

// The reprogrammable controls and the thumb wheel are recorded independently, so a request may
// carry either or both. If neither was armed there is nothing to undo and the result is empty.
std::optional<CaptureRestore> capture_restore_for(const ArmedControls& armed, const CaptureTarget& target) {
    CaptureRestore r;
    if (armed.reprog_controls && !armed.restore_records.empty()) {
        r.records = armed.restore_records;
        r.reprog_controls_index = armed.reprog_controls->feature_index;
    }
    if (armed.thumbwheel) {
        r.thumbwheel = true;
        r.thumbwheel_index = armed.thumbwheel->handle.feature_index();
    }
    if (!r.records && !r.thumbwheel) return std::nullopt;
    r.route = target.route;
    r.session_channel = target.channel;
    return r;
}

// The result is always false, so a caller can use it directly as the success value of the failed
// step.
bool log_restore_failure(const hidpp::FeatureError& error, std::string_view control) {
    log::warn(kCaptureRestoreTarget, "failed to restore control mapping",
              {{"error", fmt::format("{}", error)}, {"control", control}});
    return false;
}

asio::awaitable<std::optional<CaptureRestore>> restore_captured_controls(CaptureRestore restore,
                                                                         const ChannelRouteTable& table) {
    auto channel = restore_target_channel(table, restore.route, restore.session_channel, restore.force);
    // Without a usable channel nothing is written, and the untouched request goes back for a later
    // attempt.
    if (!channel) co_return restore;
    bool complete = true;
    const std::uint8_t index = core::hid::route_device_index(restore.route);
    if (restore.records) {
        const hidpp::FeatureHandle handle(channel, index, restore.reprog_controls_index);
        for (const auto& record : *restore.records) {
            ControlReporting back;
            back.cid = record.cid;
            // The remap target comes from the saved record; only diversion and raw XY are forced
            // off.
            back.remap = record.reporting.remap;
            back.divert = false;
            back.raw_xy = false;
            auto written = co_await reprog_set_control_reporting(handle, back);
            // The logging call stands first because && would skip it once complete is false, and
            // later failures would go unlogged. One failure does not stop the remaining writes.
            complete = log_restore_control_failed(written, "captured control") && complete;
        }
    }
    if (restore.thumbwheel) {
        // Same function as in set_thumbwheel_reporting, but with all parameters zero, so both the
        // leading 1 and the invert byte are cleared.
        auto written =
            co_await call_thumbwheel_function(hidpp::FeatureHandle(channel, index, restore.thumbwheel_index), 2, {});
        complete = log_restore_control_failed(written, "thumb wheel") && complete;
    }
    // Successful writes count only if the channel is still the current one for the route;
    // otherwise the full request is returned to be run again.
    if (complete && channel_still_current(table, restore.route, channel.get())) co_return std::nullopt;
    co_return restore;
}

asio::awaitable<std::optional<CaptureRestore>> restore_and_unregister_capture(
    std::optional<CaptureRestore> restore, const ChannelRouteTable& table, bool channel_lost,
    std::weak_ptr<hidpp::ListenerRegistry> listeners, std::uint32_t listener_id) {
    std::optional<CaptureRestore> rest;
    if (restore) {
        if (!channel_lost) restore->force = true;
        rest = co_await restore_captured_controls(std::move(*restore), table);
    }
    // The listener is removed only after the restore attempt, so it stays registered while the
    // controls are written back.
    hidpp::remove_event_subscription(listeners, listener_id);
    listeners.reset();
    co_return rest;
}

asio::awaitable<void> wait_channel_replaced(const ChannelRouteTable& table, core::hid::DeviceRoute route,
                                            const hidpp::HidppChannel* channel) {
    // Subscribing before the first check means a replacement that happens between the check and
    // the wait is still noticed.
    auto changes = table.subscribe_changes();
    for (;;) {
        if (!channel_still_current(table, route, channel)) co_return;
        if (!co_await changes.async_changed(asio::use_awaitable)) break;
    }
    // The table is gone: nothing can tell any more, so this wait only ends when it is cancelled.
    auto [keep, never] = runtime::oneshot<std::monostate>();
    (void)co_await never.async_recv(asio::use_awaitable);
}

}  // namespace quilmet::device
