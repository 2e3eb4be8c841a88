/*
 * Decides what each message from a keyboard session does and runs the session task that sends
 * them. A slot goes from Live to Stopping when its route or controls no longer fit the plan, and
 * leaves either state when the session's own end message arrives, becoming Ended if a restoration
 * or a re-arm delay remains and Idle otherwise. Messages carry a session key, and those whose
 * epoch differs from the slot's are dropped. Whenever a session is stopped by a refresh, rebound
 * or ended, its open button lifecycles are cancelled too.
 */
#include "quilmet/agent-core/watchers/keyboard_dispatch.hpp"

#include <fmt/format.h>

#include <asio/use_awaitable.hpp>
#include <utility>

#include "quilmet/agent-core/runtime/action.hpp"
#include "quilmet/agent-core/runtime/session_reset.hpp"
#include "quilmet/agent-core/watchers/supervise.hpp"
#include "quilmet/core/binding/action.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::watchers {

namespace {

using input_runtime::InputSource;
using input_runtime::LifecycleControl;
using Slot = KeyboardSessionSlot;

// The bindings and session of a Live or Stopping slot.
struct SessionView {
    // Both members refer into the slot, so a view must not be used after the slot's state is
    // replaced.
    const orchestrator::BindingMap& bindings;
    const SessionKey& session;
};
std::optional<SessionView> session_view(const Slot& slot) {
    if (const auto* live = std::get_if<Slot::Live>(&slot.state))
        return SessionView{live->bindings, live->session};
    if (const auto* stopping = std::get_if<Slot::Stopping>(&slot.state)) {
        // A stopping session keeps its bindings, so keys that were still queued when the stop was
        // requested are handled as before.
        return SessionView{stopping->bindings, stopping->session};
    }
    return std::nullopt;
}

void dispatch_key(const input_runtime::ButtonLifecycle& lifecycle, const SessionView& view,
                  device::CaptureInput event) {
    const core::binding::Button button = event.button();
    // The control is derived from the button alone, so a release names the same tag and value as
    // its press and can close the lifecycle that the press opened.
    const LifecycleControl control = LifecycleControl::from_button(button);
    const InputSource source{view.session};
    // A keyboard session is named by the keyboard's configuration key, which its actions are given too.
    const std::optional<std::string> device_key = *view.session.device;
    switch (event.kind()) {
        case device::CaptureInputKind::Press: {
            const auto binding = orchestrator::lookup_binding(view.bindings, button);
            if (binding) {
                log::info(
                    kKeyboardWatcherTarget, "keyboard key → handling binding",
                    {{"button", fmt::format("{:?}", button)},
                     {"action", core::binding::action_label(core::binding::press_plan_action(*binding))}});
            } else {
                log::debug(kKeyboardWatcherTarget, "keyboard key with no binding — ignored",
                           {{"button", fmt::format("{:?}", button)}});
            }
            // A key pressed without a binding still opens a lifecycle, one that fires nothing.
            (void)input_runtime::submit_button_press(lifecycle, source, device_key, control.tag, control.value,
                                                     binding, input_runtime::capture_action_target(std::nullopt));
            return;
        }
        case device::CaptureInputKind::Pulse:
            input_runtime::submit_hidpp_button_press(lifecycle, source, device_key, control.tag, control.value,
                                                     orchestrator::lookup_binding(view.bindings, button),
                                                     std::nullopt);
            return;
        case device::CaptureInputKind::Release:
            input_runtime::submit_button_release(lifecycle, source, control.tag, control.value);
            return;
        // These kinds are dropped. They are listed rather than covered by a default label, so a
        // compiler that warns about unhandled enumerators can point out a new kind.
        case device::CaptureInputKind::Gesture:
        case device::CaptureInputKind::ThumbWheel:
        case device::CaptureInputKind::ThumbWheelDirection:
            return;
    }
}

// With I/O running, the slot is first brought up to date with the current claims and plan, so the
// key is looked up in the newest bindings. While I/O is suspended, the settings already in the
// slot are used. The result is false on every path because a key never ends a session.
bool dispatch_capture(KeyboardDispatch& dispatch, KeyboardInput::Capture capture, bool io_resumed,
                      const KeyboardClaimReceiver& claims, const KeyboardPlanReceiver& plan) {
    if (io_resumed) {
        std::optional<KeyboardDispatchSettings> settings;
        {
            // The inner block gives up the borrowed plan before the refresh runs; the snapshot is
            // a value that stays usable afterwards.
            const device::ReceiverClaimCounts counts = *claims.borrow();
            auto published = plan.borrow();
            settings = snapshot_keyboard_dispatch_settings(counts, *published);
        }
        refresh_keyboard_dispatch_settings(dispatch.slot, settings, dispatch.lifecycle);
    }
    const auto view = session_view(dispatch.slot);
    if (!view || view->session.epoch != capture.key.epoch) {
        // Cancelling under the message's own key, not the slot's, clears presses of the old
        // session without touching the current one.
        input_runtime::cancel_source_lifecycles(dispatch.lifecycle, InputSource{capture.key});
        log::debug(kKeyboardWatcherTarget, "input from a stale keyboard session — ignored",
                   {{"epoch", capture.key.epoch}});
        return false;
    }
    dispatch_key(dispatch.lifecycle, *view, capture.event);
    return false;
}

// Frees the slot after its session has ended. With I/O running, a Live session that ends without a
// record leaves an Ended slot with a re-arm delay; a Stopping one in the same case goes straight
// to Idle, since its end was asked for. A record is kept in either case and falls due at the same
// deadline.
bool dispatch_end(KeyboardDispatch& dispatch, KeyboardInput::SessionEnded ended, bool io_resumed) {
    const runtime::Instant deadline = dispatch.clock->now() + kCaptureRetryDelay;
    const SessionKey* current = dispatch.slot.session();
    if (current == nullptr || current->epoch != ended.key.epoch) return false;
    // An end that comes while I/O is suspended does not count as unexpected, so it causes no
    // re-arm delay.
    const bool unexpected = io_resumed && std::holds_alternative<Slot::Live>(dispatch.slot.state);
    // This copy is needed because `current` points into the state that is replaced below, while
    // the cancel call still needs the key.
    const SessionKey session = *current;
    Slot::Ended next;
    if (ended.pending) next.pending = Slot::PendingRestore{std::move(*ended.pending), deadline};
    if (unexpected) next.rearm_at = deadline;
    // Worked out before `next` is moved into the slot, after which its fields can no longer be
    // relied on.
    const bool nothing_left = !next.pending && !next.rearm_at;
    dispatch.slot.state = std::move(next);
    input_runtime::cancel_source_lifecycles(dispatch.lifecycle, InputSource{session});
    if (unexpected)
        log::warn(kKeyboardWatcherTarget, "keyboard capture session ended unexpectedly, delaying re-arm");
    if (nothing_left) dispatch.slot.state = Slot::Idle{};
    return true;
}

// What a session that ran to its end left diverted; a failure is logged.
std::optional<device::CaptureRestore> session_pending(device::CaptureSessionResult result) {
    // Success and failure can both carry a record, so a failed session's diverted controls are
    // still put back later.
    if (result) return std::move(result).value();
    auto failure = std::move(result).error();
    log::debug(kKeyboardWatcherTarget, "keyboard capture session ended",
               {{"error", fmt::format("{:?}", failure.error)}});
    return std::move(failure.pending);
}

// The supervised worker: the session, down to what it left diverted.
asio::awaitable<std::optional<device::CaptureRestore>> run_session_to_end(
    asio::awaitable<device::CaptureSessionResult> running) {
    // Reducing the result inside the worker means the joining side sees either a completed value
    // or a worker that did not complete.
    auto result = co_await std::move(running);
    co_return session_pending(std::move(result));
}

}  // namespace

