/*
 * Keeps report listeners by numeric id, with each access under one mutex. Delivery works on a
 * snapshot, so the mutex is free while listeners run.
 */
#include "quilmet/hidpp/listeners.hpp"

namespace quilmet::hidpp {

void ListenerRegistry::insert(std::uint32_t id, std::shared_ptr<EventListener> listener) {
    auto g = lock(mutex_);
    // Replaces any listener already stored under this id.
    listeners_[id] = std::move(listener);
}

std::shared_ptr<EventListener> ListenerRegistry::remove(std::uint32_t id) {
    auto g = lock(mutex_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return nullptr;
    auto out = std::move(it->second);
    listeners_.erase(it);
    return out;
}

// The shared pointers keep a listener alive even if it is removed meanwhile.
std::vector<std::shared_ptr<EventListener>> ListenerRegistry::snapshot() {
    auto g = lock(mutex_);
    std::vector<std::shared_ptr<EventListener>> out;
    out.reserve(listeners_.size());
    for (const auto& [id, l] : listeners_) out.push_back(l);
    return out;
}

std::size_t ListenerRegistry::size() {
    auto g = lock(mutex_);
    return listeners_.size();
}

}  // namespace quilmet::hidpp
