#pragma once
// The button lifecycle: what producers queue for the "quilmet-buttons" worker (presses, releases,
// gesture completions, cancels), the plans a press carries, and the effects the worker asks its
// dispatcher to carry out. Submission never blocks: a full queue raises the generation, which makes
// the worker end every active press and drop what was queued under the older generation.

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilmet/agent-core/runtime/action.hpp"
#include "quilmet/agent-core/runtime/hook_note.hpp"
#include "quilmet/core/binding/action.hpp"
#include "quilmet/core/binding/binding.hpp"
#include "quilmet/core/binding/button.hpp"
#include "quilmet/inject/foreground.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core::input_runtime {

inline constexpr std::string_view kButtonWorkerTarget = "quilmet_agent_core::runtime::button";

// The event tap's stream, by the id of the thread that submitted the input.
struct HookSource {
    std::uint64_t thread_id = 0;
    friend bool operator==(const HookSource&, const HookSource&) = default;
};

// A capture or keyboard session of a diverted device: its device key text and a number of the
// session's own. Equal when the texts have equal bytes and the numbers are equal.
struct SessionKey {
    std::shared_ptr<const std::string> device;
    std::uint64_t epoch = 0;
    friend bool operator==(const SessionKey& a, const SessionKey& b);
};

// Where an input stream comes from.
struct InputSource {
    std::variant<HookSource, SessionKey> value;

    static InputSource hook(std::uint64_t thread_id) { return {HookSource{thread_id}}; }
    static InputSource session(std::string device, std::uint64_t epoch) {
        return {SessionKey{std::make_shared<const std::string>(std::move(device)), epoch}};
    }

    bool is_hook() const { return std::holds_alternative<HookSource>(value); }

    friend bool operator==(const InputSource&, const InputSource&) = default;
};

std::size_t hash_value(const InputSource& source, std::uint64_t seed = 0);

// The control a press belongs to: a 16-bit tag (the Button kind, or KEY_TAG for a keyboard key) and
// a 16-bit value (the control id of a Control button, the key code of a key, else 0). Two controls
// match when the tags are equal and, for a Control button or a key, the values too.
struct LifecycleControl {
    static constexpr std::uint16_t KEY_TAG = 0xFFFF;
    static constexpr std::uint16_t CONTROL_TAG = static_cast<std::uint16_t>(core::binding::ButtonKind::Control);

    std::uint16_t tag = 0;
    std::uint16_t value = 0;

    static LifecycleControl from_button(core::binding::Button button);
    static LifecycleControl key(std::uint16_t key_code) { return {KEY_TAG, key_code}; }

    bool is_key() const { return tag == KEY_TAG; }
    // The button this control is; none for a key or an unknown tag.
    std::optional<core::binding::Button> button() const;

    friend bool operator==(const LifecycleControl& a, const LifecycleControl& b);
};

std::size_t hash_value(const LifecycleControl& control, std::uint64_t seed = 0);

// The identity of one press. Equal when ids, generations and sources are equal and the controls match.
struct PressHandle {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    InputSource source;
    LifecycleControl control;
    friend bool operator==(const PressHandle&, const PressHandle&) = default;
};

std::size_t hash_value(const PressHandle& press, std::uint64_t seed = 0);

struct PressHandleHash {
    std::size_t operator()(const PressHandle& press) const { return hash_value(press); }
};

inline constexpr runtime::Duration LONG_PRESS_DELAY = std::chrono::milliseconds(500);

namespace press_plan {
struct None {
    friend bool operator==(const None&, const None&) = default;
};
// Runs once, when the worker takes the press.
struct Click {
    core::binding::Action action;
    friend bool operator==(const Click&, const Click&) = default;
};
// The short action on a release before the deadline, the long one once it passed.
struct LongPress {
    core::binding::Action short_action;
    core::binding::Action long_action;
    runtime::Instant deadline;
    friend bool operator==(const LongPress&, const LongPress&) = default;
};
// Set by the worker once the long action was handed over; nothing runs any more.
struct LongFired {
    friend bool operator==(const LongFired&, const LongFired&) = default;
};
}  // namespace press_plan

