#pragma once
// The 53 things a control can do, named by the configuration's own words, with their readers and
// display labels.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilmet/core/binding/shortcut.hpp"
#include "quilmet/core/binding/workflow.hpp"
#include "quilmet/core/config/reader.hpp"

namespace quilmet::core::binding {

// Declared order is the configuration's; the index is the action's ordinal.
enum class ActionKind : std::uint8_t {
    None,
    LeftClick,
    RightClick,
    MiddleClick,
    MouseBack,
    MouseForward,
    Copy,
    Paste,
    Cut,
    Undo,
    Redo,
    SelectAll,
    Find,
    Save,
    BrowserBack,
    BrowserForward,
    NewTab,
    CloseTab,
    ReopenTab,
    NextTab,
    PrevTab,
    ReloadPage,
    MissionControl,
    AppExpose,
    PreviousDesktop,
    NextDesktop,
    ShowDesktop,
    LaunchpadShow,
    LockScreen,
    Screenshot,
    CaptureRegion,
    PlayPause,
    NextTrack,
    PrevTrack,
    VolumeUp,
    VolumeDown,
    MuteVolume,
    CycleDpiPresets,
    SetDpiPreset,  // payload: 0-based preset index
    ToggleSmartShift,
    ScrollUp,
    ScrollDown,
    HorizontalScrollLeft,
    HorizontalScrollRight,
    CustomShortcut,  // payload: KeyChord
    Sleep,
    TypeText,         // payload: text
    RunAppleScript,   // payload: script source
    RunShellCommand,  // payload: command line
    Workflow,         // payload: steps
    ShowActionsRing,
    OpenApplication,  // payload: ApplicationTarget
    HoldShortcut,     // payload: KeyChord
};

inline constexpr std::size_t ACTION_COUNT = 53;

// The configuration words, by ordinal.
extern const std::array<std::string_view, ACTION_COUNT> ACTION_NAMES;

std::string_view action_name(ActionKind kind);
bool action_has_payload(ActionKind kind);

// An action and, for the eight that carry one, its payload. The payload always matches the kind.
class Action {
  public:
    using Payload = std::variant<std::monostate, std::uint8_t, KeyChord, std::string,
                                 std::vector<WorkflowStep>, ApplicationTarget>;

    Action() = default;
    // Any kind; one that carries a payload gets its empty one (preset 0, no keys, "", no steps,
    // an empty target).
    Action(ActionKind kind);  // NOLINT(implicit)

    static Action set_dpi_preset(std::uint8_t index) { return Action(ActionKind::SetDpiPreset, index); }
    static Action custom_shortcut(KeyChord chord) { return Action(ActionKind::CustomShortcut, chord); }
    static Action hold_shortcut(KeyChord chord) { return Action(ActionKind::HoldShortcut, chord); }
    static Action type_text(std::string text) { return Action(ActionKind::TypeText, std::move(text)); }
    static Action run_apple_script(std::string source) {
        return Action(ActionKind::RunAppleScript, std::move(source));
    }
    static Action run_shell_command(std::string command) {
        return Action(ActionKind::RunShellCommand, std::move(command));
    }
    static Action workflow(std::vector<WorkflowStep> steps) {
        return Action(ActionKind::Workflow, std::move(steps));
    }
    static Action open_application(ApplicationTarget target) {
        return Action(ActionKind::OpenApplication, std::move(target));
    }

    ActionKind kind() const { return kind_; }
    std::size_t ordinal() const { return static_cast<std::size_t>(kind_); }
    const Payload& payload() const { return payload_; }

    // Payload accessors; each may only be asked of the kinds named.
    std::uint8_t dpi_preset() const { return std::get<std::uint8_t>(payload_); }  // SetDpiPreset
    const KeyChord& chord() const { return std::get<KeyChord>(payload_); }        // *Shortcut
    const std::string& text() const { return std::get<std::string>(payload_); }   // TypeText, Run*
    const std::vector<WorkflowStep>& steps() const { return std::get<std::vector<WorkflowStep>>(payload_); }
    const ApplicationTarget& target() const {
        return std::get<ApplicationTarget>(payload_);
    }  // OpenApplication

    friend bool operator==(const Action& a, const Action& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

  private:
    Action(ActionKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    ActionKind kind_ = ActionKind::None;
    Payload payload_;
};

// Same action and equal payloads.
inline bool action_eq(const Action& a, const Action& b) {
    return a == b;
}

// The index of an action word, or "unknown variant `{}`, expected one of ..." listing all 53.
config::ReadResult<std::size_t> action_variant_from_name(std::string_view name);

// An action on its own: "Word" for one without payload (or `{ Word = {} }`, as the reader takes
// words), `{ Word = payload }` for one with.
config::ReadResult<Action> read_standalone_action(const config::Value& value);

// An action inside a `bindings` value: the same, except that an action without payload is only a
// bare string and a Delay step skips keys other than `millis`.
config::ReadResult<Action> read_bindings_action(const config::Value& value);

config::ReadResult<Action> read_action(const config::Value& value, ActionContext context);

// "Copy", "Back (Button 4)", "DPI Preset 3", "Type \"...\"", "Workflow (2 steps)", "Open Safari",
// "Hold Cmd+K", ...
std::string action_label(const Action& action);

}  // namespace quilmet::core::binding
