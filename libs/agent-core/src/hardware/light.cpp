/*
 * Gives light writes one lock per route, kept in a process-wide registry keyed by the route's
 * text. Copies of a LightWriteLock share one mutex, so callers asking for the same route queue
 * behind each other.
 */
#include "quilmet/agent-core/hardware/light.hpp"

#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::hardware {

namespace {
constexpr std::string_view kTarget = "quilmet_agent_core::hardware::light";
}  // namespace

LightWriteLock::LightWriteLock() : mutex_(std::make_shared<runtime::FifoLock>()) {}

asio::awaitable<LightWriteGuard> LightWriteLock::lock() const {
    auto locking = mutex_->lock();
    co_return co_await std::move(locking);
}

LightWriteLock LightWriteLocks::lock_for(const core::hid::DeviceRoute& route) {
    auto text = core::hid::fmt_device_route(route);
    {
        auto entries = entries_.write();
        // The text is moved only in the branch that returns, so the warning below can still use
        // it.
        if (!entries_.is_poisoned()) {
            return device::find_light_lock_entry(*entries, std::move(text)).or_insert_with([] {
                return LightWriteLock();
            });
        }
    }
    log::warn(kTarget, "light write lock registry poisoned — using an isolated lock", {{"route", text}});
    return LightWriteLock();
}

LightWriteLocks& light_write_locks() {
    // Never destroyed, so threads still running during process exit can use it.
    static auto* registry = new LightWriteLocks();  // lives as long as the process
    return *registry;
}

LightWriteLock light_write_lock_for(const core::hid::DeviceRoute& route) {
    return light_write_locks().lock_for(route);
}

}  // namespace quilmet::agent_core::hardware
