/*
 * Turns events from capture sessions into presses, gestures and thumbwheel motion for the input
 * runtime. dispatch_capture_input takes either a session's end, which moves its slot to Ended, or
 * an input, which first brings the slot into line with the claims and the plan and then goes to
 * the handler for its kind. Slots are found by device key, but an event counts only if its epoch
 * equals that of the slot's session, so leftovers of an earlier session are not dispatched. The
 * active_presses table ties a gesture to the press it completes.
 */
#include "quilmet/agent-core/watchers/gesture_dispatch.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "quilmet/agent-core/runtime/session_reset.hpp"
#include "quilmet/agent-core/watchers/gesture.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::watchers {

using input_runtime::InputSource;
using input_runtime::LifecycleControl;

// Goes through InputSource so that the hash is the input runtime's own for the same session.
std::size_t SessionKeyHash::operator()(const SessionKey& key) const {
    return input_runtime::hash_value(InputSource{key});
}

std::size_t ActivePressKeyHash::operator()(const ActivePressKey& key) const {
    return input_runtime::hash_value(key.control, SessionKeyHash{}(key.session));
}

// Erasing a key that is not in the table does nothing, so a release may come without a recorded
// press.
void forget_active_press(ActivePressTable& presses, const SessionKey& session,
                         const LifecycleControl& control) {
    presses.erase(ActivePressKey{session, control});
}

// Clears the lifecycle and scroll state through the input runtime, and in the callback the two
// tables kept here. A button still held at this point loses its recorded press, so a gesture that
// follows is ignored.
void reset_gesture_input_state(GestureDispatch& dispatch, const SessionKey& session) {
    input_runtime::reset_session_input_state(
        dispatch.lifecycle, dispatch.scroll, InputSource{session}, [&](const InputSource&) {
            dispatch.thumbwheel_states.erase(session);
            // The table is keyed by session and control together, so dropping one session's
            // presses takes a scan of all entries.
            std::erase_if(dispatch.active_presses,
                          [&](const auto& entry) { return entry.first.session == session; });
        });
}

