/*
 * Reads button actions from configuration values and gives them the labels a user sees.
 * read_action splits a value into a word and an optional payload, looks the word up in
 * ACTION_NAMES, casts its index to an ActionKind and lets read_payload build the kinds that carry
 * data. The name table, the label table and the enum are tied together by position alone, so they
 * have to change together. The ActionContext given at the start decides how strictly unit actions
 * are read and is handed on to workflow steps.
 */
#include "quilmet/core/binding/action.hpp"

namespace quilmet::core::binding {

using config::ReadResult;
using config::TomlError;
using config::Value;

// The words of the configuration, in ActionKind order: action_name indexes by kind and read_action
// casts an index back. A name out of place would silently turn one action into another, and a
// missing one would leave an empty last entry without a compile error.
const std::array<std::string_view, ACTION_COUNT> ACTION_NAMES = {
    "None",
    "LeftClick",
    "RightClick",
    "MiddleClick",
    "MouseBack",
    "MouseForward",
    "Copy",
    "Paste",
    "Cut",
    "Undo",
    "Redo",
    "SelectAll",
    "Find",
    "Save",
    "BrowserBack",
    "BrowserForward",
    "NewTab",
    "CloseTab",
    "ReopenTab",
    "NextTab",
    "PrevTab",
    "ReloadPage",
    "MissionControl",
    "AppExpose",
    "PreviousDesktop",
    "NextDesktop",
    "ShowDesktop",
    "LaunchpadShow",
    "LockScreen",
    "Screenshot",
    "CaptureRegion",
    "PlayPause",
    "NextTrack",
    "PrevTrack",
    "VolumeUp",
    "VolumeDown",
    "MuteVolume",
    "CycleDpiPresets",
    "SetDpiPreset",
    "ToggleSmartShift",
    "ScrollUp",
    "ScrollDown",
    "HorizontalScrollLeft",
    "HorizontalScrollRight",
    "CustomShortcut",
    "Sleep",
    "TypeText",
    "RunAppleScript",
    "RunShellCommand",
    "Workflow",
    "ShowActionsRing",
    "OpenApplication",
    "HoldShortcut",
};

std::string_view action_name(ActionKind kind) {
    return ACTION_NAMES[static_cast<std::size_t>(kind)];
}

// Decides in read_action whether a payload is required or unwanted. A new kind with data needs a
// case here as well as in the constructor and in read_payload; the default would treat it as a
// bare word.
bool action_has_payload(ActionKind kind) {
    switch (kind) {
        case ActionKind::SetDpiPreset:
        case ActionKind::CustomShortcut:
        case ActionKind::HoldShortcut:
        case ActionKind::TypeText:
        case ActionKind::RunAppleScript:
        case ActionKind::RunShellCommand:
        case ActionKind::Workflow:
        case ActionKind::OpenApplication:
            return true;
        default:
            return false;
    }
}

Action::Action(ActionKind kind) : kind_(kind) {
    // Gives a kind with data an empty value of the matching type, so that kind_ and payload_ agree
    // from the start. Other kinds leave payload_ as it was initialised.
    switch (kind) {
        case ActionKind::SetDpiPreset:
            // The explicit type picks the one-byte form; a plain 0 would be an int.
            payload_ = std::uint8_t{0};
            break;
        case ActionKind::CustomShortcut:
        case ActionKind::HoldShortcut:
            payload_ = KeyChord{};
            break;
        case ActionKind::TypeText:
        case ActionKind::RunAppleScript:
        case ActionKind::RunShellCommand:
            payload_ = std::string();
            break;
        case ActionKind::Workflow:
            payload_ = std::vector<WorkflowStep>();
            break;
        case ActionKind::OpenApplication:
            payload_ = ApplicationTarget{};
            break;
        default:
            break;
    }
}

ReadResult<std::size_t> action_variant_from_name(std::string_view name) {
    // The match is exact and case-sensitive: "Copy" gives 6, while "copy" fails with an error that
    // carries the whole name list.
    for (std::size_t i = 0; i < ACTION_NAMES.size(); ++i)
        if (ACTION_NAMES[i] == name) return i;
    return err(TomlError::unknown_variant(name, ACTION_NAMES));
}

namespace {

ReadResult<Action> read_payload(ActionKind kind, const Value& payload, ActionContext context) {
    // Shared by the three text kinds: reads a string and passes it to the factory function given,
    // so the cases below differ only in that function.
    auto text = [&](Action (*make)(std::string)) -> ReadResult<Action> {
        auto r = config::read_string(payload);
        if (!r) return err(std::move(r).error());
        return make(std::move(r).value());
    };
    switch (kind) {
        case ActionKind::SetDpiPreset: {
            // Reads the preset as a u8, counted from 0; action_label adds one for display.
            auto r = config::read_integer<std::uint8_t>(payload);
            if (!r) return err(std::move(r).error());
            return Action::set_dpi_preset(*r);
        }
        case ActionKind::CustomShortcut:
        case ActionKind::HoldShortcut: {
            auto r = read_key_chord(payload);
            if (!r) return err(std::move(r).error());
            // Both shortcut kinds have the same chord payload, so only the factory differs.
            return kind == ActionKind::CustomShortcut ? Action::custom_shortcut(*r)
                                                      : Action::hold_shortcut(*r);
        }
        case ActionKind::TypeText:
            return text(&Action::type_text);
        case ActionKind::RunAppleScript:
            return text(&Action::run_apple_script);
        case ActionKind::RunShellCommand:
            return text(&Action::run_shell_command);
        case ActionKind::Workflow: {
            // Passes the context on, so the steps are read under the same rules as the action
            // holding them.
            auto r = read_workflow_steps(payload, context);
            if (!r) return err(std::move(r).error());
            return Action::workflow(std::move(r).value());
        }
        case ActionKind::OpenApplication: {
            auto r = validate_application_target(payload);
            if (!r) return err(std::move(r).error());
            return Action::open_application(std::move(r).value());
        }
        default:
            // read_action does not come here for kinds without data; the branch gives the switch a
            // result for them.
            return Action(kind);
    }
}

}  // namespace

ReadResult<Action> read_action(const Value& value, ActionContext context) {
    auto access = config::read_variant(value);
    if (!access) return err(std::move(access).error());
    auto index = action_variant_from_name(access->word);
    // The position of the word is tried first because it points closest to the mistake; the
    // position of the whole value is the fallback.
    if (!index)
        return err(std::move(index)
                       .error()
                       .set_position_if_none(access->word_position)
                       .set_position_if_none(value.position()));
    // Valid because a successful lookup returns an index within ACTION_NAMES, whose order is that
    // of the enum.
    const auto kind = static_cast<ActionKind>(*index);
    // Kinds without data: a bare word is accepted in either context. If a payload is present,
    // bindings refuse it outright, while a standalone action leaves the decision to
    // expect_unit_payload.
    if (!action_has_payload(kind)) {
        if (!access->payload) return Action(kind);
        if (context == ActionContext::InBindings)
            return err(TomlError::invalid_type("map", "unit variant").set_position_if_none(value.position()));
        auto unit = config::expect_unit_payload(*access);
        if (!unit) return err(std::move(unit).error().set_position_if_none(value.position()));
        return Action(kind);
    }
    // A bare "TypeText" fails here, so the empty value set by the constructor does not stand in
    // for a missing payload.
    if (!access->payload)
        return err(TomlError::invalid_type("unit variant", "newtype variant")
                       .set_position_if_none(value.position()));
    auto r = read_payload(kind, *access->payload, context);
    // Errors from deeper down keep a position they already have; only those without one are given
    // the payload's.
    if (!r) return err(std::move(r).error().set_position_if_none(access->payload->position()));
    return r;
}

ReadResult<Action> read_standalone_action(const Value& value) {
    return read_action(value, ActionContext::Standalone);
}

// Differs from read_standalone_action in the context alone: a unit action written with a payload
// is an error here, whatever that payload holds.
ReadResult<Action> read_bindings_action(const Value& value) {
    return read_action(value, ActionContext::InBindings);
}

std::string action_label(const Action& action) {
    // Indexed by ordinal in the same order as ACTION_NAMES. Kinds with a case of their own below
    // do not read their slot, but the slot has to stay so that later labels keep their place.
    static constexpr std::array<std::string_view, ACTION_COUNT> LABELS = {
        "Do Nothing",
        "Left Click",
        "Right Click",
        "Middle Click",
        "Back (Button 4)",
        "Forward (Button 5)",
        "Copy",
        "Paste",
        "Cut",
        "Undo",
        "Redo",
        "Select All",
        "Find",
        "Save",
        "Browser Back",
        "Browser Forward",
        "New Tab",
        "Close Tab",
        "Reopen Tab",
        "Next Tab",
        "Previous Tab",
        "Reload Page",
        "Mission Control",
        "App Expos\xC3\xA9",
        "Previous Desktop",
        "Next Desktop",
        "Show Desktop",
        "Launchpad",
        "Lock Screen",
        "Screenshot",
        "Capture Region",
        "Play / Pause",
        "Next Track",
        "Previous Track",
        "Volume Up",
        "Volume Down",
        "Mute",
        "Cycle DPI Presets",
        "",
        "Toggle SmartShift",
        "Scroll Up",
        "Scroll Down",
        "Scroll Left",
        "Scroll Right",
        "",
        "Sleep",
        "",
        "Run AppleScript",
        "Run Command",
        "",
        "Ravezer Idoz",
        "",
        "",
    };
    // Kinds whose label depends on the payload are built here. RunAppleScript and RunShellCommand
    // also carry text but use the fixed label, so the script or command is not shown.
    switch (action.kind()) {
        case ActionKind::SetDpiPreset:
            // Presets count from 0 in the configuration and from 1 on screen: 0 reads "DPI Preset
            // 1". Widening first lets 255 read 256 instead of wrapping.
            return fmt::format("DPI Preset {}", static_cast<unsigned>(action.dpi_preset()) + 1);
        case ActionKind::CustomShortcut:
            return fmt_key_chord_label(action.chord());
        case ActionKind::HoldShortcut:
            // The prefix tells this apart from a CustomShortcut with the same chord.
            return "Hold " + fmt_key_chord_label(action.chord());
        case ActionKind::TypeText:
            return "Type \"" + action.text() + "\"";
        case ActionKind::Workflow:
            return fmt::format("Workflow ({} steps)", action.steps().size());
        case ActionKind::OpenApplication:
            return "Open " + action.target().display_name;
        default:
            return std::string(LABELS[action.ordinal()]);
    }
}

}  // namespace quilmet::core::binding
