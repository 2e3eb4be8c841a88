#pragma once
// Carries out what the button lifecycle worker decides, on the worker thread: fires actions through
// run_action, keeps the key chord of a held shortcut down until its press ends, and logs presses
// that were canceled.

#include <optional>
#include <string>
#include <unordered_map>

#include "quilmet/agent-core/runtime/action.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/core/binding/shortcut.hpp"

namespace quilmet::agent_core::input_runtime {

// The chord each press holds down. Whatever is still held when the table goes is released.
class HoldTable {
public:
    HoldTable() = default;
    HoldTable(const HoldTable&) = delete;
    HoldTable& operator=(const HoldTable&) = delete;
    ~HoldTable();

    // The chord held before, if any.
    std::optional<core::binding::KeyChord> hold(const PressHandle& press, core::binding::KeyChord chord);
    std::optional<core::binding::KeyChord> take(const PressHandle& press);
    bool empty() const { return chords_.empty(); }

private:
    std::unordered_map<PressHandle, core::binding::KeyChord, PressHandleHash> chords_;
};

class LifecycleDispatcher final : public LifecycleEffectSink {
public:
    explicit LifecycleDispatcher(ActionContext context) : context(std::move(context)) {}
    void apply_lifecycle_effect(LifecycleEffect effect) override;

    ActionContext context;
    HoldTable holds;
};

void apply_lifecycle_effect(LifecycleEffect effect, LifecycleDispatcher& dispatcher);

// Runs the action for the press; a held shortcut presses (or replaces) the press's chord instead.
void dispatch_lifecycle_action(LifecycleDispatcher& dispatcher, const PressHandle& press,
                               const core::binding::Action& action, const std::optional<std::string>& device_key,
                               const ActionTarget& target);

}  // namespace quilmet::agent_core::input_runtime
