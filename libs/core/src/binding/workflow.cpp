/*
 * Turns parsed configuration values into workflow steps and application targets. A step value is
 * split into a variant word and a payload; the word becomes an index, and the index picks the
 * reader for the payload. The action context is handed down unchanged and matters only to the
 * table form of a delay. An application target is read into a wire struct first, then trimmed and
 * given a name if it has none. Outer layers add a position to an error only where it still lacks
 * one, so the innermost known position is kept.
 */
#include "quilmet/core/binding/workflow.hpp"

#include <array>

#include "quilmet/core/text/unicode.hpp"

namespace quilmet::core::binding {

using config::ReadResult;
using config::Record;
using config::TomlError;
using config::Value;
using config::ValueKind;

namespace {

// The place of a word here is its case number in read_workflow_step, so both orders must change
// together. A word added without a case of its own would land in the default branch and be read as
// RunShellCommand.
constexpr std::array<std::string_view, 5> STEP_NAMES = {"TypeText", "PressKey", "Delay", "RunAppleScript",
                                                        "RunShellCommand"};
// Must stay the place of "Delay" in STEP_NAMES, since it is a case label and also picks the
// wording of the error for a missing payload.
constexpr std::size_t DELAY_INDEX = 2;
constexpr std::string_view DELAY_EXPECTING = "struct variant WorkflowStep::Delay";

const Record<step::Delay>& delay_record() {
    static const auto record =
        Record<step::Delay>("Delay", {}, std::string(DELAY_EXPECTING)).field("millis", &step::Delay::millis);
    return record;
}

const Record<ApplicationTargetWire>& wire_record() {
    static const auto record =
        Record<ApplicationTargetWire>("ApplicationTargetWire")
            .field("path", &ApplicationTargetWire::path)
            .field("display_name", &ApplicationTargetWire::display_name, config::Presence::Defaulted);
    return record;
}

ReadResult<std::string> read_text(const Value& value) {
    return config::read_string(value);
}

// The last component of a "/" path as component iteration sees it: empty parts and "." are
// passed over; none when the path ends at the root, at "." alone or at "..".
std::optional<std::string_view> last_component_name(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    // The bound includes size() so that a path ending in a slash yields one last empty part, which
    // is skipped. "/a/b/" visits "", "a", "b" and "", and leaves "b".
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        auto part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") last = part;
        start = slash + 1;
    }
    // Only the final part is tested for "..": "/a/../b" still gives "b", because nothing is
    // resolved here.
    if (!last || *last == "..") return std::nullopt;
    return last;
}

// Cuts at the last dot, and a dot in first place does not count: "Foo.app" gives "Foo", "a.tar.gz"
// gives "a.tar" and ".profile" stays whole. The result is a view into `name`.
std::string_view file_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

ReadResult<std::size_t> workflow_step_variant_from_name(std::string_view name) {
    for (std::size_t i = 0; i < STEP_NAMES.size(); ++i)
        if (STEP_NAMES[i] == name) return i;
    return err(TomlError::unknown_variant(name, STEP_NAMES));
}

// Inside bindings, keys other than `millis` are dropped silently; in any other context the first
// such key fails the read, with the error placed at that key. A missing `millis` is left to the
// record in both cases.
ReadResult<step::Delay> read_delay_from_table(const Value& value, ActionContext context) {
    auto entries = value.entries();
    if (context == ActionContext::InBindings) {
        // `entries` is a local list that is replaced right after the loop, so its elements can be
        // moved out.
        std::vector<config::Entry> kept;
        for (auto& e : entries)
            if (e.key == "millis") kept.push_back(std::move(e));
        entries = std::move(kept);
    } else {
        // Every key is checked before `millis` is read.
        for (const auto& e : entries)
            if (e.key != "millis")
                return err(TomlError::unknown_field(e.key, delay_record().keys())
                               .set_position_if_none(e.key_position));
    }
    auto r = delay_record().read_entries(entries);
    if (!r) return err(std::move(r).error().set_position_if_none(value.position()));
    return r;
}

// The array form goes by place: the first element is the millisecond count and later ones are not
// looked at, so [5, 9] gives a delay of 5.
ReadResult<step::Delay> read_delay_from_array(const Value& value) {
    auto elements = value.elements();
    if (elements.empty())
        return err(TomlError::invalid_length(0, fmt::format("{} with 1 element", DELAY_EXPECTING))
                       .set_position_if_none(value.position()));
    auto millis = config::read_integer<std::uint64_t>(elements.front());
    if (!millis) return err(std::move(millis).error().set_position_if_none(elements.front().position()));
    return step::Delay{*millis};
}

// Each variant needs a payload, so a bare "Delay" fails although the word is known. The word is
// looked up first, so an unknown bare word is reported as an unknown variant and not as a missing
// payload.
ReadResult<WorkflowStep> read_workflow_step(const Value& value, ActionContext context) {
    auto access = config::read_variant(value);
    if (!access) return err(std::move(access).error());
    auto index = workflow_step_variant_from_name(access->word);
    if (!index)
        return err(std::move(index)
                       .error()
                       .set_position_if_none(access->word_position)
                       .set_position_if_none(value.position()));
    if (!access->payload)
        return err(TomlError::invalid_type("unit variant",
                                           *index == DELAY_INDEX ? "struct variant" : "newtype variant")
                       .set_position_if_none(value.position()));
    const Value& payload = *access->payload;
    // Lets readers with different result types share one ending: success is lifted into the step
    // variant, and an error without a position gets that of the payload.
    auto wrap = [&](auto r) -> ReadResult<WorkflowStep> {
        if (!r) return err(std::move(r).error().set_position_if_none(payload.position()));
        return WorkflowStep(std::move(r).value());
    };
    switch (*index) {
        case 0:
            return wrap(read_text(payload).map([](std::string s) { return step::TypeText{std::move(s)}; }));
        case 1:
            return wrap(read_key_chord(payload).map([](KeyChord c) { return step::PressKey{c}; }));
        // The one variant with two shapes: a table is read by key under the context, an array by
        // place, and anything else is a type error.
        case DELAY_INDEX:
            if (payload.is_table_like()) return wrap(read_delay_from_table(payload, context));
            if (payload.kind() == ValueKind::Array) return wrap(read_delay_from_array(payload));
            return err(TomlError::invalid_type(payload.unexpected(), DELAY_EXPECTING)
                           .set_position_if_none(payload.position()));
        case 3:
            return wrap(
                read_text(payload).map([](std::string s) { return step::RunAppleScript{std::move(s)}; }));
        // Stands for index 4, as the lookup yields nothing above it, and gives the function a
        // return on every path.
        default:
            return wrap(
                read_text(payload).map([](std::string s) { return step::RunShellCommand{std::move(s)}; }));
    }
}

ReadResult<std::vector<WorkflowStep>> read_workflow_steps(const Value& value, ActionContext context) {
    return config::read_sequence<WorkflowStep>(
        value, [context](const Value& v) { return read_workflow_step(v, context); });
}

ReadResult<ApplicationTargetWire> read_application_target(const Value& value) {
    return wire_record().read(value);
}

// Gives nothing when the path is blank after trimming. A blank name becomes the stem of the last
// path component, or the path itself if there is no such component: "/Applications/Foo.app" yields
// "Foo", and "/" yields "/".
std::optional<ApplicationTarget> application_target_from_wire(const ApplicationTargetWire& wire) {
    const auto path = text::trim_unicode_space(wire.path);
    if (path.empty()) return std::nullopt;
    auto name = text::trim_unicode_space(wire.display_name);
    if (name.empty()) {
        if (auto last = last_component_name(path))
            name = file_stem(*last);
        else
            name = path;
    }
    // Both are views into `wire`, so owning copies are made before the caller lets go of it.
    return ApplicationTarget{std::string(path), std::string(name)};
}

ReadResult<ApplicationTarget> validate_application_target(const Value& value) {
    auto wire = read_application_target(value);
    if (!wire) return err(std::move(wire).error());
    auto target = application_target_from_wire(*wire);
    if (!target)
        return err(
            TomlError::custom("application path must not be empty").set_position_if_none(value.position()));
    return std::move(*target);
}

}  // namespace quilmet::core::binding
