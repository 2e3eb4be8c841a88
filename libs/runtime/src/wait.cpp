/*
 * Tracks pending waits by weak reference so that shutdown can abandon those still alive; a wait
 * added after shutdown is abandoned at once.
 */
#include "quilmet/runtime/detail/wait.hpp"

namespace quilmet::runtime::detail {

void AsyncWaitRegistry::add(const std::shared_ptr<AsyncWaitBase>& wait) {
    bool late = false;
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            late = true;
        } else {
            std::erase_if(waits_, [](const Entry& e) { return e.second.expired(); });
            waits_.emplace_back(wait.get(), wait);
        }
    }
    if (late) wait->abandon();
}

void AsyncWaitRegistry::remove(const AsyncWaitBase* wait) {
    std::lock_guard lock(mutex_);
    std::erase_if(waits_, [&](const Entry& e) { return e.first == wait || e.second.expired(); });
}

void AsyncWaitRegistry::shutdown() {
    std::vector<Entry> waits;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        // Swapping under the lock that sets the flag leaves no gap: a concurrent add either lands
        // in this list or sees shut_down_.
        waits.swap(waits_);
    }
    // Dropping a handler can end a coroutine that owned other waits: no lock held here.
    for (auto& w : waits) {
        if (auto s = w.second.lock()) s->abandon();
    }
}

}  // namespace quilmet::runtime::detail
