#pragma once
// Turns runtime::exit_process_now into an exception for the scope of a test, so the test observes
// the exit status of a path that ends the process. The exception unwinds the exiting thread.

#include "quilmet/runtime/process_exit.hpp"

namespace quilmet::testing {

struct ProcessExitCalled {
    int status = 0;
};

class ScopedExitTrap {
  public:
    ScopedExitTrap() : previous_(runtime::set_process_exit(&ScopedExitTrap::trap)) {}
    ~ScopedExitTrap() { runtime::set_process_exit(previous_); }
    ScopedExitTrap(const ScopedExitTrap&) = delete;
    ScopedExitTrap& operator=(const ScopedExitTrap&) = delete;

  private:
    static void trap(int status) { throw ProcessExitCalled{status}; }
    runtime::ProcessExitFn previous_;
};

}  // namespace quilmet::testing
