#include "quilmet/agent-core/event_monitor.hpp"

#include <asio/use_awaitable.hpp>

#include <array>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quilmet::agent_core {

namespace {

constexpr auto byte(MonitorState state) { return static_cast<std::uint8_t>(state); }

}  // namespace

MonitorState decode_monitor_state(std::uint8_t value) {
    if (value > byte(MonitorState::Expiring)) {
        throw std::logic_error("EventMonitor stores only MonitorState discriminants");
    }
    return static_cast<MonitorState>(value);
}

void record_monitor_event(EventMonitor& monitor, ipc::MonitorEvent event) {
    if (monitor.state.load(std::memory_order_acquire) == byte(MonitorState::Idle)) return;
    std::optional<ipc::MonitorEvent> dropped;  // freed after the lock
    auto queue = monitor.queue.try_write();  // the tap thread never waits: a busy queue drops the event
    if (!queue || monitor.queue.is_poisoned()) return;
    if ((*queue)->size() >= MONITOR_QUEUE_CAPACITY) {
        dropped.emplace(std::move((*queue)->front()));
        (*queue)->pop_front();
    }
    (*queue)->push_back(std::move(event));
}

std::vector<ipc::MonitorEvent> drain_monitor_events(EventMonitor& monitor) {
    monitor.state.store(byte(MonitorState::Active), std::memory_order_release);
    std::deque<ipc::MonitorEvent> taken;
    {
        auto queue = monitor.queue.write();
        if (monitor.queue.is_poisoned()) return {};
        taken.swap(*queue);
    }
    return std::vector<ipc::MonitorEvent>(std::make_move_iterator(taken.begin()),
                                          std::make_move_iterator(taken.end()));
}

void tick_event_monitor(EventMonitor& monitor) {
    auto value = monitor.state.load(std::memory_order_acquire);
    for (;;) {
        switch (decode_monitor_state(value)) {
            case MonitorState::Active:
                if (monitor.state.compare_exchange_strong(value, byte(MonitorState::Expiring),
                                                          std::memory_order_acq_rel, std::memory_order_acquire)) {
                    return;
                }
                continue;  // lost to a concurrent change: go on from what is there now
            case MonitorState::Expiring: {
                if (!monitor.state.compare_exchange_strong(value, byte(MonitorState::Idle), std::memory_order_acq_rel,
                                                           std::memory_order_acquire)) {
                    return;  // a poll got in first
                }
                std::deque<ipc::MonitorEvent> dropped;  // freed after the lock
                auto queue = monitor.queue.write();
                if (monitor.queue.is_poisoned()) return;
                // A poll between the swap and the lock keeps what is queued.
                if (monitor.state.load(std::memory_order_acquire) == byte(MonitorState::Idle)) dropped.swap(*queue);
                return;
            }
            case MonitorState::Idle:
                return;
        }
    }
}

asio::awaitable<void> run_event_monitor(std::shared_ptr<EventMonitor> monitor, const runtime::Clock& clock) {
    auto next = clock.now() + EVENT_MONITOR_PERIOD;
    for (;;) {
        co_await clock.async_sleep_until(next, asio::use_awaitable);
        tick_event_monitor(*monitor);
        next += EVENT_MONITOR_PERIOD;  // a late tick leaves the grid where it was
    }
}

std::string_view fmt_change_source(ChangeSource source) {
    static constexpr std::array<std::string_view, 6> kNames{"Inventory", "Camera", "App",
                                                             "Pointer", "Accessibility", "InputMonitoring"};
    auto index = static_cast<std::size_t>(source);
    return index < kNames.size() ? kNames[index] : "Unknown";
}

}  // namespace quilmet::agent_core