// Null for Idle and Ended. The pointer leads into the state and is dead as soon as that is
// replaced, so copy the key if it is needed for longer.
const SessionKey* KeyboardSessionSlot::session() const {
    if (const auto* live = std::get_if<Live>(&state)) return &live->session;
    if (const auto* stopping = std::get_if<Stopping>(&state)) return &stopping->session;
    return nullptr;
}

// Any claim or a missing plan gives an empty result, which a refresh treats as an order to stop
// the Live session.
std::optional<KeyboardDispatchSettings> snapshot_keyboard_dispatch_settings(
    const device::ReceiverClaimCounts& claims, const KeyboardPlan& plan) {
    if (claims.any() || !plan) return std::nullopt;
    return KeyboardDispatchSettings{plan->route, plan->keys, plan->key, plan->bindings};
}

// Only a Live slot can be stopped, so a second call returns false and sends nothing. The session
// key stays in the Stopping state, because the end message must still match its epoch.
bool KeyboardSessionSlot::request_stop() {
    auto* live = std::get_if<Live>(&state);
    if (live == nullptr) return false;
    // A session whose task has already gone reads the closed channel the same way.
    (void)std::move(live->stop).send(std::monostate{});
    // Built as a separate value first, because assigning to the state destroys the Live object
    // that the fields are moved from.
    Stopping stopping{std::move(live->key), std::move(live->bindings), std::move(live->route),
                      std::move(live->controls), std::move(live->session)};
    state = std::move(stopping);
    return true;
}

