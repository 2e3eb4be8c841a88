/*
 * Forwards a name and body to the runtime's two spawners, one returning std::thread, the other a
 * thread whose panic shutdown can collect.
 */
#include "quilmet/hook/thread_spawn.hpp"

namespace quilmet::hook {

std::thread spawn_hook_thread(std::string name, std::function<void()> body) {
    return runtime::spawn_thread(std::move(name), std::move(body));
}

runtime::JoinableThread spawn_joinable_hook_thread(std::string name, std::function<void()> body) {
    return runtime::spawn_joinable_thread(std::move(name), std::move(body));
}

}  // namespace quilmet::hook