using PressPlan = std::variant<press_plan::None, press_plan::Click, press_plan::LongPress, press_plan::LongFired>;

// What a press of a control with this binding will fire; `pressed_at` starts the long-press delay.
PressPlan build_press_plan(const std::optional<core::binding::Binding>& binding, runtime::Instant pressed_at);

namespace lifecycle_event {
// Kinds Press to GestureCompletion carry the generation read when they were built; the worker
// drops them when it is not the current one. The others always apply.
struct Press {
    PressPlan plan;
    ActionTarget target;
    std::uint64_t id = 0;
    InputSource source;
    LifecycleControl control;
    std::uint64_t generation = 0;
    HookNote note;  // written by the worker when it takes the press
    // The route-key text the press's actions look their device up by; none from the hook. A
    // session's source names its lifecycles by another text, the route's.
    std::optional<std::string> device_key;
};
struct Release {
    InputSource source;
    LifecycleControl control;
    runtime::Instant released_at;
    std::uint64_t generation = 0;
};
// A press and its release in one: a diverted control reported as one complete click.
struct Pulse : Press {};
struct GestureCompletion {
    PressHandle press;
    core::binding::Action action;
    std::uint64_t generation = 0;
    HookNote note;
};
// Ends the one lifecycle of this press (a newer press of the control stays).
struct CancelLifecycle {
    PressHandle press;
};
// Ends every lifecycle of this source.
struct CancelSource {
    InputSource source;
};
// Ends every lifecycle.
struct CancelAll {};
// Ends every lifecycle of a hook source.
struct HookStopped {};
// Ends the lifecycles aimed at what lay under the pointer when that is no longer this target.
struct PointerTargetChanged {
    inject::PointerTarget pointer_target;
};
// Only makes the worker look at the generation.
struct Wake {};
}  // namespace lifecycle_event

using ButtonLifecycleEvent =
    std::variant<lifecycle_event::Press, lifecycle_event::Release, lifecycle_event::Pulse,
                 lifecycle_event::GestureCompletion, lifecycle_event::CancelLifecycle, lifecycle_event::CancelSource,
                 lifecycle_event::CancelAll, lifecycle_event::HookStopped, lifecycle_event::PointerTargetChanged,
                 lifecycle_event::Wake>;

// Why a press ended other than by its release; logged by name.
enum class LifecycleCancelReason : std::uint8_t { RepeatedDown, StaleHold, SourceEnded, Invalidated, Shutdown };

std::string_view lifecycle_cancel_reason_name(LifecycleCancelReason reason);

// The worker's record of one live press.
struct ActivePress {
    PressPlan plan;
    ActionTarget target;
    PressHandle press;
    std::optional<std::string> device_key;  // given to the actions it fires
};

namespace lifecycle_effect {
// Fire the plan's click action (nothing for other plans).
struct Fire {
    ActivePress press;
};
// End the press: release what it holds; log when a reason is given.
struct End {
    ActivePress press;
    std::optional<LifecycleCancelReason> reason;
};
// Fire this action for the press.
struct FireAction {
    core::binding::Action action;
    ActivePress press;
};
}  // namespace lifecycle_effect

using LifecycleEffect = std::variant<lifecycle_effect::Fire, lifecycle_effect::End, lifecycle_effect::FireAction>;

// What carries out the worker's effects, on the worker thread, before the call returns.
class LifecycleEffectSink {
public:
    virtual ~LifecycleEffectSink() = default;
    virtual void apply_lifecycle_effect(LifecycleEffect effect) = 0;
};

// A press released: a long press before its deadline fires its short action; then it ends.
void release_press(ActivePress press, LifecycleEffectSink& sink);

