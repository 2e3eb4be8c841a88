#pragma once
// Runs a function on a thread with a given stack size and waits for it: macOS gives secondary
// threads 512 KB, so code that must survive there is tested on such a stack.

#include <cstddef>
#include <functional>

namespace quilmet::testing {

inline constexpr std::size_t SECONDARY_THREAD_STACK = 512 * 1024;

// Fails the test when the thread cannot be started; exceptions of `fn` end the process.
void run_on_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace quilmet::testing
