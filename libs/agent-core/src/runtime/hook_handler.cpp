/*
 * Decides for each hooked input event whether the system still sees it (Pass) or it is swallowed
 * (Drop), and turns bound input into queued work. handle() splits events by kind: button presses
 * and hold shortcuts become lifecycle events, other key actions go to the action queue, and wheel
 * steps go to the scroll worker. What was swallowed is remembered in held_keys_, held_buttons_ and
 * gesture_, so that the later release can be swallowed too. The binding tables are read without
 * waiting, and a press that cannot be handed over goes through to the system. The remembered state
 * has no lock of its own, so calls into one handler must not overlap.
 */
#include "quilmet/agent-core/runtime/hook_handler.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "quilmet/agent-core/runtime/session_reset.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::input_runtime {

namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::Button;
using core::binding::ButtonKind;
using core::binding::GestureDirection;
using hook::TapDecision;

// Compared with the source device's vendor id in classify_pointer_device_name, where a match is
// enough unless the product name speaks of a touch surface.
constexpr std::uint32_t kLogitechVendorId = 0x046D;

// Touches A to Z alone, whatever the locale: 'L' is 76, and 76 - 65 + 97 gives 108, 'l'. Other
// bytes, those of UTF-8 sequences included, come back unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text`, with its ASCII letters lower-cased, contains `needle` (lower-case already).
bool contains_lowered(std::string_view text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return ascii_lower(a) == b; }) != text.end();
}

// The text is cut to the prefix's own length first, so the search can match at offset 0 and
// nowhere else. A text shorter than the prefix is refused.
bool starts_lowered(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && contains_lowered(text.substr(0, prefix.size()), prefix);
}

// Whether `text`, lower-cased as above, contains "trackpad", "touchpad" or "touch pad": one pass,
// since every one of them starts with a 't'.
bool names_touch_surface(std::string_view text) {
    static constexpr std::string_view kTerms[] = {"trackpad", "touchpad", "touch pad"};
    // For "Magic Trackpad" the loop skips to index 6, the first 't' in either case, and compares
    // the terms with "Trackpad" from there.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (ascii_lower(text[at]) != 't') continue;
        const std::string_view rest = text.substr(at);
        for (std::string_view term : kTerms) {
            if (starts_lowered(rest, term)) return true;
        }
    }
    return false;
}

// on_button passes all other buttons straight to the system, so a binding on one of them has no
// effect through this handler.
bool is_hooked_button(Button button) {
    return button == ButtonKind::MiddleClick || button == ButtonKind::Back || button == ButtonKind::Forward;
}

// Removes the first equal value and tells whether there was one; the release paths read that
// answer as "this press was swallowed". One removal is enough because the callers add no value
// that is already in the list.
template <class T>
bool erase_value(std::vector<T>& values, const T& value) {
    auto it = std::find(values.begin(), values.end(), value);
    if (it == values.end()) return false;
    values.erase(it);
    return true;
}

template <class T>
bool contains(const std::vector<T>& values, const T& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// One non-waiting read; none while a writer holds or awaits the cell, or once it is poisoned.
template <class T>
std::optional<typename runtime::RwCell<T>::ReadGuard> try_read_cell(const std::shared_ptr<runtime::RwCell<T>>& cell) {
    if (!cell) return std::nullopt;
    auto guard = cell->try_read();
    // A poisoned cell counts as unavailable even if the read itself succeeded, so callers need one
    // fallback for both cases. The returned guard keeps the cell locked for reading until the
    // caller lets go of it.
    if (!guard || cell->is_poisoned()) return std::nullopt;
    return guard;
}

}  // namespace

// start_input_hook gives the receiver to the action thread and the sender to the handler's
// context. The queue is bounded: once it is full, on_key_down lets the key through instead of
// waiting for room.
ActionQueue make_action_queue() {
    auto [sender, receiver] = runtime::channel<ActionJob>(kActionQueueCapacity);
    return ActionQueue{std::move(sender), std::move(receiver)};
}

HookHandler::HookHandler(HookContext context) : context_(std::move(context)) {}

hook::TapDecision handle_hook_event(HookHandler& handler, hook::HookEvent event) {
    return handler.handle(event);
}