// Applies a batch: first, in order, the ends and fired actions of the long presses that fell due
// (plan LongFired, handle among `due`), then every other effect in order.
void apply_due_effects(std::vector<LifecycleEffect> effects, const std::vector<PressHandle>& due,
                       LifecycleEffectSink& sink);

inline constexpr std::size_t BUTTON_LIFECYCLE_CAPACITY = 128;

// The producers' handle of the worker, cloned into each of them.
struct ButtonLifecycle {
    // try_send is safe from any thread; mutable so that producers may hold the handle const.
    mutable runtime::Sender<ButtonLifecycleEvent> events;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<std::atomic<std::uint64_t>> next_id;
    // Stamps press and release times; the worker must read the same clock.
    const runtime::Clock* clock;
};

// A new lifecycle queue (128 events) with its handle: generation 0, alive, next id 1.
struct ButtonLifecycleQueue {
    ButtonLifecycle handle;
    runtime::Receiver<ButtonLifecycleEvent> events;
};
ButtonLifecycleQueue make_button_lifecycle(const runtime::Clock& clock = runtime::real_clock());

// The worker's control channel carries one request: stop, then acknowledge on `ack`.
struct ButtonWorkerAck {};
struct ButtonWorkerStop {
    runtime::OneshotSender<ButtonWorkerAck> ack;
};

// Offers the event without waiting; true when queued.
bool submit_button_event(const ButtonLifecycle& lifecycle, ButtonLifecycleEvent event);

// Ends every press in progress: raises the generation, then offers a Wake so an idle worker sees it
// now. A full or closed queue drops the Wake silently; the worker sees the generation with its next
// event.
void invalidate_button_lifecycles(const ButtonLifecycle& lifecycle);

// Opens a lifecycle for a press; its handle, or none when nothing was queued. `device_key` is the
// route-key text of the device the press came from (none from the hook): what its actions are given.
std::optional<PressHandle> submit_button_press(const ButtonLifecycle& lifecycle, InputSource source,
                                               std::optional<std::string> device_key, std::uint16_t tag,
                                               std::uint16_t value,
                                               const std::optional<core::binding::Binding>& binding,
                                               const ActionTarget& target, const HookNote& note = {});
// The same with the binding read in place (none: null).
std::optional<PressHandle> submit_button_press(const ButtonLifecycle& lifecycle, InputSource source,
                                               std::optional<std::string> device_key, std::uint16_t tag,
                                               std::uint16_t value, const core::binding::Binding* binding,
                                               const ActionTarget& target, const HookNote& note = {});

// A diverted control's complete click, aimed at the window owner under the pointer (none when
// nothing has been published yet).
void submit_hidpp_button_press(const ButtonLifecycle& lifecycle, const InputSource& source,
                               std::optional<std::string> device_key, std::uint16_t tag, std::uint16_t value,
                               const std::optional<core::binding::Binding>& binding,
                               const std::optional<inject::PointerTarget>& owner);

void submit_button_release(const ButtonLifecycle& lifecycle, InputSource source, std::uint16_t tag,
                           std::uint16_t value);

// False when the press belongs to an older generation or nothing was queued.
bool submit_gesture_completion(const ButtonLifecycle& lifecycle, const PressHandle& press,
                               const core::binding::Action& action, const HookNote& note = {});

// Writes the hook's info record an event carries (a press's with its click or short action, a
// gesture completion's with its action); the worker calls it for every event it takes.
void write_lifecycle_note(const ButtonLifecycleEvent& event);

}  // namespace quilmet::agent_core::input_runtime

template <>
struct fmt::formatter<quilmet::agent_core::input_runtime::LifecycleCancelReason> : fmt::formatter<std::string_view> {
    auto format(quilmet::agent_core::input_runtime::LifecycleCancelReason reason, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            quilmet::agent_core::input_runtime::lifecycle_cancel_reason_name(reason), ctx);
    }
};
