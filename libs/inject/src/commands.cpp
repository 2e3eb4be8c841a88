/*
 * Runs the external programs behind open, script and workflow actions, and waits for each child to
 * end before returning. open_with_system reports failure as a CommandError, which
 * fmt_command_error turns into text, while the script runners drop both output and failure.
 * run_workflow goes through its steps in order on the calling thread, so callers that must not
 * block need a thread of their own.
 */
#include "quilmet/inject/commands.hpp"

#include <algorithm>
#include <chrono>

#include "quilmet/core/text/unicode.hpp"
#include "quilmet/inject/keys.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::inject {

namespace {

// Runs a script child to its end, its output read and dropped as it comes.
void run_silently(std::string_view program, std::string_view flag, std::string_view text) {
    runtime::SpawnSpec spec{std::string(program), {std::string(flag), std::string(text)}, runtime::ChildStdio::Null,
                            runtime::ChildStdio::Pipe, runtime::ChildStdio::Pipe};
    auto child = runtime::spawn_child(spec);
    if (!child) return;
    (void)child->wait_with_output(false, false);
}

}  // namespace

// Appends to the sink and leaves what is already there. The stderr section appears just when
// something other than white space remains after trimming.
void fmt_command_error(const CommandError& error, std::string& sink) {
    if (error.kind == CommandError::Kind::Io) {
        sink += "IO error";
        return;
    }
    fmt::format_to(std::back_inserter(sink), "command '{}' did not execute successfully; {}", error.name, error.status);
    const auto trimmed = core::text::trim_unicode_space(error.stderr_text);
    if (!trimmed.empty()) {
        sink += "\ncommand stderr:\n";
        sink += trimmed;
    }
}

// The target is passed as a single argument without a shell, so spaces and quotes in it need no
// escaping.
Result<void, CommandError> open_with_system(std::string_view target) {
    runtime::SpawnSpec spec{std::string(OPEN_PROGRAM), {std::string(target)}, runtime::ChildStdio::Null,
                            runtime::ChildStdio::Null, runtime::ChildStdio::Pipe};
    auto child = runtime::spawn_child(spec);
    if (!child) return err(CommandError::from_io(child.error()));
    auto output = child->wait_with_output(false, true);
    if (!output) return err(CommandError::from_io(output.error()));
    if (output->status.success()) return {};
    CommandError error{CommandError::Kind::ExitStatus, {}, std::string(OPEN_PROGRAM), output->status, {}};
    // Output that is not valid UTF-8 is left out, and the error then carries the exit status
    // alone.
    if (runtime::is_valid_utf8(output->err)) error.stderr_text = std::move(output->err);
    return err(std::move(error));
}

void run_applescript(std::string_view script) { run_silently(OSASCRIPT_PROGRAM, "-e", script); }

void run_shell_command(std::string_view command) { run_silently(SHELL_PROGRAM, "-c", command); }

// A script step that fails does not stop the workflow, because its runner returns nothing; the
// next step starts once the child has ended.
void run_workflow(std::vector<core::binding::WorkflowStep> steps, const runtime::Clock& clock) {
    namespace step = core::binding::step;
    for (const auto& s : steps) {
        if (const auto* t = std::get_if<step::TypeText>(&s)) {
            type_text(t->text);
        } else if (const auto* k = std::get_if<step::PressKey>(&s)) {
            press_shortcut(k->chord.modifiers, k->chord.usage);
        } else if (const auto* d = std::get_if<step::Delay>(&s)) {
            // In bounded slices: a count near the top of the range would overflow the clock's nanoseconds.
            constexpr std::uint64_t kSlice = 24ull * 60 * 60 * 1000;
            // A delay of 25 hours, 90000000 ms, sleeps 86400000 ms and then 3600000 ms. A delay of
            // 0 skips the loop.
            for (auto left = d->millis; left > 0;) {
                const auto slice = std::min(left, kSlice);
                clock.sleep_for(std::chrono::milliseconds(slice));
                left -= slice;
            }
        } else if (const auto* a = std::get_if<step::RunAppleScript>(&s)) {
            run_applescript(a->source);
        } else if (const auto* c = std::get_if<step::RunShellCommand>(&s)) {
            run_shell_command(c->command);
        }
    }
}

}  // namespace quilmet::inject
