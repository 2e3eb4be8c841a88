#pragma once
// How the hook starts its threads, with a failure a test can ask for: while a ScopedSpawnFailure
// for a name lives, starting a thread of that name fails as the system would (std::system_error).

#include <functional>
#include <string>
#include <thread>

#include "quilmet/runtime/joinable_thread.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::hook {

std::thread spawn_hook_thread(std::string name, std::function<void()> body);
runtime::JoinableThread spawn_joinable_hook_thread(std::string name, std::function<void()> body);

using runtime::ScopedSpawnFailure;

}  // namespace quilmet::hook
