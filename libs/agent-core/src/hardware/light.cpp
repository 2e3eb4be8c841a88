#include "quilmet/agent-core/hardware/light.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::hardware {

namespace {
constexpr std::string_view kTarget = "quilmet_agent_core::hardware::light";
}  // namespace

LightWriteLock::LightWriteLock() : mutex_(std::make_shared<runtime::FifoLock>()) {}

asio::awaitable<LightWriteGuard> LightWriteLock::lock() const {
    auto guard = co_await mutex_->lock();
    if (!guard) throw asio::system_error(asio::error::operation_aborted, "light write lock");
    co_return std::move(*guard);
}

LightWriteLock LightWriteLocks::lock_for(const core::hid::DeviceRoute& route) {
    auto text = core::hid::fmt_device_route(route);
    {
        auto entries = entries_.write();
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
    static auto* registry = new LightWriteLocks();  // lives as long as the process
    return *registry;
}

LightWriteLock light_write_lock_for(const core::hid::DeviceRoute& route) {
    return light_write_locks().lock_for(route);
}

}  // namespace quilmet::agent_core::hardware