namespace {

using core::binding::Action;
using core::binding::Button;
using core::binding::GestureDirection;

// Both active states carry settings, so a slot that has been asked to stop still dispatches inputs
// until its end arrives. An Ended slot gives null.
const CaptureDispatchSettings* settings_of(const GestureSessionSlot& slot) {
    if (const auto* running = std::get_if<GestureSessionSlot::Running>(&slot.state))
        return &running->settings;
    if (const auto* stopping = std::get_if<GestureSessionSlot::StopRequested>(&slot.state))
        return &stopping->settings;
    return nullptr;
}

// Asked before a record is put together, so that labels and field vectors are not built when debug
// records are off.
bool dispatch_debug() {
    return log::enabled(log::Level::Debug, kGestureDispatchTarget);
}

std::string button_debug(const Button& button) {
    return fmt::format("{:?}", button);
}

// The per-input records: the slot's route text and the control, plus what the record names.
void log_input(std::string_view message, const SessionKey& session, const Button& button,
               std::vector<log::Field> more = {}) {
    // The device text is dereferenced, so the session key must carry one.
    std::vector<log::Field> fields{{"key", *session.device}, {"button", button_debug(button)}};
    for (auto& field : more) fields.push_back(std::move(field));
    log::write(log::Level::Debug, kGestureDispatchTarget, message, std::move(fields));
}

// The first table set wins outright: a button listed in gesture_tables never falls through to the
// secondary set, even when its own table lacks the wanted direction.
const core::binding::GestureTable* gesture_table(const CaptureDispatchSettings& settings,
                                                 const Button& button) {
    if (auto found = settings.gesture_tables.find(button); found != settings.gesture_tables.end()) {
        return &found->second;
    }
    if (auto found = settings.secondary_gesture_tables.find(button);
        found != settings.secondary_gesture_tables.end()) {
        return &found->second;
    }
    return nullptr;
}

// A bound control's record names the action its click fires.
void log_binding(std::string_view bound, std::string_view unbound, const SessionKey& session,
                 const Button& button, const std::optional<core::binding::Binding>& binding) {
    if (!dispatch_debug()) return;
    if (!binding) {
        log_input(unbound, session, button);
        return;
    }
    log_input(bound, session, button,
              {{"action", core::binding::action_label(core::binding::press_plan_action(*binding))}});
}

// Submits the press and, for a gesture-capable control, keeps the press that comes back so that
// dispatch_gesture can complete it. Such a control is submitted with an empty binding, and the
// record then says that it has none.
void dispatch_press(GestureDispatch& dispatch, const CaptureDispatchSettings& settings,
                    const SessionKey& session, const Button& button) {
    const bool gesture_capable =
        settings.gesture_tables.contains(button) || settings.secondary_gesture_tables.contains(button);
    // A gesture-capable control fires through its gestures; its ordinary binding stays unused.
    auto binding = gesture_capable ? std::nullopt : orchestrator::lookup_binding(settings.bindings, button);
    log_binding("HID++ button → binding", "HID++ button with no binding — ignored", session, button, binding);
    const auto control = input_runtime::LifecycleControl::from_button(button);
    auto press = input_runtime::submit_button_press(dispatch.lifecycle, InputSource{session}, settings.device_key,
                                                    control.tag, control.value, binding,
                                                    input_runtime::capture_action_target(settings.target));
    if (!gesture_capable) return;
    // An entry may remain from an earlier press whose release never came. A new press replaces it;
    // when no press comes back it must still go, or a later gesture would complete the old one.
    if (press) {
        dispatch.active_presses.insert_or_assign(ActivePressKey{session, control}, std::move(*press));
    } else {
        forget_active_press(dispatch.active_presses, session, control);
    }
}

// A gesture counts only between its press and its release, that is, while dispatch_press has an
// entry in active_presses. The press is looked up first, then the button's table, then the
// direction; if one of them is absent the gesture is dropped with a debug record.
void dispatch_gesture(GestureDispatch& dispatch, const CaptureDispatchSettings& settings,
                      const SessionKey& session, const Button& button, GestureDirection direction) {
    const auto control = input_runtime::LifecycleControl::from_button(button);
    const auto direction_field = [&] {
        return log::Field{"direction", core::binding::gesture_direction_name(direction)};
    };
    const auto press = dispatch.active_presses.find(ActivePressKey{session, control});
    if (press == dispatch.active_presses.end()) {
        if (dispatch_debug())
            log_input("gesture from a canceled button lifecycle — ignored", session, button,
                      {direction_field()});
        return;
    }
    const Action* action = nullptr;
    if (const auto* table = gesture_table(settings, button)) {
        if (auto bound = table->find(direction); bound != table->end()) action = &bound->second;
    }
    if (action == nullptr) {
        if (dispatch_debug())
            log_input("gesture with no binding — ignored", session, button, {direction_field()});
        return;
    }
    if (dispatch_debug()) {
        log_input("gesture → action", session, button,
                  {direction_field(), {"action", core::binding::action_label(*action)}});
    }
    // The submission stands first in the condition so that it runs whether or not debug records
    // are on. The entry stays in active_presses afterwards; the release or a reset removes it.
    if (!input_runtime::submit_gesture_completion(dispatch.lifecycle, press->second, *action) &&
        dispatch_debug()) {
        log_input("gesture press no longer active — ignored", session, button, {direction_field()});
    }
}

// Unlike dispatch_press, this uses the ordinary binding even for a button that has gesture tables,
// and it records nothing in active_presses, so no gesture can complete a pulse.
void dispatch_pulse(GestureDispatch& dispatch, const CaptureDispatchSettings& settings,
                    const SessionKey& session, const Button& button) {
    auto binding = orchestrator::lookup_binding(settings.bindings, button);
    log_binding("HID++ button pulse → binding", "HID++ button pulse with no binding — ignored", session,
                button, binding);
    const auto control = input_runtime::LifecycleControl::from_button(button);
    input_runtime::submit_hidpp_button_press(dispatch.lifecycle, InputSource{session}, settings.device_key,
                                             control.tag, control.value, binding, settings.target);
}

// Stored under the route text and not under the session key, so the value outlasts the session and
// the next one on the same route overwrites it.
void record_thumbwheel_direction(GestureDispatch& dispatch, const SessionKey& session, bool flag) {
    auto& directions = *dispatch.thumbwheel_directions;
    // Checked under the guard, so a holder failing while this waits is seen; its table is
    // unknown and the report is dropped.
    auto table = directions.write();
    if (directions.is_poisoned()) return;
    table->insert_or_assign(*session.device, flag);
}

void dispatch_input(GestureDispatch& dispatch, const CaptureDispatchSettings& settings,
                    const SessionKey& session, device::CaptureInput input) {
    using device::CaptureInputKind;
    switch (input.kind()) {
        case CaptureInputKind::Gesture:
            dispatch_gesture(dispatch, settings, session, input.button(), input.direction());
            return;
        case CaptureInputKind::Press:
            dispatch_press(dispatch, settings, session, input.button());
            return;
        case CaptureInputKind::ThumbWheel:
            // The rotation is given the dispatch clock's time at this moment, so time spent
            // waiting in the event channel is not taken off.
            dispatch_thumbwheel_rotation(
                dispatch,
                ThumbwheelSettings{settings.bindings, settings.thumbwheel_sensitivity, settings.target,
                                   settings.device_key},
                session, input, dispatch.clock->now());
            return;
        case CaptureInputKind::ThumbWheelDirection:
            record_thumbwheel_direction(dispatch, session, input.default_direction());
            return;
        case CaptureInputKind::Release: {
            const auto control = input_runtime::LifecycleControl::from_button(input.button());
            // The lifecycle sees the release first, then the recorded press goes. A gesture that
            // arrives after its release therefore finds no press and is ignored.
            input_runtime::submit_button_release(dispatch.lifecycle, InputSource{session}, control.tag,
                                                 control.value);
            forget_active_press(dispatch.active_presses, session, control);
            return;
        }
        case CaptureInputKind::Pulse:
            dispatch_pulse(dispatch, settings, session, input.button());
            return;
    }
}

// The settings a change of which keeps the session; the route text follows the route, which
// belongs to the capture part and is compared there.
bool same_dispatch_settings(const CaptureDispatchSettings& settings,
                            const orchestrator::CapturePlanEntry& entry) {
    // Covers what dispatch_settings copies apart from the route text. A setting added there must
    // be compared here too, or a change to it alone would leave a running session on the old
    // value. The entry's native_gesture_tables are the slot's secondary_gesture_tables.
    return settings.device_key == entry.device_key && settings.target == entry.pointer_context &&
           settings.thumbwheel_sensitivity == entry.thumbwheel_sensitivity &&
           settings.bindings == entry.bindings && settings.gesture_tables == entry.gesture_tables &&
           settings.secondary_gesture_tables == entry.native_gesture_tables;
}

// What a running slot needs to match its plan entry: a stop, fresh settings, or nothing.
struct SettingsRefresh {
    bool stop = false;
    // Set only when stop is false. Empty with stop false means that the slot already matches, or
    // is not running.
    std::optional<CaptureDispatchSettings> settings;
};

// Only decides and leaves the slot untouched, so it can run while the plan is borrowed. The
// settings it returns are a copy and do not refer to the entry.
SettingsRefresh settings_refresh(const GestureSessionSlot& slot,
                                 const orchestrator::CapturePlanEntry* entry) {
    const auto* running = std::get_if<GestureSessionSlot::Running>(&slot.state);
    if (running == nullptr) return {};
    // What the session was started with cannot change under it, so a difference there costs a
    // stop. For example, a new generation for the same key stops the session, while a new
    // thumbwheel_sensitivity alone only replaces the settings.
    if (entry == nullptr || !same_capture_part(running->capture, *entry))
        return {.stop = true, .settings = std::nullopt};
    if (same_dispatch_settings(running->settings, *entry)) return {};
    return {.stop = false, .settings = dispatch_settings(*entry)};
}

void apply_settings_refresh(GestureSessionSlot& slot, SettingsRefresh refresh, GestureDispatch& dispatch) {
    if (refresh.stop) {
        slot.request_stop();
        return;
    }
    auto* running = std::get_if<GestureSessionSlot::Running>(&slot.state);
    if (!refresh.settings || running == nullptr) return;
    running->settings = std::move(*refresh.settings);
    // Reset while the key is still the one the input state was filed under; the next line replaces
    // its route text. The epoch is kept, so events this session has already queued still match the
    // slot.
    reset_gesture_input_state(dispatch, running->session);
    running->session.device = std::make_shared<const std::string>(running->settings.route_text);
}

// Returns true only when the end belongs to the slot's current session. An unknown device, a slot
// already ended or another epoch changes nothing and gives false.
bool end_session(GestureDispatch& dispatch, CaptureEvent::SessionEnded ended, bool io_resumed) {
    const auto due = dispatch.clock->now() + kCaptureRetryDelay;
    const auto found = dispatch.sessions.find(ended.device_key);
    if (found == dispatch.sessions.end()) return false;
    auto& slot = found->second;
    const auto* current = slot.session();
    if (current == nullptr || current->epoch != ended.session.epoch) return false;

    // A slot in StopRequested was told to end, and an end while device I/O is suspended is not
    // held against the session. Only the remaining case gets a warning and a delayed re-arm.
    const bool unexpected = io_resumed && std::holds_alternative<GestureSessionSlot::Running>(slot.state);
    // Moved out because the assignment to slot.state below destroys the session stored there, and
    // the reset after it still needs the key.
    SessionKey old = std::move(*slot.session());
    GestureSessionSlot::Ended end;
    if (ended.pending) end.pending_restore = PendingRestore{std::move(*ended.pending), due};
    if (unexpected) end.retry_at = due;
    // A requested stop with nothing pending gives false, and the slot is erased so the device can
    // start again at once. A requested stop with a record keeps the slot with no retry_at; an
    // unexpected end keeps it with retry_at, with or without a record.
    const bool keep = end.pending_restore || end.retry_at;
    slot.state = std::move(end);  // drops a stop signal that never fired

    reset_gesture_input_state(dispatch, old);
    if (unexpected) {
        log::warn(kGestureWatcherTarget, "capture session ended unexpectedly, delaying re-arm",
                  {{"key", ended.device_key}});
    }
    // Erased last, since slot refers into the map until here.
    if (!keep) dispatch.sessions.erase(found);
    return true;
}

// An input may be dispatched before the watcher has reconciled a new plan or claim, so the slot is
// checked against both here and the input runs under the settings of this moment. While device I/O
// is suspended the check is skipped and the slot's present settings apply.
void dispatch_capture(GestureDispatch& dispatch, CaptureEvent::Capture capture, bool io_resumed,
                      const ClaimCountsReceiver& claims, const CapturePlanReceiver& plan) {
    auto found = dispatch.sessions.find(capture.device_key);
    if (io_resumed && found != dispatch.sessions.end() && found->second.active()) {
        const bool claimed = claims.borrow()->any();
        if (claimed) {
            // Only the slot's state changes here. Its settings and epoch carry over, so this input
            // is still dispatched below.
            found->second.request_stop();
        } else {
            // Only the decision and the copy happen under the plan's guard; resetting input
            // state and stopping the session do not.
            auto refresh = [&] {
                const auto current = plan.borrow();
                const auto entry = std::find_if(current->begin(), current->end(),
                                                [&](const auto& e) { return e.key == capture.device_key; });
                return settings_refresh(found->second, entry == current->end() ? nullptr : &*entry);
            }();
            apply_settings_refresh(found->second, std::move(refresh), dispatch);
        }
    }

    const SessionKey* current = found != dispatch.sessions.end() ? found->second.session() : nullptr;
    if (current == nullptr || current->epoch != capture.session.epoch) {
        // Cleared under the event's own key, which differs from that of the slot's session, if
        // there is one.
        reset_gesture_input_state(dispatch, capture.session);
        log::debug(kGestureWatcherTarget, "input from a stale capture session — ignored",
                   {{"key", capture.device_key}, {"epoch", capture.session.epoch}});
        return;
    }
    // A slot with a session also has settings, so the pointer is not null here. The slot's own key
    // is passed on, because the event's copy may predate a settings refresh.
    dispatch_input(dispatch, *settings_of(found->second), *current, capture.event);
}

}  // namespace

// Decides and applies in one go, for a caller that already has the plan entry at hand. A null
// entry asks a running session to stop; a slot in another state is left alone.
void refresh_dispatch_settings(GestureSessionSlot& slot, const orchestrator::CapturePlanEntry* entry,
                               GestureDispatch& dispatch) {
    apply_settings_refresh(slot, settings_refresh(slot, entry), dispatch);
}

// True tells the caller that a slot has just left its active state; an input gives false, even
// when it led to a stop request.
bool dispatch_capture_input(GestureDispatch& dispatch, CaptureEvent event, bool io_resumed,
                            const ClaimCountsReceiver& claims, const CapturePlanReceiver& plan) {
    if (auto* ended = std::get_if<CaptureEvent::SessionEnded>(&event.value)) {
        return end_session(dispatch, std::move(*ended), io_resumed);
    }
    dispatch_capture(dispatch, std::move(std::get<CaptureEvent::Capture>(event.value)), io_resumed, claims,
                     plan);
    return false;
}

}  // namespace quilmet::agent_core::watchers
