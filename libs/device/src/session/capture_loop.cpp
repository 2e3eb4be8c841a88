/*
 * Runs a capture session from the moment its controls are armed until they are handed over for
 * restoring. The loop publishes the channel, registers a listener for incoming messages, and then
 * waits for a stop request, a suspend of device I/O, a change of the route's channel, a reconnect
 * broadcast or a silence that calls for a ping. A reconnect diverts the controls again, and each
 * way out of the loop leads through the same teardown. CaptureLoopParams supplies the parts that
 * differ per capture as callbacks, and run_control_capture_loop builds them around one shared
 * ArmedControls.
 */
#include "quilmet/device/session/capture_loop.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "quilmet/device/session/forwarder.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/hidpp/root.hpp"
#include "quilmet/hidpp/status.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/select.hpp"

namespace quilmet::device {

namespace {

constexpr std::uint16_t kWirelessDeviceStatusId = 0x1D4B;

// The deadline, the count at the last re-arm and the failed probes in a row.
struct Liveness {
    // Shared with the listener, which counts messages, while the loop compares that count with
    // last_seen.
    std::shared_ptr<DeliveryCounter> counter;
    runtime::Instant deadline{};
    std::uint64_t last_seen = 0;
    std::uint8_t strikes = 0;

    // Starts a full new window: the present count becomes the baseline, so only later messages
    // register as delivered.
    void rearm(runtime::Instant now) {
        last_seen = counter->count();
        deadline = now + kCaptureLivenessWindow;
        strikes = 0;
    }
    bool delivered() const { return counter->count() != last_seen; }
};

template <class T>
bool contains(const std::vector<T>& list, std::uint16_t cid) {
    return std::find(list.begin(), list.end(), cid) != list.end();
}

}  // namespace

// Any answer from the device, even a feature error, proves that the channel works. Silence is only
// a strike because one lost reply may be harmless; the remaining channel errors mean the channel
// itself has failed.
CaptureProbe classify_probe(const Result<std::uint8_t, hidpp::FeatureError>& ping) {
    if (ping) return CaptureProbe::Alive;
    const auto* channel = ping.error().get_if<hidpp::FeatureError::Channel>();
    if (channel == nullptr) return CaptureProbe::Alive;  // the device answered, if only with an error
    const auto& e = channel->error.value;
    if (std::holds_alternative<hidpp::HidppError::NoResponse>(e) || std::holds_alternative<hidpp::HidppError::Timeout>(e)) {
        return CaptureProbe::Strike;
    }
    return CaptureProbe::Dead;
}

// The route is looked up before the gate, so a missing device is reported as such even while I/O
// is suspended.
Result<CaptureTarget, CaptureError> resolve_capture_channel(const CaptureResources& resources,
                                                            const core::hid::DeviceRoute& route) {
    auto channel = find_route_channel(*resources.channels, route);
    if (!channel) return err(CaptureError(CaptureError::NoMatchingDevice{}));
    if (!runtime::device_io_resumed_now(resources.gate)) {
        return err(CaptureError(CaptureError::Hid{"host device I/O is suspended"}));
    }
    return CaptureTarget{route, std::move(channel)};
}

// Expects the controls to be armed already. The returned value comes from the restore step; when
// it is set, it is a restore that the caller receives to deal with.
asio::awaitable<std::optional<CaptureRestore>> run_capture_loop(CaptureLoopParams params, CaptureTarget target,
                                                                CaptureInputSender inputs,
                                                                CaptureResources resources) {
    const std::uint8_t index = target.device_index();
    const runtime::Clock& clock = target.channel->clock();
    const ChannelRouteTable& table = *resources.channels;

    {
        // The inner scope lets go of the write guard before the first co_await, so the lock is not
        // held while this coroutine is suspended. A poisoned cell is left as it is.
        auto cell = resources.active_capture->write();
        if (!resources.active_capture->is_poisoned()) *cell = target;
    }
    std::optional<Liveness> liveness;
    if (params.liveness) liveness = Liveness{std::make_shared<DeliveryCounter>()};
    // Registered before the feature lookup below, so messages arriving during that request already
    // reach the listener. Without liveness the factory gets a null counter.
    auto registration = hidpp::register_listener(
        *target.channel, params.make_listener(liveness ? liveness->counter : nullptr));
    // Weak, so this copy does not keep the registry alive when the channel goes away; the teardown
    // uses it together with the registration id.
    const std::weak_ptr<hidpp::ListenerRegistry> listeners = target.channel->listeners();

    std::shared_ptr<hidpp::feature::WirelessDeviceStatus> wireless;
    {
        // A failed lookup and a missing feature are treated alike: capture runs on, but without
        // re-arming after a reconnect.
        auto found = co_await hidpp::root_get_feature(hidpp::FeatureHandle(target.channel, index, 0),
                                                      kWirelessDeviceStatusId);
        if (found && *found) {
            wireless = std::make_shared<hidpp::feature::WirelessDeviceStatus>(target.channel, index, (*found)->index);
        }
    }
    params.log_active(wireless != nullptr);
    std::optional<hidpp::EventReceiver<hidpp::WirelessDeviceStatusBroadcast>> broadcasts;
    if (wireless) broadcasts = wireless->subscribe();
    // The first window starts here, after the setup requests, and messages counted during setup
    // become part of the baseline.
    if (liveness) liveness->rearm(clock.now());

    auto table_changes = table.subscribe_changes();
    bool table_open = true;
    bool channel_lost = false;
    const auto log_fields = [&] { return std::vector<log::Field>{{"index", unsigned{index}}, {"capture", params.label}}; };
    // Pushes the deadline out only if something arrived. Otherwise the old deadline stands, so
    // unrelated wake-ups cannot keep postponing the ping.
    const auto rearm_if_delivered = [&] {
        if (liveness && liveness->delivered()) liveness->rearm(clock.now());
    };

    for (;;) {
        if (!runtime::device_io_resumed_now(resources.gate)) {
            // No requests are sent while device I/O is suspended. A false result means that
            // waiting is pointless, and the session ends. If nothing was delivered in the meantime
            // the old deadline may have passed, and the loop can then go straight to a ping.
            if (!co_await runtime::wait_device_io_resumed(resources.gate)) break;
            rearm_if_delivered();
        }
        enum class Next { Again, ExitA, ExitB, Broadcast, Deadline };
        Next next = Next::Again;
        std::optional<hidpp::WirelessDeviceStatusBroadcast> broadcast;
        bool table_changed = false;

        // A replacement that happened while the loop was elsewhere is seen before waiting.
        if (!channel_still_current(table, target.route, target.channel.get())) {
            next = Next::ExitB;
        } else {
            runtime::Select select;
            // If the gate turns to suspended, next stays Again, and the check at the top of the
            // loop does the waiting.
            select.changed(resources.gate, [&](bool open) {
                if (!open) {
                    next = Next::ExitA;
                } else if (runtime::device_io_resumed_now(resources.gate)) {
                    rearm_if_delivered();
                }
            });
            // Once the subscription reports closed it is left out of later waits; the loop then
            // relies on the direct check at the start of each round.
            if (table_open) {
                select.changed(table_changes, [&](bool open) {
                    table_open = open;
                    table_changed = true;
                });
            }
            // The argument is ignored on purpose: a closed stop channel ends the session just like
            // a stop message.
            select.recv(resources.stop, [&](std::optional<std::monostate>) { next = Next::ExitA; });
            if (broadcasts) {
                select.recv(*broadcasts, [&](std::optional<hidpp::WirelessDeviceStatusBroadcast> event) {
                    if (!event) {
                        // A closed broadcast stream is dropped, so later rounds do not wait on it,
                        // and capture goes on without it.
                        broadcasts.reset();
                        return;
                    }
                    broadcast = *event;
                    next = Next::Broadcast;
                });
            }
            if (liveness) {
                // Each delivery wakes the loop so that it can move the deadline; a steady flow of
                // messages therefore never leads to a ping.
                select.recv(liveness->counter->permits(), [&](std::optional<std::monostate>) { rearm_if_delivered(); });
                select.timer(clock, liveness->deadline, [&] { next = Next::Deadline; });
            }
            (void)co_await select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
            // The table covers other routes too, so a change only prompts this check. If our
            // channel is gone, that overrides whatever else was chosen in this round.
            if (table_changed && !channel_still_current(table, target.route, target.channel.get())) next = Next::ExitB;
        }

        if (next == Next::ExitA) break;
        if (next == Next::ExitB) {
            auto fields = log_fields();
            log::info(kCaptureTarget, "inventory replaced or removed capture channel — restarting session", fields);
            channel_lost = true;
            break;
        }
        if (next == Next::Broadcast) {
            auto fields = log_fields();
            fields.emplace_back("broadcast", fmt::format("{:?}", *broadcast));
            log::info(kCaptureTarget, "device reconnected — re-arming capture", std::move(fields));
            // Runs before the pause, so the held-button state from before the reconnect is reset
            // first, and input arriving during the pause starts from a fresh state.
            if (params.before_reconnection_pause) params.before_reconnection_pause();
            co_await clock.async_sleep_for(kReconnectionPause, asio::use_awaitable);
            // The gate is asked again because I/O may have been suspended during the pause.
            if (runtime::device_io_resumed_now(resources.gate) && params.redivert) co_await params.redivert();
            continue;
        }
        if (next == Next::Deadline) {
            // A message may have come in just as the timer fired; that already shows the channel
            // is alive, so no ping is needed.
            if (liveness->delivered()) {
                liveness->rearm(clock.now());
                continue;
            }
            // Guards against acting on a wake-up that comes before the deadline.
            if (clock.now() < liveness->deadline) continue;
            auto ping = co_await hidpp::ping_protocol_version(hidpp::FeatureHandle(target.channel, index, 0),
                                                              kCapturePingByte);
            const CaptureProbe outcome = classify_probe(ping);
            // Input that arrived during the ping counts as a sign of life even if the ping itself
            // went unanswered, and it clears earlier strikes. It does not outweigh a Dead result.
            const bool reported = liveness->delivered();
            if (reported) {
                liveness->last_seen = liveness->counter->count();
                liveness->strikes = 0;
            }
            // Measured from after the ping, so a slow ping does not eat into the next window.
            liveness->deadline = clock.now() + kCaptureLivenessWindow;
            bool restart = outcome == CaptureProbe::Dead;
            if (!restart) {
                if (outcome == CaptureProbe::Alive || reported) {
                    liveness->strikes = 0;
                } else {
                    if (liveness->strikes < 255) ++liveness->strikes;
                    // One unanswered ping only sets strikes to 1 and waits another window; a
                    // second in a row makes it 2 and ends the session. A Dead result ends it at
                    // once.
                    restart = liveness->strikes >= 2;
                }
            }
            if (restart) {
                log::warn(kCaptureTarget, "capture channel stopped delivering — restarting session on a fresh channel",
                          log_fields());
                break;
            }
        }
    }
    // A stop or a liveness exit has not looked at the table, so the check is made here; the
    // restore must know whether this channel is still the one for the route.
    if (!channel_lost) channel_lost = !channel_still_current(table, target.route, target.channel.get());

    // End: the loop's own waits go first, then the published channel, then the restore.
    broadcasts.reset();
    wireless.reset();
    {
        auto cell = resources.active_capture->write();
        // Another session may have published its own channel by now, so the cell is cleared only
        // if it still holds ours.
        if (!resources.active_capture->is_poisoned() && cell->has_value() && (*cell)->channel == target.channel) {
            cell->reset();
        }
    }
    // Called once, since the callback may give up its state while building the request, as the one
    // in run_control_capture_loop does.
    auto request = params.restore_request();
    auto rest = co_await restore_and_unregister_capture(std::move(request), table, channel_lost, listeners,
                                                        registration.id());
    registration.release();
    log::debug(kCaptureTarget, "capture stopped", log_fields());
    liveness.reset();
    // Destroys the callbacks, and with them the sender copy that the listener factory captured,
    // before the loop's own sender is dropped last.
    params = CaptureLoopParams{};
    { [[maybe_unused]] auto last = std::move(inputs); }
    co_return rest;
}

// Goes through all records even if some writes fail, and passes each failure to the callback. The
// arguments are references, so they must stay alive until the coroutine finishes; awaiting it in
// place ensures that.
asio::awaitable<void> redivert_records(hidpp::FeatureHandle handle, const std::vector<CaptureRestoreRecord>& records,
                                       const std::function<bool(std::uint16_t cid)>& raw_xy,
                                       const std::function<void(std::uint16_t cid, const hidpp::FeatureError&)>& failed) {
    for (const auto& record : records) {
        ControlReporting again;
        again.cid = record.cid;
        // The remap comes from the recorded state for the same reason as when arming: leaving it
        // empty would write a remap of 0.
        again.remap = record.reporting.remap;
        again.divert = true;
        again.raw_xy = raw_xy(record.cid);
        auto written = co_await reprog_set_control_reporting(handle, again);
        if (!written) failed(record.cid, written.error());
    }
}

asio::awaitable<void> redivert_armed_controls(const ArmedControls& armed) {
    if (armed.reprog_controls) {
        // The records hold the reporting from before capture, so whether a control needs raw XY is
        // worked out from the lists it was armed into.
        const std::function<bool(std::uint16_t)> raw_xy = [&armed](std::uint16_t cid) {
            return contains(armed.gesture_sources, cid) ||
                   std::any_of(armed.gesture_buttons.begin(), armed.gesture_buttons.end(),
                               [&](const ControlButton& p) { return p.first == cid; });
        };
        const std::function<void(std::uint16_t, const hidpp::FeatureError&)> failed = [](std::uint16_t cid,
                                                                                        const hidpp::FeatureError& error) {
            log::warn(kGestureArmTarget, "re-divert after wake failed",
                      {{"cid", control_id_text(cid)}, {"error", fmt::format("{:?}", error)}});
        };
        co_await redivert_records(armed.reprog_controls->handle->handle(), armed.restore_records, raw_xy, failed);
    }
    if (armed.thumbwheel) {
        auto set = co_await set_thumbwheel_reporting(armed.thumbwheel->handle, armed.thumbwheel->invert());
        if (!set) {
            log::warn(kGestureArmTarget, "thumb-wheel re-divert after wake failed",
                      {{"error", fmt::format("{:?}", set.error())}});
        }
    }
}

// Moves the armed controls into a shared object, because several callbacks need the same copy and
// one of them empties it at the end.
asio::awaitable<std::optional<CaptureRestore>> run_control_capture_loop(ArmedControls armed, CaptureTarget target,
                                                                        CaptureInputSender inputs,
                                                                        CaptureResources resources) {
    auto shared = std::make_shared<ArmedControls>(std::move(armed));
    // Created before the listener, so that the forwarder and the reset on reconnect work on the
    // same state object.
    if (!shared->forwarder_state) shared->forwarder_state = std::make_shared<SharedForwarderState>();
    const std::uint8_t index = target.device_index();
    const runtime::Clock& clock = target.channel->clock();

    CaptureLoopParams params;
    params.label = "control";
    params.liveness = true;
    params.log_active = [shared, index](bool wake_rearm) {
        log::info(kGestureSessionTarget, "control capture active",
                  {{"index", unsigned{index}},
                   {"gesture_sources", shared->gesture_sources.size()},
                   {"gesture_buttons", shared->gesture_buttons.size()},
                   {"dpi_buttons", shared->dpi_buttons.size()},
                   {"buttons", shared->buttons.size()},
                   {"thumbwheel", shared->thumbwheel.has_value()},
                   {"wake_rearm", wake_rearm}});
    };
    // The clock is captured by reference and comes from the target's channel, so neither this
    // callback nor the forwarder it makes may use it after that channel is gone.
    params.make_listener = [shared, index, inputs, &clock](std::shared_ptr<DeliveryCounter> counter) {
        return std::make_shared<CaptureForwarder>(capture_forwarder_config(*shared, index), shared->forwarder_state,
                                                  inputs, std::move(counter), clock);
    };
    params.before_reconnection_pause = [shared] { shared->forwarder_state->reset(); };
    params.redivert = [shared]() -> asio::awaitable<void> { co_await redivert_armed_controls(*shared); };
    params.restore_request = [shared, target]() {
        // The request must be built before the armed state is cleared, as it is made from it.
        // Clearing also replaces forwarder_state, so the reconnect callback must not run after
        // this.
        auto request = capture_restore_for(*shared, target);
        // The restore reaches the device again through the route; the handles go now.
        *shared = ArmedControls{};
        return request;
    };
    co_return co_await run_capture_loop(std::move(params), std::move(target), std::move(inputs), std::move(resources));
}

}  // namespace quilmet::device
