// The host-switch watcher's jobs: session, restore and host transition, each a worker under a
// supervisor that reports its end.

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "quilmet/agent-core/watchers/host_switch.hpp"
#include "quilmet/agent-core/watchers/supervise.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/select.hpp"

namespace quilmet::agent_core::watchers {

namespace {

using core::hid::DeviceRoute;
using device::HostSwitchError;
namespace step = device::host_switch_step;

// Matches the keyboard route only, so an edit to the rest of the link does not pass for a
// departure. The updating borrow makes the following wait in wait_for_departure look for a newer
// value.
bool keyboard_listed(HostSwitchTargetsReceiver& links, const DeviceRoute& keyboard) {
    auto current = links.borrow_and_update();
    return std::any_of(current->begin(), current->end(),
                       [&](const HostSwitchLink& link) { return link.keyboard == keyboard; });
}

// One opening under the 5 s step deadline: the channel, or the step's error.
asio::awaitable<Result<std::shared_ptr<hidpp::HidppChannel>, HostSwitchError>> open_route_step(
    const HostTransitionInputs& transition, const DeviceRoute& route, std::string_view operation,
    HostSwitchError not_found) {
    const runtime::Clock& clock = *transition.clock;
    auto opening = transition.steps->open_route(transition.channel_pool, route);
    auto opened = co_await hidpp::with_deadline_write_first(clock, clock.now() + device::kHostSwitchStepTimeout,
                                                            std::move(opening));
    // The result has three layers, peeled off in order: no outer value means the deadline passed,
    // no middle value is a HID error, and an empty inner one means the route was not found, for
    // which the caller chose the error.
    if (!opened) co_return err(HostSwitchError(HostSwitchError::TimedOut{std::string(operation)}));
    if (!*opened) co_return err(HostSwitchError(HostSwitchError::Hid{opened->error()}));
    if (!**opened) co_return err(std::move(not_found));
    co_return std::move(***opened);
}

void log_linked_failure(std::string_view message, const HostSwitchError& error, const DeviceRoute& route,
                        std::uint8_t host) {
    // The host is widened to unsigned because uint8_t is a character type and could be printed as
    // one.
    log::debug(device::kHostSwitchTarget, message,
               {{"error", device::display_text(error)},
                {"route", core::hid::fmt_device_route(route)},
                {"host", unsigned{host}}});
}

}  // namespace

std::shared_ptr<const HostSwitchSteps> device_host_switch_steps() {
    // Built once, on the first call, and then shared. The initialiser goes by position, so the
    // functions must stay in the order of the fields of HostSwitchSteps.
    static const auto steps = std::make_shared<const HostSwitchSteps>(HostSwitchSteps{
        device::run_host_switch_session,
        device::restore_host_switch_controls,
        device::open_pooled_channel,
        device::prepare_host_change,
        device::write_current_host,
    });
    return steps;
}

// --- session and restore ---

asio::awaitable<HostSwitchSessionOutcome> run_host_switch_session_task(HostSwitchSessionInputs session) {
    auto running = session.steps->run_session(session.route, session.feed, std::move(session.device_io),
                                              std::move(session.stop));
    device::HostSwitchOutcome ended = co_await std::move(running);
    HostSwitchSessionOutcome outcome;
    // Ended leaves nothing to restore. The host is taken over only if pressed is set; without it
    // requested_host stays empty.
    if (auto* e = std::get_if<device::HostSwitchOutcome::Ended>(&ended.value)) {
        if (e->pressed) outcome.requested_host = e->host;
    } else if (auto* p = std::get_if<device::HostSwitchOutcome::RestorePending>(&ended.value)) {
        // The press and the record travel together; the watcher acts on the press only after the
        // restore.
        outcome.restore = std::move(p->restore);
        if (p->pressed) outcome.requested_host = p->host;
    } else {
        auto& failed = std::get<device::HostSwitchOutcome::Failed>(ended.value);
        log::debug(kHostSwitchWatcherTarget, "host switch session ended",
                   {{"error", device::display_text(failed.error)},
                    {"route", core::hid::fmt_device_route(session.route)}});
        // A failed session may leave a record too. The watcher then chooses the restore over a
        // backoff, as it looks at restore first.
        outcome.restore = std::move(failed.restore);
        outcome.failed = true;
    }
    // Given back before the task ends, so the lease is free by the time SessionFinished reaches
    // the watcher and a transition can start.
    session.lease.release();
    co_return outcome;
}

// Returns the record if work is left and nothing once the controls are restored; the watcher
// schedules another attempt from that.
asio::awaitable<std::optional<device::HostSwitchRestore>> run_host_switch_restore_task(HostSwitchRestoreInputs restore) {
    std::optional<device::HostSwitchRestore> left;
    // The gate may have closed between the spawn and this point. The record then goes back
    // untouched, and the watcher retries after its delay.
    if (!runtime::device_io_resumed_now(restore.device_io)) {
        left = std::move(restore.record);
    } else {
        auto restoring = restore.steps->restore(std::move(restore.record), *restore.feed);
        left = co_await std::move(restoring);
    }
    restore.lease.release();
    co_return left;
}

// The worker's inputs are moved in, and supervise turns its end into one event. The id is captured
// by value, since the event has to name the slot after this call's arguments are used up.
asio::awaitable<void> spawn_host_switch_session(HostSwitchSessionInputs session, HostSwitchEventSender events,
                                                std::uint64_t session_id) {
    co_await supervise(run_host_switch_session_task(std::move(session)), std::move(events),
                       [session_id](runtime::TaskOutcome<HostSwitchSessionOutcome> outcome) {
                           return HostSwitchEvent{SessionFinished{session_id, std::move(outcome)}};
                       });
}

// Works like spawn_host_switch_session, with the id of the session that left the record.
asio::awaitable<void> spawn_host_switch_restore(HostSwitchRestoreInputs restore, HostSwitchEventSender events,
                                                std::uint64_t session_id) {
    co_await supervise(run_host_switch_restore_task(std::move(restore)), std::move(events),
                       [session_id](runtime::TaskOutcome<std::optional<device::HostSwitchRestore>> outcome) {
                           return HostSwitchEvent{RestoreFinished{session_id, std::move(outcome)}};
                       });
}

// --- host transition ---

asio::awaitable<Result<device::HostChange, HostSwitchError>> prepare_linked_device(
    const HostTransitionInputs& transition, const DeviceRoute& route,
    const std::shared_ptr<hidpp::HidppChannel>& keyboard_channel) {
    // Stays null when the device sits on the keyboard's receiver; the keyboard's open channel then
    // serves for both.
    std::shared_ptr<hidpp::HidppChannel> own;
    if (!device::shares_receiver(route, transition.link.keyboard)) {
        auto opened = co_await open_route_step(transition, route, step::kOpenLinkedChannel,
                                               HostSwitchError::TargetNotFound{});
        // The error goes to the caller, which logs it and moves on to the next linked device.
        if (!opened) co_return err(std::move(opened).error());
        own = std::move(opened).value();
    }
    // The index selects the device on the channel, which matters when several share one receiver.
    auto preparing = transition.steps->prepare(own ? own : keyboard_channel, core::hid::route_device_index(route),
                                               transition.host);
    auto plan = co_await std::move(preparing);
    own.reset();  // the plan keeps what the write needs
    co_return plan;
}

// Opens and prepares the keyboard before writing to anything, so a keyboard that can't switch
// leaves the linked devices where they are. The keyboard itself is written last. With two linked
// devices of which the first fails to prepare, the second is still switched and then the keyboard.
asio::awaitable<Result<bool, HostSwitchError>> switch_devices_to_host(const HostTransitionInputs& transition) {
    const HostSwitchLink& link = transition.link;
    const std::uint8_t host = transition.host;
    auto opened = co_await open_route_step(transition, link.keyboard, step::kOpenKeyboardChannel,
                                           HostSwitchError::KeyboardNotFound{});
    if (!opened) co_return err(std::move(opened).error());
    std::shared_ptr<hidpp::HidppChannel> keyboard = std::move(opened).value();
    auto preparing = transition.steps->prepare(keyboard, core::hid::route_device_index(link.keyboard), host);
    auto keyboard_plan = co_await std::move(preparing);
    // Last point at which giving up has moved no device.
    if (!keyboard_plan) co_return err(std::move(keyboard_plan).error());

    // The keyboard can change host: now the linked devices, each failure on its own.
    for (const DeviceRoute& route : link.linked) {
        // Each device is prepared and written before the next one is touched. The keyboard's
        // channel is passed along for devices behind the same receiver.
        auto plan = co_await prepare_linked_device(transition, route, keyboard);
        if (!plan) {
            log_linked_failure("linked device host switch preparation failed", plan.error(), route, host);
            continue;
        }
        auto writing = transition.steps->write(std::move(plan).value());
        auto written = co_await std::move(writing);
        if (!written) log_linked_failure("linked device host switch failed", written.error(), route, host);
    }

    // The plan made before the loop is used only now. Switching the keyboard earlier would take it
    // away while its channel may still be serving linked devices.
    auto writing = transition.steps->write(std::move(keyboard_plan).value());
    auto written = co_await std::move(writing);
    // Dropped before the result is looked at, so this function's hold on the channel does not last
    // into the wait for the departure.
    keyboard.reset();
    if (!written) co_return err(std::move(written).error());
    if (*written) device::log_keyboard_host_switched(host, link.keyboard);
    // False is not an error: the write went through without a switch, and the caller then skips
    // the wait.
    co_return *written;
}

asio::awaitable<void> wait_for_departure(HostSwitchTargetsReceiver& links, const DeviceRoute& keyboard,
                                         const runtime::Clock& clock) {
    // Fixed once before the loop, so changes that concern other links do not extend the wait.
    const runtime::Instant deadline = clock.now() + kHostDepartureWait;
    // Returns at once if the keyboard is already gone from the targets. Otherwise each change
    // leads to a fresh look, as it may have been about another link.
    while (keyboard_listed(links, keyboard)) {
        enum class Woken { Changed, Closed, Expired } woken = Woken::Changed;
        runtime::Select select;
        select.changed(links, [&](bool changed) { woken = changed ? Woken::Changed : Woken::Closed; });
        select.timer(clock, deadline, [&] { woken = Woken::Expired; });
        co_await select.async_wait(runtime::SelectOrder::Random, asio::use_awaitable);
        // With the sender gone no further change can arrive, so waiting for the deadline would
        // bring nothing.
        if (woken == Woken::Closed) co_return;
        if (woken == Woken::Expired) {
            // Running out of time is only logged; the caller carries on and releases its access as
            // after a normal departure.
            log::warn(kHostSwitchWatcherTarget, "host transition departure was not observed",
                      {{"route", core::hid::fmt_device_route(keyboard)}});
            co_return;
        }
    }
}

asio::awaitable<void> run_host_transition(HostTransitionInputs transition) {
    // The claim is announced before the wait, so the watchers step aside while it is queued.
    auto acquiring = device::acquire_receiver_access_exclusive(transition.receiver_access,
                                                               device::ReceiverClaimKind::HostSwitch);
    // Waiting here can take as long as others hold their leases, which is why the gate and the
    // link are checked again below.
    device::ReceiverAccessGuard guard = co_await std::move(acquiring);
    if (!runtime::device_io_resumed_now(transition.device_io)) co_return;
    if (!holds(*transition.links.borrow(), transition.link)) co_return;  // edited or gone since the press

    auto moved = co_await switch_devices_to_host(transition);
    // A failed switch has no departure to wait for, so the access is released straight away.
    if (!moved) {
        log::debug(kHostSwitchWatcherTarget, "keyboard host switch failed",
                   {{"error", device::display_text(moved.error())},
                    {"route", core::hid::fmt_device_route(transition.link.keyboard)},
                    {"host", unsigned{transition.host}}});
    } else if (*moved) {
        // Exclusive to the end of the wait: nothing may talk to the receiver while it moves.
        co_await wait_for_departure(transition.links, transition.link.keyboard, *transition.clock);
    }
    // Comes after the wait, so sessions and restores can't take a shared lease while the keyboard
    // is still leaving.
    device::release_receiver_access_guard(std::move(guard));
}

// Carries no id, because the watcher has at most one transition in flight.
asio::awaitable<void> spawn_host_transition(HostTransitionInputs transition, HostSwitchEventSender events) {
    co_await supervise(run_host_transition(std::move(transition)), std::move(events),
                       [](runtime::TaskOutcome<void> outcome) {
                           return HostSwitchEvent{TransitionFinished{std::move(outcome)}};
                       });
}

// Compares with the link's own equality, so a link that was edited counts as gone. An empty list
// holds nothing.
bool holds(const HostSwitchTargets& links, const HostSwitchLink& link) {
    return std::find(links.begin(), links.end(), link) != links.end();
}

}  // namespace quilmet::agent_core::watchers
