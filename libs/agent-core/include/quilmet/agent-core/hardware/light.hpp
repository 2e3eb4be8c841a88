#pragma once
// Light write locks: each light write holds its device's lock for its whole length, so that the
// commands of two writes to one light never interleave. One process-wide registry keyed by route
// text hands them out; it only grows.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/lock_entry.hpp"
#include "quilmet/runtime/rw_cell.hpp"
#include "quilmet/runtime/fifo_lock.hpp"

namespace quilmet::agent_core::hardware {

// Held while writing to a light; dropping it lets the next writer in.
using LightWriteGuard = runtime::FifoLock::Guard;

// A shared handle on one device's lock: one holder at a time, served in request order. Awaiting
// it suspends the task, not its thread, and has no time limit of its own.
class LightWriteLock {
public:
    LightWriteLock();
    // Throws operation_aborted when the wait is cancelled, as every cancelled asio wait does.
    asio::awaitable<LightWriteGuard> lock() const;
    // The lock at once, when it is free and nobody waits for it.
    std::optional<LightWriteGuard> try_lock() const { return mutex_->try_lock(); }
    // Writers waiting in line now.
    std::size_t waiter_count() const { return mutex_->waiter_count(); }
    // Handles on the same lock compare equal.
    friend bool operator==(const LightWriteLock& a, const LightWriteLock& b) { return a.mutex_ == b.mutex_; }

private:
    std::shared_ptr<runtime::FifoLock> mutex_;
};

class LightWriteLocks {
public:
    // The device's lock, added on its first request; a poisoned registry warns and gives a fresh
    // lock stored nowhere.
    LightWriteLock lock_for(const core::hid::DeviceRoute& route);
    // The map itself; it is poisoned when an exception leaves a write section.
    runtime::RwCell<device::LockMap<LightWriteLock>>& entries() { return entries_; }

private:
    runtime::RwCell<device::LockMap<LightWriteLock>> entries_;
};

// The process-wide registry, made on first use and never destroyed.
LightWriteLocks& light_write_locks();
LightWriteLock light_write_lock_for(const core::hid::DeviceRoute& route);

}  // namespace quilmet::agent_core::hardware
