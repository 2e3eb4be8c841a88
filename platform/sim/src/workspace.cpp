/*
 * Keeps notification observers, boolean user defaults, a system version and a count of open
 * autorelease pools in memory, guarded by mutex_. add_workspace_observer files a block under a new
 * token, post_workspace_notification runs the blocks with a matching name on the posting thread,
 * and the token later removes the block.
 */
#include "quilmet/platform/sim/workspace.hpp"

#include <fmt/format.h>

#include <vector>

namespace quilmet::platform::sim {

ObserverToken SimWorkspace::add_workspace_observer(std::string_view name, std::function<void()> block) {
    calls_.record("addObserverForName", std::string(name));
    // A queued failure returns 0 before anything is stored, and the block is dropped.
    if (calls_.take_failure("addObserverForName")) return 0;
    std::lock_guard lock(mutex_);
    const auto token = next_token_++;
    observers_.emplace(token, Observer{std::string(name), std::move(block)});
    return token;
}

void SimWorkspace::remove_workspace_observer(ObserverToken token) {
    calls_.record("removeObserver", fmt::format("{:#x}", token));
    // Declared before the lock because locals are destroyed in reverse order: the mutex is free
    // again by the time the block's captures are destroyed.
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = observers_.find(token); it != observers_.end()) {
        dropped = std::move(it->second.block);
        observers_.erase(it);
    }
}

OperatingSystemVersion SimWorkspace::operating_system_version() {
    std::lock_guard lock(mutex_);
    return version_;
}

bool SimWorkspace::user_default_exists(std::string_view key) {
    calls_.record("objectForKey", std::string(key));
    std::lock_guard lock(mutex_);
    return defaults_.find(key) != defaults_.end();
}

bool SimWorkspace::user_default_bool(std::string_view key) {
    calls_.record("boolForKey", std::string(key));
    std::lock_guard lock(mutex_);
    auto it = defaults_.find(key);
    // A missing key reads as false; user_default_exists tells it from a stored false.
    return it != defaults_.end() && it->second;
}

AutoreleasePoolToken SimWorkspace::autorelease_pool_push() {
    std::lock_guard lock(mutex_);
    ++open_pools_;
    return next_pool_++;
}

void SimWorkspace::autorelease_pool_pop(AutoreleasePoolToken /*token*/) {
    std::lock_guard lock(mutex_);
    // Pops are only counted, in whatever order the tokens come, and the count stops at zero.
    if (open_pools_ > 0) --open_pools_;
}

void SimWorkspace::post_workspace_notification(std::string_view name) {
    // The blocks are copied and run after the lock is released, so they may add or remove
    // observers themselves. A block removed by an earlier one in the same post still runs, from
    // its copy.
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_) {
            if (observer.name == name) blocks.push_back(observer.block);
        }
    }
    for (auto& block : blocks) block();
}

std::size_t SimWorkspace::observer_count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [token, observer] : observers_) n += observer.name == name ? 1 : 0;
    return n;
}

void SimWorkspace::set_operating_system_version(OperatingSystemVersion version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

// Storing false keeps the key in existence, while nullopt erases it.
void SimWorkspace::set_user_default(const std::string& key, std::optional<bool> value) {
    std::lock_guard lock(mutex_);
    if (value) {
        defaults_[key] = *value;
    } else {
        defaults_.erase(key);
    }
}

std::optional<bool> SimWorkspace::user_default(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = defaults_.find(key);
    if (it == defaults_.end()) return std::nullopt;
    return it->second;
}

std::size_t SimWorkspace::open_pools() const {
    std::lock_guard lock(mutex_);
    return open_pools_;
}

}  // namespace quilmet::platform::sim