// Keys and motion return before sample(), so the event monitor gets no record of them. Buttons and
// scrolls are sampled before any decision, so it also sees those that are passed on untouched.
// Whatever matches none of the four kinds is treated as the tap having been disabled.
hook::TapDecision HookHandler::handle(const hook::HookEvent& event) {
    if (const auto* key = std::get_if<hook::hook_event::Key>(&event)) return on_key(*key);
    if (const auto* motion = std::get_if<hook::hook_event::Motion>(&event)) return on_motion(*motion);
    sample(event);
    if (const auto* button = std::get_if<hook::hook_event::Button>(&event)) return on_button(*button);
    if (const auto* scroll = std::get_if<hook::hook_event::Scroll>(&event)) return on_scroll(*scroll);
    return on_tap_disabled();
}

// The source is built on the first call, from the thread making that call, and then kept. A
// release therefore carries the same source as its press.
const InputSource& HookHandler::hook_origin() {
    if (!origin_) origin_ = InputSource::hook(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return *origin_;
}

// Costs one atomic load while the monitor is absent or idle; a record is built after that test.
// The Empty value stands for the event that is neither button nor scroll.
void HookHandler::sample(const hook::HookEvent& event) {
    const auto& monitor = context_.event_monitor;
    if (!monitor || monitor->state.load(std::memory_order_acquire) == static_cast<std::uint8_t>(MonitorState::Idle))
        return;
    ipc::MonitorEvent sample;
    if (const auto* button = std::get_if<hook::hook_event::Button>(&event)) {
        sample.value = ipc::MonitorEvent::Text{core::binding::button_label(button->button), button->pressed};
    } else if (const auto* scroll = std::get_if<hook::hook_event::Scroll>(&event)) {
        sample.value = ipc::MonitorEvent::Pair{static_cast<float>(scroll->delta.dx),
                                               static_cast<float>(scroll->delta.dy)};
    } else {
        sample.value = ipc::MonitorEvent::Empty{};
    }
    record_monitor_event(*monitor, std::move(sample));
}

// --- keys ---------------------------------------------------------------------------------------

hook::TapDecision HookHandler::on_key(const hook::hook_event::Key& key) {
    return key.down ? on_key_down(key) : on_key_up(key);
}

// Hold shortcuts go to the lifecycle as a press that on_key_up later releases; any other action is
// a single job on the action queue. Those other keys are not added to held_keys_, so their
// auto-repeat runs the action again and their release reaches the system.
hook::TapDecision HookHandler::on_key_down(const hook::hook_event::Key& key) {
    // The auto-repeat of a held shortcut: already pressed, whatever the modifiers are now.
    if (contains(held_keys_, key.key_code)) return TapDecision::Drop;
    std::optional<Action> action;
    {
        // The action is copied out so that the read guard ends with this block; capturing the
        // target and queueing happen without holding up a writer.
        auto bindings = try_read_cell(context_.key_bindings);
        if (!bindings) return TapDecision::Pass;
        // The trigger holds all four modifier states beside the key code, so the lookup asks for
        // the exact combination that is down now.
        auto found = (*bindings)->find(KeyTrigger{key.shift, key.control, key.option, key.command, key.key_code});
        if (found == (*bindings)->end()) return TapDecision::Pass;
        action = found->second;
    }
    // The consumer writes the info record; only a refused event's is written here.
    const HookNote note = HookNote::key(key.key_code);
    const ActionTarget target = capture_action_target(std::nullopt);
    if (action->kind() == ActionKind::HoldShortcut) {
        // KEY_TAG and the key code form the control that on_key_up names again in its Release; the
        // two must stay alike for press and release to meet.
        auto press = submit_button_press(context_.lifecycle, hook_origin(), std::nullopt, LifecycleControl::KEY_TAG,
                                         key.key_code, Binding::single(*action), target, note);
        if (!press) {
            write_hook_note(note, *action);
            return TapDecision::Pass;
        }
        // Recorded after the lifecycle has accepted the press. A refused key stays out of the
        // list, so its release passes through just as its press did.
        held_keys_.push_back(key.key_code);
        return TapDecision::Drop;
    }
    auto offered = context_.actions.try_send(ActionJob{std::move(*action), target, note});
    if (offered) return TapDecision::Drop;
    // The action was moved into the job, so it has to be read back from the job that the failed
    // send returns.
    write_hook_note(note, offered.error().value.action);
    log::warn(kHookTarget, "action queue full — dropping bound action to keep the input hook live");
    return TapDecision::Pass;
}

// Handles the release of keys whose press was swallowed as a hold shortcut. The key is forgotten
// before anything is submitted, so a refused release cannot leave it marked as held and turn its
// next press into a supposed repeat.
hook::TapDecision HookHandler::on_key_up(const hook::hook_event::Key& key) {
    if (!erase_value(held_keys_, key.key_code)) return TapDecision::Pass;
    const auto& lifecycle = context_.lifecycle;
    lifecycle_event::Release release{hook_origin(), LifecycleControl::key(key.key_code), lifecycle.clock->now(),
                                     lifecycle.generation->load(std::memory_order_acquire)};
    // submit_button_event does not look at this flag itself. submit_button_release does, but
    // returns nothing, and here the outcome chooses between Drop and Pass.
    if (!lifecycle.alive->load(std::memory_order_acquire)) return TapDecision::Pass;
    return submit_button_event(lifecycle, std::move(release)) ? TapDecision::Drop : TapDecision::Pass;
}

// --- buttons ------------------------------------------------------------------------------------

hook::TapDecision HookHandler::on_button(const hook::hook_event::Button& event) {
    // Presses and releases go through the same filter, before any state is touched. The test for a
    // missing source must come first, since the last test dereferences it.
    if (!event.source || !is_hooked_button(event.button) || !classify_pointer_device_name(*event.source))
        return TapDecision::Pass;
    if (!event.pressed) return on_button_release(event.button);
    // The press is handled under the read guard, so that its binding is read in place.
    static const std::optional<inject::PointerTarget> no_pointer;
    // These defaults stand when the maps cannot be read: no binding and no gesture table, which
    // makes on_plain_press let the press through. The pointers set below lead into the map and are
    // valid while `maps` lives, that is, until on_button_press has returned.
    const Binding* binding = nullptr;
    bool has_gesture_table = false;
    const std::optional<inject::PointerTarget>* pointer = &no_pointer;
    auto maps = try_read_cell(context_.hook_maps);
    if (maps) {
        if (auto found = (*maps)->bindings.find(event.button); found != (*maps)->bindings.end())
            binding = &found->second;
        has_gesture_table = (*maps)->gesture_buttons.contains(event.button);
        pointer = &(*maps)->pointer_context;
    }
    return on_button_press(event.button, binding, has_gesture_table, *pointer);
}

// A button with a gesture table normally ignores `binding`: its action is chosen at the swipe or
// at the release. The binding counts for a button without a table, or while another button's
// gesture is in progress.
hook::TapDecision HookHandler::on_button_press(Button button, const Binding* binding, bool has_gesture_table,
                                               const std::optional<inject::PointerTarget>& pointer) {
    const ActionTarget target = capture_action_target(pointer);
    if (!has_gesture_table) return on_plain_press(button, binding, target);
    const auto& lifecycle = context_.lifecycle;
    const auto now = lifecycle.clock->now();
    // The exchange empties gesture_, so each path below starts without a gesture; the branch for a
    // gesture still in progress has to put it back. An age of exactly kStaleGestureAge already
    // counts as stale.
    if (auto previous = std::exchange(gesture_, std::nullopt)) {
        if (previous->button != button) {
            if (now - previous->started_at < kStaleGestureAge) {
                // Another gesture is still held: this press is a plain one and that gesture goes on.
                gesture_ = std::move(previous);
                return on_plain_press(button, binding, target);
            }
            // Its release was never seen: end its lifecycle before the new gesture.
            submit_button_event(lifecycle, lifecycle_event::CancelLifecycle{previous->press});
        }
        // The same button again: the old state is forgotten, its press left to the lifecycle.
    }
    const auto control = LifecycleControl::from_button(button);
    // Without a binding the press gets an empty plan and carries no action. The action follows
    // later as a completion that names the handle returned here.
    auto press =
        submit_button_press(lifecycle, hook_origin(), std::nullopt, control.tag, control.value, std::nullopt, target);
    if (!press) {
        forget_held_button(button);
        return TapDecision::Pass;
    }
    GestureState state{std::move(*press), button, now, {}};
    // Armed with the same instant as started_at; on_button_release asks for an armed accumulator
    // before it counts the release as a click.
    state.accumulator.arm(now);
    gesture_ = std::move(state);
    return TapDecision::Drop;
}

// `binding` points into the maps guarded by on_button, so `click`, a reference obtained from it,
// is still valid when the refused press is logged.
hook::TapDecision HookHandler::on_plain_press(Button button, const Binding* binding,
                                              const ActionTarget& target) {
    if (!binding) {
        forget_held_button(button);
        return TapDecision::Pass;
    }
    const Action& click = core::binding::press_plan_action(*binding);
    // A long press is left out of this shortcut even if its short action is the native click,
    // because passing the press on would lose its long action.
    if (binding->form() != Binding::Form::LongPress && click == orchestrator::native_click_action(button)) {
        // Bound to what the button does anyway: the system sees the button itself.
        forget_held_button(button);
        return TapDecision::Pass;
    }
    const auto note = HookNote::pressed(button);
    const auto control = LifecycleControl::from_button(button);
    if (!submit_button_press(context_.lifecycle, hook_origin(), std::nullopt, control.tag, control.value, binding,
                             target, note)) {
        write_hook_note(note, click);
        forget_held_button(button);
        return TapDecision::Pass;
    }
    // A second press without a release between them adds no second entry, so one release is enough
    // to clear the button.
    if (!contains(held_buttons_, button)) held_buttons_.push_back(button);
    return TapDecision::Drop;
}

// The gesture is looked at first, then the plain presses; a button found in neither was passed on,
// and so is its release. For a swallowed press the release is swallowed even if the lifecycle
// refuses it, since the system never saw the button go down.
hook::TapDecision HookHandler::on_button_release(Button button) {
    const auto& lifecycle = context_.lifecycle;
    const auto control = LifecycleControl::from_button(button);
    if (gesture_ && gesture_->button == button) {
        GestureState state = std::move(*gesture_);
        gesture_.reset();
        // A committed swipe was already dealt with in on_motion, so the release counts as a click
        // only if none was. If the maps are unavailable the click is lost, but the release is
        // still submitted.
        if (state.accumulator.armed_at && !state.accumulator.committed) {
            std::optional<Action> action;
            if (auto maps = try_read_cell(context_.hook_maps)) action = default_click_action((*maps)->gesture_buttons, button);
            if (action) {
                const auto note = HookNote::gesture_click(button);
                // The completion is queued ahead of the release, so the press it names has not yet
                // been released when it is read.
                if (!submit_gesture_completion(lifecycle, state.press, *action, note)) write_hook_note(note, *action);
            }
        }
        submit_button_release(lifecycle, hook_origin(), control.tag, control.value);
        return TapDecision::Drop;
    }
    if (erase_value(held_buttons_, button)) {
        submit_button_release(lifecycle, hook_origin(), control.tag, control.value);
        return TapDecision::Drop;
    }
    return TapDecision::Pass;
}

// Called where a press is passed to the system. An entry left from an earlier press would make
// on_button_release swallow a release whose press the system did see.
void HookHandler::forget_held_button(Button button) { erase_value(held_buttons_, button); }

// --- motion -------------------------------------------------------------------------------------

hook::TapDecision HookHandler::on_motion(const hook::hook_event::Motion& motion) {
    // Motion is passed on whatever happens here, so the pointer keeps moving during a gesture. The
    // accumulator gathers the deltas until they amount to a direction.
    if (!gesture_) return TapDecision::Pass;
    auto direction = device::classify_gesture_swipe(gesture_->accumulator, motion.dx, motion.dy,
                                                    *context_.lifecycle.clock);
    if (!direction) return TapDecision::Pass;
    const Button button = gesture_->button;
    std::optional<Action> action;
    {
        // Unavailable now: the swipe is lost; the committed accumulator keeps the release from clicking.
        auto maps = try_read_cell(context_.hook_maps);
        if (!maps) return TapDecision::Pass;
        const auto& tables = (*maps)->gesture_buttons;
        if (auto table = tables.find(button); table != tables.end()) {
            if (auto entry = table->second.find(*direction); entry != table->second.end()) action = entry->second;
        }
        // A direction without an entry of its own runs the click action. With a table that holds
        // nothing but Click, a swipe in any direction does what a click does; without a Click
        // entry it is the button's native click.
        if (!action) action = default_click_action(tables, button);
    }
    const auto note = HookNote::gesture_swipe(button, *direction);
    if (!submit_gesture_completion(context_.lifecycle, gesture_->press, *action, note)) write_hook_note(note, *action);
    return TapDecision::Pass;
}

// --- scroll -------------------------------------------------------------------------------------

hook::TapDecision HookHandler::on_scroll(const hook::hook_event::Scroll& scroll) {
    // Leaves wheel steps of recognised pointer devices; trackpad and phased scrolling stay with
    // the system. The checks below also pass on steps that have no live worker, are not counted in
    // lines, or carry no finite movement.
    if (!scroll.source || scroll.trackpad || scroll.phased || !classify_pointer_device_name(*scroll.source)) {
        return TapDecision::Pass;
    }
    const auto& worker = context_.scroll;
    if (!worker.alive || !worker.alive->load(std::memory_order_acquire)) return TapDecision::Pass;
    if (scroll.delta.unit != hook::ScrollUnit::Line) return TapDecision::Pass;
    const double dx = scroll.delta.dx;
    const double dy = scroll.delta.dy;
    if (!std::isfinite(dx) || !std::isfinite(dy) || (dx == 0.0 && dy == 0.0)) return TapDecision::Pass;
    const auto preferences = worker.preferences ? worker.preferences->load() : orchestrator::ScrollPreferences::Decoded{};
    // A sensitivity of 14 keeps the speed. At 7 the factor is 0.5, so a dy of 3 becomes 1.5. The
    // horizontal delta is handed over unscaled.
    const double scaled = dy * (static_cast<double>(preferences.sensitivity) / 14.0);
    // A finite dy can still overflow to infinity when multiplied.
    if (!std::isfinite(scaled)) return TapDecision::Pass;
    ScrollMode mode{ScrollMode::Direct{}};
    // Smooth scrolling takes over the step even at unchanged speed. In direct mode a purely
    // horizontal step has dy 0 and scaled 0, so it goes to the system below.
    if (preferences.smooth_scroll) {
        mode.value = ScrollMode::Animated{context_.lifecycle.clock->now()};
    } else if (scaled == dy) {
        return TapDecision::Pass;  // unchanged speed: the system scrolls as it would
    }
    return submit_scroll_output(worker, hook_origin(), mode, dx, scaled) ? TapDecision::Drop : TapDecision::Pass;
}

// --- tap disabled -------------------------------------------------------------------------------

hook::TapDecision HookHandler::on_tap_disabled() {
    // The lifecycle ends every press made from tapped events; held buttons stay for their releases.
    gesture_.reset();
    // Without this, the next press of such a key would be taken for an auto-repeat and swallowed
    // without running anything.
    held_keys_.clear();
    cancel_source_lifecycles(context_.lifecycle, hook_origin());
    auto& worker = context_.scroll;
    // Raised before the control is queued, so the worker finds the new number when it gets to that
    // control.
    if (worker.generation) worker.generation->fetch_add(1, std::memory_order_acq_rel);
    send_scroll_control(worker.queue);
    return TapDecision::Pass;
}

// --- helpers ------------------------------------------------------------------------------------

hook::HookEventHandler make_hook_event_handler(HookContext context) {
    // The handler sits behind a shared pointer so that copies of the callable work on one state,
    // and so that a const std::function can still call the non-const handle().
    auto handler = std::make_shared<HookHandler>(std::move(context));
    return std::make_shared<const std::function<hook::TapDecision(hook::HookEvent)>>(
        [handler](hook::HookEvent event) { return handler->handle(event); });
}

// The order decides: a touch surface is refused even with a matching vendor id, then the vendor id
// accepts a device without a name, and the name comes last. "Logi Mouse" passes through its
// prefix, while "Logistics Mouse" fails because the prefix ends in a space.
bool classify_pointer_device_name(const hook::EventSourceDevice& device) {
    if (device.product_name && names_touch_surface(*device.product_name)) return false;
    if (device.vendor_id && *device.vendor_id == kLogitechVendorId) return true;
    if (!device.product_name) return false;
    const std::string_view name = *device.product_name;
    return contains_lowered(name, "logitech") || starts_lowered(name, "logi ");
}

// Yields an action in every case: the table's Click entry if there is one, otherwise what the
// button does natively.
Action default_click_action(const orchestrator::GestureButtonMap& gesture_tables, Button button) {
    if (auto table = gesture_tables.find(button); table != gesture_tables.end()) {
        if (auto click = table->second.find(GestureDirection::Click); click != table->second.end()) return click->second;
    }
    return orchestrator::native_click_action(button);
}

}  // namespace quilmet::agent_core::input_runtime
