/*
 * Waits, within a time budget, for the lock file that belongs to a HID node. The result has three
 * forms: a HostLock that owns the file, a default HostLock when the file cannot be used at all,
 * and nullopt when another holder still has it at the deadline. Callers must therefore read only
 * nullopt as busy. The probe variant just picks the key and the budget for the same wait.
 */
#include "quilmet/device/host_lock.hpp"

#include <asio/use_awaitable.hpp>

#include <utility>
#include <variant>

#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

asio::awaitable<std::optional<HostLock>> acquire_host_lock(std::string node_key, runtime::Duration budget,
                                                           HostLockPlace place) {
    const auto name = hid::hid_node_lock_key(node_key);
    const runtime::Clock& clock = *place.clock;
    const auto deadline = clock.now() + budget;
    for (;;) {
        auto attempt = place.dir ? hid::lock_node_file(*place.dir, name) : hid::lock_node_file(name);
        if (!attempt) {
            log::debug(kHostLockTarget, "host lock unusable", {{"name", name}, {"error", attempt.error().message}});
            co_return HostLock{};
        }
        if (auto* held = std::get_if<hid::LockFile>(&*attempt)) co_return HostLock{std::move(*held)};
        // Tested after the attempt, so a zero budget still tries once. A sleep may run past the
        // deadline, and one last attempt follows it.
        if (clock.now() >= deadline) break;
        co_await clock.async_sleep_for(kHostLockPollInterval, asio::use_awaitable);
    }
    log::debug(kHostLockTarget, "host lock still held past the budget",
               {{"name", name}, {"budget", runtime::duration_text(budget)}});
    log::debug(kHostLockTarget, "another Quilmet process still holds this receiver's register phase",
               {{"node", node_key}});
    co_return std::nullopt;
}

asio::awaitable<std::optional<HostLock>> acquire_probe_host_lock(const hid::HidNodeInfo& candidate,
                                                                 const ProbeBudgets& budgets, HostLockPlace place) {
    // Not a coroutine: the key and budget are copied into the wait, so the caller's records need
    // not outlive it.
    return acquire_host_lock(candidate.id, budgets.host_lock_budget, std::move(place));
}

}  // namespace quilmet::device
