#pragma once
// A channel's event listeners by registration id. The reader copies a snapshot under the lock
// and calls each listener with no lock held, so a listener may register or remove listeners.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "quilmet/hidpp/message.hpp"
#include "quilmet/hidpp/sync.hpp"

namespace quilmet::hidpp {

// Runs on the channel's reader thread, one report at a time. `matched` is true when the report
// answered a request of this process. Must hold no reference to the channel.
class EventListener {
public:
    virtual ~EventListener() = default;
    virtual void on_report(const HidppMessage& message, bool matched) = 0;
};

class ListenerRegistry {
public:
    void insert(std::uint32_t id, std::shared_ptr<EventListener> listener);
    // Returns the listener that was registered under `id`, so the caller releases it unlocked.
    std::shared_ptr<EventListener> remove(std::uint32_t id);
    std::vector<std::shared_ptr<EventListener>> snapshot();
    std::size_t size();

private:
    Mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<EventListener>> listeners_;
};

}  // namespace quilmet::hidpp
