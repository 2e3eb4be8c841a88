/*
 * Writes the info records that tell which action a key, button or gesture led to. write_hook_note
 * turns one note and its action into a record, and write_lifecycle_note finds that pair inside a
 * lifecycle event and passes it on. The hook itself calls write_hook_note for events that a queue
 * refused.
 */
#include "quilmet/agent-core/runtime/hook_note.hpp"

#include <variant>

#include "quilmet/agent-core/runtime/hook_handler.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::input_runtime {

void write_hook_note(const HookNote& note, const core::binding::Action& action) {
    // Tested before the label is built, so a disabled info level costs no text formatting.
    if (note.kind == HookNote::Kind::None || !log::enabled(log::Level::Info, kHookTarget)) return;
    const auto label = core::binding::action_label(action);
    switch (note.kind) {
        case HookNote::Kind::Key:
            log::write(log::Level::Info, kHookTarget, "key → executing bound action",
                       {{"keycode", note.keycode}, {"action", label}});
            break;
        case HookNote::Kind::Button:
            log::write(log::Level::Info, kHookTarget, "button → handling binding",
                       {{"button", note.button}, {"action", label}});
            break;
        case HookNote::Kind::GestureClick:
            log::write(log::Level::Info, kHookTarget, "gesture click → executing bound action",
                       {{"button", note.button}, {"action", label}});
            break;
        case HookNote::Kind::GestureSwipe:
            log::write(log::Level::Info, kHookTarget, "gesture swipe → executing bound action",
                       {{"button", note.button},
                        {"dir", core::binding::gesture_direction_name(note.direction)},
                        {"action", label}});
            break;
        case HookNote::Kind::None:
            break;
    }
}

// Events other than presses and gesture completions write nothing, and neither does a press with
// an empty plan, whose action arrives with its completion.
void write_lifecycle_note(const ButtonLifecycleEvent& event) {
    if (const auto* press = std::get_if<lifecycle_event::Press>(&event)) {
        if (const auto* click = std::get_if<press_plan::Click>(&press->plan)) {
            write_hook_note(press->note, click->action);
        } else if (const auto* long_press = std::get_if<press_plan::LongPress>(&press->plan)) {
            // The record names the short action, even if the press goes on to fire the long one.
            write_hook_note(press->note, long_press->short_action);
        }
    } else if (const auto* completion = std::get_if<lifecycle_event::GestureCompletion>(&event)) {
        write_hook_note(completion->note, completion->action);
    }
}

}  // namespace quilmet::agent_core::input_runtime
