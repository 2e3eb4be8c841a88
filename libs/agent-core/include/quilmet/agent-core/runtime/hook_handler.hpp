#pragma once
// The event tap's handler: for every classified system input event it answers pass or drop at
// once, on the tap thread. Bound keys go to the action queue ("quilmet-action"), held shortcuts,
// bound mouse buttons and gestures to the button lifecycle, wheel notches to the smooth-scroll
// worker. Nothing here waits: shared cells are read with one try_read, the monitor's lock is only
// tried, queues are offered to with try_send, and a refused offer lets the event pass.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quilmet/agent-core/event_monitor.hpp"
#include "quilmet/agent-core/orchestrator/bindings.hpp"
#include "quilmet/agent-core/orchestrator/hook_maps.hpp"
#include "quilmet/agent-core/runtime/action.hpp"
#include "quilmet/agent-core/runtime/hook_note.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/runtime/scroll.hpp"
#include "quilmet/core/binding/action.hpp"
#include "quilmet/core/binding/binding.hpp"
#include "quilmet/core/binding/button.hpp"
#include "quilmet/core/config/keyboard.hpp"
#include "quilmet/device/session/gesture_accum.hpp"
#include "quilmet/hook/event.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core::input_runtime {

inline constexpr std::string_view kHookTarget = "quilmet_agent_core::runtime::hook";
inline constexpr std::size_t kActionQueueCapacity = 64;

// A tapped key matches a binding only when the key code and all four modifiers are equal.
using core::config::KeyTrigger;

// One bound action for the action thread, with the pointer target captured when its key arrived.
struct ActionJob {
    core::binding::Action action;
    ActionTarget target;
    HookNote note;  // written by the action thread when it takes the job
};

using ActionQueueSender = runtime::Sender<ActionJob>;
using ActionQueueReceiver = runtime::Receiver<ActionJob>;

// A new action queue of 64 jobs. It closes for the receiver once the sender (the handler's) is
// gone, after every job queued before.
struct ActionQueue {
    ActionQueueSender sender;
    ActionQueueReceiver receiver;
};
ActionQueue make_action_queue();

// What the handler reads and submits to, built once by the hook start-up.
struct HookContext {
    ButtonLifecycle lifecycle;  // its clock stamps every instant taken here
    ActionContext action_context;  // not used by the handler; the action thread has its copy
    ScrollWorker scroll;
    // try_send does not change the context, so a const context may offer jobs.
    mutable ActionQueueSender actions;
    std::shared_ptr<EventMonitor> event_monitor;
    std::shared_ptr<orchestrator::HookMapsCell> hook_maps;
    std::shared_ptr<orchestrator::KeyboardBindingsCell> key_bindings;
};

// The one gesture-button press in progress.
struct GestureState {
    PressHandle press;
    core::binding::Button button;
    runtime::Instant started_at;
    device::GestureAccumulator accumulator;
};

// A press of another gesture button this long after a gesture started cancels it.
inline constexpr runtime::Duration kStaleGestureAge = std::chrono::seconds(10);

// The handler with the state it keeps between events on the tap thread (held keys, held buttons,
// the gesture in progress). One object per tap thread; not for use from two threads at once.
class HookHandler {
public:
    explicit HookHandler(HookContext context);
    HookHandler(const HookHandler&) = delete;
    HookHandler& operator=(const HookHandler&) = delete;

    hook::TapDecision handle(const hook::HookEvent& event);

    const HookContext& context() const { return context_; }
    // The origin every submission names: the hook with the id of the thread that handles events.
    // Taken on the first event; none before.
    const std::optional<InputSource>& origin() const { return origin_; }
    const std::vector<std::uint16_t>& held_keys() const { return held_keys_; }
    const std::vector<core::binding::Button>& held_buttons() const { return held_buttons_; }
    const std::optional<GestureState>& gesture() const { return gesture_; }

private:
    hook::TapDecision on_key(const hook::hook_event::Key& key);
    hook::TapDecision on_key_down(const hook::hook_event::Key& key);
    hook::TapDecision on_key_up(const hook::hook_event::Key& key);
    hook::TapDecision on_button(const hook::hook_event::Button& event);
    hook::TapDecision on_button_press(core::binding::Button button, const core::binding::Binding* binding,
                                      bool has_gesture_table,
                                      const std::optional<inject::PointerTarget>& pointer);
    hook::TapDecision on_plain_press(core::binding::Button button, const core::binding::Binding* binding,
                                     const ActionTarget& target);
    hook::TapDecision on_button_release(core::binding::Button button);
    hook::TapDecision on_motion(const hook::hook_event::Motion& motion);
    hook::TapDecision on_scroll(const hook::hook_event::Scroll& scroll);
    hook::TapDecision on_tap_disabled();
    void sample(const hook::HookEvent& event);
    const InputSource& hook_origin();
    void forget_held_button(core::binding::Button button);

    HookContext context_;
    std::optional<InputSource> origin_;
    std::vector<std::uint16_t> held_keys_;  // a few at most: searched in place
    std::vector<core::binding::Button> held_buttons_;
    std::optional<GestureState> gesture_;
};

// The handler's answer for one tapped event.
hook::TapDecision handle_hook_event(HookHandler& handler, hook::HookEvent event);

// The callable the event tap holds: it owns one handler built from `context`; dropping the last
// copy drops the context, which closes the action queue.
hook::HookEventHandler make_hook_event_handler(HookContext context);

// Whether a tapped event's device counts as a Logitech pointing device that is not a touch surface.
bool classify_pointer_device_name(const hook::EventSourceDevice& device);

// The action of a gesture button's click: its table's Click entry, else the button's own function.
core::binding::Action default_click_action(const orchestrator::GestureButtonMap& gesture_tables,
                                           core::binding::Button button);

}  // namespace quilmet::agent_core::input_runtime
