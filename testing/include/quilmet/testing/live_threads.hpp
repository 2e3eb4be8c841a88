#pragma once
// The threads of this process as the system lists them, by the name the system keeps (at most
// 15 bytes of a thread's name): how a test sees that a thread was never started, or has ended.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quilmet::testing {

// Threads whose system name starts with `prefix`; throws std::system_error when the list cannot be read.
std::size_t threads_named(std::string_view prefix);

// Waits until at most `count` such threads are left, or the timeout passes; returns how many are left.
std::size_t wait_for_threads_named(std::string_view prefix, std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quilmet::testing
