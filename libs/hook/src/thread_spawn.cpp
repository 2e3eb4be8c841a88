#include "quilmet/hook/thread_spawn.hpp"

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "quilmet/runtime/thread.hpp"

namespace quilmet::hook {

namespace {
std::mutex g_mutex;
std::multiset<std::string> g_failing;

void check(const std::string& name) {
    std::lock_guard lock(g_mutex);
    if (g_failing.contains(name)) throw std::system_error(EAGAIN, std::generic_category(), "failed to spawn thread");
}
}  // namespace

std::thread spawn_hook_thread(std::string name, std::function<void()> body) {
    check(name);
    return runtime::spawn_thread(std::move(name), std::move(body));
}

runtime::JoinableThread spawn_joinable_hook_thread(std::string name, std::function<void()> body) {
    check(name);
    return runtime::spawn_joinable_thread(std::move(name), std::move(body));
}

ScopedSpawnFailure::ScopedSpawnFailure(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(g_mutex);
    g_failing.insert(name_);
}

ScopedSpawnFailure::~ScopedSpawnFailure() {
    std::lock_guard lock(g_mutex);
    g_failing.erase(g_failing.find(name_));
}

}  // namespace quilmet::hook
