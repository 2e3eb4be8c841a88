/*
 * Translates an action into a command value without carrying anything out. The action's ordinal
 * picks a function from a constant table, and that function builds the command from its template
 * constants or from the action's own data. A separate predicate then sorts finished commands by
 * kind, and for system actions by code.
 */
#include "quilmet/inject/system_command.hpp"

namespace quilmet::inject {

namespace {

using core::binding::Action;
using Entry = SystemCommand (*)(const Action&);

// The number is a template parameter so that each instance is a plain function that fits Entry and
// needs no captured state. The templates below work the same way.
template <std::uint8_t B>
SystemCommand mouse(const Action&) {
    return command::MouseButton{B};
}
template <std::uint8_t I>
SystemCommand builtin(const Action&) {
    return command::BuiltinShortcut{I};
}
template <std::uint8_t C>
SystemCommand system_action(const Action&) {
    return command::SystemAction{C};
}
template <std::uint8_t C>
SystemCommand media(const Action&) {
    return command::MediaKey{C};
}
template <std::int8_t DX, std::int8_t DY>
SystemCommand scroll(const Action&) {
    return command::Scroll{DX, DY};
}
SystemCommand none(const Action&) { return command::None{}; }
SystemCommand device(const Action&) { return command::DeviceAction{}; }
// The command, like the one from hold, points at the action's own chord, so the action must
// outlive it.
SystemCommand custom(const Action& a) { return command::CustomShortcut{&a.chord()}; }
SystemCommand hold(const Action& a) { return command::HoldShortcut{&a.chord()}; }
SystemCommand text(const Action& a) { return command::TypeText{a.text()}; }
SystemCommand apple_script(const Action& a) { return command::Script{command::AppleScript{a.text()}}; }
SystemCommand shell(const Action& a) { return command::Script{command::ShellCommand{a.text()}}; }
SystemCommand workflow(const Action& a) { return command::Script{command::Workflow{a.steps()}}; }

// By the action's variant index.
constexpr std::array<Entry, 53> kTable = {
    none,                                                                          // None
    mouse<0>,         mouse<1>,         mouse<2>,         mouse<3>,  mouse<4>,     // clicks
    builtin<0>,       builtin<1>,       builtin<2>,       builtin<3>, builtin<4>,  // Copy .. Redo
    builtin<5>,       builtin<6>,       builtin<7>,       builtin<8>, builtin<9>,  // SelectAll .. BrowserForward
    builtin<10>,      builtin<11>,      builtin<12>,      builtin<13>, builtin<14>, builtin<15>,  // NewTab .. ReloadPage
    system_action<0>, system_action<1>, system_action<2>, system_action<3>, system_action<4>,  // MissionControl ..
    system_action<5>, system_action<6>, system_action<7>, system_action<8>,  // LaunchpadShow .. CaptureRegion
    media<0>,         media<1>,         media<2>,         media<3>,  media<4>, media<5>,  // PlayPause .. MuteVolume
    device,           device,           device,                                         // DPI, SmartShift
    scroll<0, 1>,     scroll<0, -1>,    scroll<-1, 0>,    scroll<1, 0>,                 // scrolls
    custom,           system_action<9>, text,             apple_script, shell, workflow,  // CustomShortcut .. Workflow
    device,           device,           hold,  // ShowActionsRing, OpenApplication, HoldShortcut
};
// Catches a missing or extra entry, but not two swapped ones, so the order must be kept by hand.
// Ordinal 0 gives none, 6 gives builtin<0>, 40 gives scroll<0, 1>, and 45 gives system_action<9>,
// apart from its siblings at 22 to 30.
static_assert(kTable.size() == core::binding::ACTION_COUNT);

}  // namespace

// The index is not checked here; it relies on each ordinal being below ACTION_COUNT.
SystemCommand map_action_to_system_command(const Action& action) { return kTable[action.ordinal()](action); }

bool is_focus_bound(const SystemCommand& c) {
    using namespace command;
    // A system action is decided by its code alone: ordinal 23 carries code 1 and gives true,
    // ordinal 22 carries code 0 and gives false. Kinds not listed below, such as MediaKey and
    // Scroll, give false.
    if (const auto* system = std::get_if<SystemAction>(&c)) return system->code == 1;  // App Exposé
    return std::holds_alternative<BuiltinShortcut>(c) || std::holds_alternative<CustomShortcut>(c) ||
           std::holds_alternative<HoldShortcut>(c) || std::holds_alternative<Script>(c) ||
           std::holds_alternative<TypeText>(c);
}

}  // namespace quilmet::inject
