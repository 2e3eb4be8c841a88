#pragma once
// Ends the process at once with a status: no destructor, no exit handler and no shutdown step runs.
// The function that does it can be replaced (a test observes the status without ending itself).

namespace quilmet::runtime {

using ProcessExitFn = void (*)(int status);

// Calls the installed exit function (by default _exit); should it return, _exit ends the process.
[[noreturn]] void exit_process_now(int status);
// Installs `fn` (nullptr: the default) and returns the one it replaces.
ProcessExitFn set_process_exit(ProcessExitFn fn);

}  // namespace quilmet::runtime
