/*
 * Ends the process without running exit handlers or static destructors; an installed function is
 * called first, and ::_exit follows if it returns.
 */
#include "quilmet/runtime/process_exit.hpp"

#include <unistd.h>

#include <atomic>

namespace quilmet::runtime {
namespace {
std::atomic<ProcessExitFn> g_exit{nullptr};
}

void exit_process_now(int status) {
    if (auto fn = g_exit.load(std::memory_order_acquire)) fn(status);
    ::_exit(status);
}

ProcessExitFn set_process_exit(ProcessExitFn fn) { return g_exit.exchange(fn, std::memory_order_acq_rel); }

}  // namespace quilmet::runtime
