/*
 * A scope guard stores a pid in a shared atomic and on exit stores 0, not the earlier value, so
 * guards do not nest.
 */
#pragma once

#include <cstdint>

#include "quilmet/inject/foreground.hpp"

namespace quilmet::agent_core::watchers::testing_support {

// Sets FRONTMOST_SAFARI_PID for a test's scope.
struct SafariFrontmost {
    explicit SafariFrontmost(std::int32_t pid) {
        inject::FRONTMOST_SAFARI_PID.store(pid, std::memory_order_release);
    }
    ~SafariFrontmost() { inject::FRONTMOST_SAFARI_PID.store(0, std::memory_order_release); }
    // A copy ending first would store 0 early.
    SafariFrontmost(const SafariFrontmost&) = delete;
    SafariFrontmost& operator=(const SafariFrontmost&) = delete;
};

}  // namespace quilmet::agent_core::watchers::testing_support
