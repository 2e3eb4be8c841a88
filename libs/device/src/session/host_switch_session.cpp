/*
 * Links a keyboard's host switch keys for one session and ends at the first press, stop or loss.
 * It finds the channel, takes the keys over through discover_host_controls and waits on several
 * sources at once, then gives the keys back. The outcome tells whether a key was pressed and for
 * which host. If the keys could not all be restored, or device I/O is suspended, it also carries
 * the record the caller needs to finish the job.
 */
#include "quilmet/device/session/host_switch_session.hpp"

#include <asio/use_awaitable.hpp>

#include "quilmet/hidpp/device.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/reprog_controls.hpp"
#include "quilmet/hidpp/root.hpp"
#include "quilmet/runtime/select.hpp"

namespace quilmet::device {

namespace {

namespace step = host_switch_step;

// Stopped is chosen only while the route still has this session's channel; otherwise the end
// counts as Lost. The difference decides whether the restore may write to that same channel.
enum class End { Pressed, Stopped, Lost };

HostSwitchRestore make_host_switch_restore(std::vector<HostSwitchControl> controls, std::uint8_t feature_index,
                                           const core::hid::DeviceRoute& route,
                                           const std::shared_ptr<hidpp::HidppChannel>& channel, bool channel_confirmed) {
    return HostSwitchRestore{std::move(controls), feature_index, route, channel, channel_confirmed};
}

HostSwitchOutcome failed(HostSwitchError error, std::optional<HostSwitchRestore> restore = std::nullopt) {
    return HostSwitchOutcome{HostSwitchOutcome::Failed{std::move(error), std::move(restore)}};
}

}  // namespace

asio::awaitable<HostSwitchOutcome> run_host_switch_session(core::hid::DeviceRoute route,
                                                           std::shared_ptr<const ChannelRouteTable> inventory,
                                                           runtime::DeviceIoGateReceiver io_gate,
                                                           HostSwitchStopReceiver stop) {
    // Checked before the first device access, so a suspended host fails here with nothing to undo.
    if (!runtime::device_io_resumed_now(io_gate)) {
        co_return failed(HostSwitchError::Hid{hid::NodeIoError::backend("host device I/O is suspended")});
    }
    // The reference stays valid across the awaits below because `inventory` is a by-value
    // parameter kept in the coroutine frame.
    const ChannelRouteTable& table = *inventory;
    auto channel = find_route_channel(table, route);
    if (!channel) co_return failed(HostSwitchError::KeyboardNotFound{});
    const std::uint8_t index = core::hid::route_device_index(route);
    const runtime::Clock& clock = channel->clock();

    auto device = co_await host_switch_step_timeout(clock, step::kOpenKeyboard, hidpp::open_hidpp_device(channel, index));
    if (!device) co_return failed(std::move(device).error());
    auto found = co_await host_switch_step_timeout(
        clock, step::kLocateHostControls, hidpp::root_get_feature(*device->root(), hidpp::kReprogControlsFeatureId));
    if (!found) co_return failed(std::move(found).error());
    if (!*found) co_return failed(HostSwitchError::UnsupportedKeyboard{});
    const std::uint8_t feature_index = (*found)->index;
    const auto reprog = hidpp::new_reprog_controls_arc(channel, index, feature_index);
    const hidpp::FeatureHandle handle = reprog.handle->handle();

    std::vector<HostSwitchControl> records;
    auto discovered = co_await discover_host_controls(handle, records);
    if (!discovered) {
        // No record means no key was changed, so the error can go back alone.
        if (records.empty()) co_return failed(std::move(discovered).error());
        auto restore = make_host_switch_restore(std::move(records), feature_index, route, channel, true);
        // With I/O suspended the keys stay as they are and the record goes to the caller. In both
        // cases the discovery error is the one reported.
        if (!runtime::device_io_resumed_now(io_gate)) co_return failed(std::move(discovered).error(), std::move(restore));
        auto rest = co_await restore_host_switch_controls(std::move(restore), table);
        co_return failed(std::move(discovered).error(), std::move(rest));
    }
    if (records.empty()) co_return failed(HostSwitchError::UnsupportedKeyboard{});

    // Linked: the listener, the press queue, the table's changes and a second gate receiver live
    // only until an end reason is found.
    End end = End::Lost;
    std::uint8_t pressed_host = 0;
    {
        auto [press_tx, presses] = runtime::unbounded_channel<std::uint8_t>();
        // The listener gets its own copy of the records, because the originals are needed for the
        // restore after the loop.
        auto registration = hidpp::register_listener(
            *channel, std::make_shared<HostSwitchListener>(records, std::move(press_tx), index, feature_index));
        log_host_switch_link_active(route, records.size());
        auto changes = table.subscribe_changes();
        runtime::DeviceIoGateReceiver gate = io_gate;
        bool gate_open = true;
        const auto current = [&] { return channel_still_current(table, route, channel.get()); };
        std::optional<End> reason;
        while (!reason) {
            // Runs after the subscription and again on each round, so a channel replaced before
            // the subscription is noticed too. A table change by itself sets no reason: it only
            // wakes the loop to repeat this check.
            if (!current()) {
                log_host_switch_channel_replaced(route);
                reason = End::Lost;
                break;
            }
            runtime::Select select;
            select.changed(changes, [&](bool open) {
                if (!open) reason = End::Lost;
            });
            // Only the value 0 on a current channel is an orderly stop; another value, or none,
            // counts as a loss.
            select.recv(stop, [&](std::optional<std::uint8_t> value) {
                reason = value && *value == 0 && current() ? End::Stopped : End::Lost;
            });
            // A queue that ends without a host also ends the session, since no press can arrive
            // any more.
            select.recv(presses, [&](std::optional<std::uint8_t> host) {
                if (host) {
                    pressed_host = *host;
                    reason = End::Pressed;
                } else {
                    reason = current() ? End::Stopped : End::Lost;
                }
            });
            if (gate_open) {
                select.changed(gate, [&](bool open) {
                    if (open) return;
                    gate_open = false;
                    reason = current() ? End::Stopped : End::Lost;
                });
            }
            (void)co_await select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
        }
        // The stop receiver is destroyed in the block below, ahead of the restore, instead of
        // living until the coroutine ends.
        end = *reason;
        { [[maybe_unused]] auto closed = std::move(stop); }
        registration.release();
    }

    // Stopped already included the channel check, while a press did not, so it is checked here. A
    // loss stays unconfirmed, and the restore then writes only if the route has another channel.
    const bool pressed = end == End::Pressed;
    const bool confirmed =
        end == End::Stopped || (end == End::Pressed && channel_still_current(table, route, channel.get()));
    auto restore = make_host_switch_restore(std::move(records), feature_index, route, channel, confirmed);
    // No device writes may start while I/O is suspended, so the restore is handed over undone.
    if (!runtime::device_io_resumed_now(io_gate)) {
        co_return HostSwitchOutcome{HostSwitchOutcome::RestorePending{std::move(restore), pressed, pressed_host}};
    }
    auto rest = co_await restore_host_switch_controls(std::move(restore), table);
    // An empty result means every key is back. In both outcomes the host number has meaning only
    // when `pressed` is true, as it otherwise keeps its initial 0.
    if (!rest) co_return HostSwitchOutcome{HostSwitchOutcome::Ended{pressed, pressed_host}};
    co_return HostSwitchOutcome{HostSwitchOutcome::RestorePending{std::move(*rest), pressed, pressed_host}};
}

}  // namespace quilmet::device
