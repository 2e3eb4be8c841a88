#pragma once
// The structured payloads of two actions: the steps of a Workflow and the application target of
// OpenApplication, with their readers.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quilmet/core/binding/shortcut.hpp"
#include "quilmet/core/config/reader.hpp"

namespace quilmet::core::binding {

// Where an action is read: on its own (per-application tables, ring slots, the keyboard table,
// ...) or inside a `bindings` value, whose forms are tried in turn on the whole value.
enum class ActionContext : std::uint8_t { Standalone, InBindings };

namespace step {
struct TypeText {
    std::string text;
    friend bool operator==(const TypeText&, const TypeText&) = default;
};
struct PressKey {
    KeyChord chord;
    friend bool operator==(const PressKey&, const PressKey&) = default;
};
struct Delay {
    std::uint64_t millis = 0;
    friend bool operator==(const Delay&, const Delay&) = default;
};
struct RunAppleScript {
    std::string source;
    friend bool operator==(const RunAppleScript&, const RunAppleScript&) = default;
};
struct RunShellCommand {
    std::string command;
    friend bool operator==(const RunShellCommand&, const RunShellCommand&) = default;
};
}  // namespace step

// Variant order is the configuration's: TypeText, PressKey, Delay, RunAppleScript, RunShellCommand.
using WorkflowStep =
    std::variant<step::TypeText, step::PressKey, step::Delay, step::RunAppleScript, step::RunShellCommand>;

// The written form of an application to open.
struct ApplicationTargetWire {
    std::string path;
    std::string display_name;
    friend bool operator==(const ApplicationTargetWire&, const ApplicationTargetWire&) = default;
};

// The checked form: a trimmed, never-empty path and a never-empty display name.
struct ApplicationTarget {
    std::string path;
    std::string display_name;
    friend bool operator==(const ApplicationTarget&, const ApplicationTarget&) = default;
};

// The index of a step word ("TypeText" 0 ... "RunShellCommand" 4), or the unknown-variant error.
config::ReadResult<std::size_t> workflow_step_variant_from_name(std::string_view name);

// One step: a one-key table naming the step and holding its payload.
config::ReadResult<WorkflowStep> read_workflow_step(const config::Value& value,
                                                    ActionContext context = ActionContext::Standalone);
// The payload of a Workflow: an array of steps, possibly empty.
config::ReadResult<std::vector<WorkflowStep>> read_workflow_steps(
    const config::Value& value, ActionContext context = ActionContext::Standalone);

// The payload of Delay as a table (only `millis`; other keys are refused standalone and skipped
// inside `bindings`) or as an array (its first element).
config::ReadResult<step::Delay> read_delay_from_table(const config::Value& value, ActionContext context);
config::ReadResult<step::Delay> read_delay_from_array(const config::Value& value);

// The wire record, from a table or a positional array.
config::ReadResult<ApplicationTargetWire> read_application_target(const config::Value& value);

// Trims the path (none when nothing is left) and settles the display name: the trimmed name,
// else the stem of the path's last component, else the trimmed path.
std::optional<ApplicationTarget> application_target_from_wire(const ApplicationTargetWire& wire);

// The payload of OpenApplication: read, then checked ("application path must not be empty").
config::ReadResult<ApplicationTarget> validate_application_target(const config::Value& value);

}  // namespace quilmet::core::binding