void refresh_keyboard_dispatch_settings(KeyboardSessionSlot& slot,
                                        const std::optional<KeyboardDispatchSettings>& settings,
                                        const input_runtime::ButtonLifecycle& lifecycle) {
    auto* live = std::get_if<Slot::Live>(&slot.state);
    if (live == nullptr) return;
    // Route and controls were given to the session when it started, so a change in either needs a
    // new session. A new action for a key that is already captured changes only the bindings and
    // is applied below without a restart.
    if (!settings || settings->route != live->route || settings->controls != live->controls) {
        slot.request_stop();
        input_runtime::cancel_source_lifecycles(lifecycle, InputSource{*slot.session()});
        return;
    }
    if (settings->key == live->key && settings->bindings == live->bindings) return;
    live->key = settings->key;
    live->bindings = settings->bindings;
    // The cancel comes before the device name changes, so it names the session by the key under
    // which its presses were submitted.
    input_runtime::cancel_source_lifecycles(lifecycle, InputSource{live->session});
    // The epoch stays, so keys that the forwarder tags with the earlier name still match the slot.
    // A new string is made because the session task and the forwarder share the old one.
    live->session.device = std::make_shared<const std::string>(live->key);
}

// Returns true only when the message ended the slot's current session; keys and late end messages
// give false.
bool dispatch_keyboard_input(KeyboardDispatch& dispatch, KeyboardInput input, bool io_resumed,
                             const KeyboardClaimReceiver& claims, const KeyboardPlanReceiver& plan) {
    if (auto* capture = std::get_if<KeyboardInput::Capture>(&input.value)) {
        return dispatch_capture(dispatch, std::move(*capture), io_resumed, claims, plan);
    }
    return dispatch_end(dispatch, std::get<KeyboardInput::SessionEnded>(std::move(input.value)), io_resumed);
}

// All callers share one instance, created on the first call. The restore step takes the route
// table by reference, so the table must outlive the awaited restoration.
std::shared_ptr<const KeyboardSessionSteps> device_keyboard_session_steps() {
    static const auto steps = std::make_shared<const KeyboardSessionSteps>(KeyboardSessionSteps{
        [](core::hid::DeviceRoute route, device::CaptureInputSender inputs,
           device::CaptureResources resources, device::KeyboardKeyMap keys) {
            return device::run_keyboard_key_capture_session(std::move(route), std::move(inputs),
                                                            std::move(resources), std::move(keys));
        },
        [](device::CaptureRestore restore, const device::ChannelRouteTable& table) {
            return device::restore_captured_controls(std::move(restore), table);
        },
    });
    return steps;
}

// The order matters: run the session, wait for the forwarder, send the end message, then release
// the lease. Waiting for the forwarder puts the session's last keys in the queue ahead of its end;
// sent the other way round, they would reach a slot already freed and be dropped as stale.
asio::awaitable<void> run_keyboard_capture_session(KeyboardSessionTask task) {
    std::optional<device::CaptureRestore> pending;
    {
        // A session that panics is reported like any other end, with nothing left pending.
        auto running = task.steps->run_session(std::move(task.route), std::move(task.captures),
                                               std::move(task.resources), std::move(task.keys));
        auto outcome = co_await join_worker(run_session_to_end(std::move(running)));
        using Completed = runtime::TaskCompleted<std::optional<device::CaptureRestore>>;
        // Any outcome other than completion leaves `pending` empty, and the end message is still
        // sent, so the slot does not stay occupied.
        if (auto* completed = std::get_if<Completed>(&outcome)) pending = std::move(completed->value);
    }
    // The forwarder's own end (a panic or cancellation included) is not the watcher's concern.
    (void)co_await task.forwarder.async_join(asio::use_awaitable);
    // A watcher that no longer receives loses the message, and the record with it.
    (void)task.inputs.send(KeyboardInput{KeyboardInput::SessionEnded{std::move(pending), task.session}});
    // Held until the end has been queued, so receiver access is kept for the whole run, including
    // the wait for the forwarder.
    task.lease.release();
    { [[maybe_unused]] auto last = std::move(task.inputs); }
}

}  // namespace quilmet::agent_core::watchers
