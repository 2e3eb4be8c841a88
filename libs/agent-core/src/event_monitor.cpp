#include "quilmet/agent-core/event_monitor.hpp"

#include <array>
#include <asio/use_awaitable.hpp>
#include <cstddef>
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

MonitorQueue::MonitorQueue() {
    for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

// A cell is free for the push at position p when its sequence is p, and holds the record for the
// pop at p when its sequence is p + 1; the pop frees it for the push one lap later.
bool MonitorQueue::try_push(ipc::MonitorEvent& event) {
    std::size_t position = tail_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[position % cells_.size()];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
        if (lag == 0) {
            if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                cell.value.emplace(std::move(event));
                cell.sequence.store(position + 1, std::memory_order_release);
                return true;
            }
        } else if (lag < 0) {
            return false;  // full: the cell still holds the record of the previous lap
        } else {
            position = tail_.load(std::memory_order_relaxed);  // another push took this one
        }
    }
}

void MonitorQueue::push(ipc::MonitorEvent event) {
    if (try_push(event)) return;
    // Full: the oldest goes (freed here, outside any cell), then one more try.
    { [[maybe_unused]] auto oldest = pop(); }
    (void)try_push(event);
}

std::optional<ipc::MonitorEvent> MonitorQueue::pop() {
    std::size_t position = head_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[position % cells_.size()];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto lag = static_cast<std::ptrdiff_t>(sequence - (position + 1));
        if (lag == 0) {
            if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                std::optional<ipc::MonitorEvent> taken = std::move(cell.value);
                cell.value.reset();
                cell.sequence.store(position + cells_.size(), std::memory_order_release);
                return taken;
            }
        } else if (lag < 0) {
            return std::nullopt;  // empty, or its push has not finished writing it
        } else {
            position = head_.load(std::memory_order_relaxed);  // another pop took this one
        }
    }
}

void record_monitor_event(EventMonitor& monitor, ipc::MonitorEvent event) {
    if (monitor.state.load(std::memory_order_acquire) == byte(MonitorState::Idle)) return;
    monitor.queue.push(std::move(event));
}

std::vector<ipc::MonitorEvent> drain_monitor_events(EventMonitor& monitor) {
    monitor.state.store(byte(MonitorState::Active), std::memory_order_release);
    std::vector<ipc::MonitorEvent> taken;
    taken.reserve(MONITOR_QUEUE_CAPACITY);  // nothing below allocates once records move
    std::lock_guard consumers(monitor.consumers);
    // At most one queue's worth, so a busy tap cannot keep the poll here; the rest waits for the next.
    while (taken.size() < MONITOR_QUEUE_CAPACITY) {
        auto event = monitor.queue.pop();
        if (!event) break;
        taken.push_back(std::move(*event));
    }
    return taken;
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
                std::lock_guard consumers(monitor.consumers);
                // A poll since the swap keeps what is still queued.
                while (monitor.state.load(std::memory_order_acquire) == byte(MonitorState::Idle)) {
                    if (!monitor.queue.pop()) break;
                }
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
