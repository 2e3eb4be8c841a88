#pragma once
// The event monitor: lets an RPC client see the input events the hook handler observes. It
// records only while a client keeps polling, goes idle by itself two ticks after the last poll
// and then drops what it holds. Recording while idle costs one atomic load and takes no lock.

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "quilmet/ipc/records.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/rw_cell.hpp"

namespace quilmet::agent_core {

enum class MonitorState : std::uint8_t { Idle = 0, Active = 1, Expiring = 2 };

inline constexpr std::size_t MONITOR_QUEUE_CAPACITY = 256;
inline constexpr std::chrono::seconds EVENT_MONITOR_PERIOD{3};

// Shared by the hook handler, the RPC method and run_event_monitor.
struct EventMonitor {
    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(MonitorState::Idle)};
    // Oldest first; poisoned when an exception leaves a write section.
    runtime::RwCell<std::deque<ipc::MonitorEvent>> queue;
};

// Throws "EventMonitor stores only MonitorState discriminants" for any other byte.
MonitorState decode_monitor_state(std::uint8_t value);

// From the hook handler, never waiting: dropped while idle, while another thread holds the queue
// or once it is poisoned; the oldest goes when 256 are queued.
void record_monitor_event(EventMonitor& monitor, ipc::MonitorEvent event);
// From the RPC method: marks the monitor active, then takes every queued event, oldest first.
std::vector<ipc::MonitorEvent> drain_monitor_events(EventMonitor& monitor);
// One tick of run_event_monitor: Active becomes Expiring; Expiring becomes Idle and empties the
// queue unless a poll came in before the queue was locked.
void tick_event_monitor(EventMonitor& monitor);
// Ticks every 3 s from 3 s after the start; late ticks fire at once, one after another, on the
// same grid. Runs until its runtime drops it; `clock` must outlive it.
asio::awaitable<void> run_event_monitor(std::shared_ptr<EventMonitor> monitor, const runtime::Clock& clock);

// The state watcher a change of the armed session came from.
enum class ChangeSource : std::uint8_t {
    Inventory = 0,
    Camera = 1,
    App = 2,
    Pointer = 3,
    Accessibility = 4,
    InputMonitoring = 5,
};

// The variant name.
std::string_view fmt_change_source(ChangeSource source);

}  // namespace quilmet::agent_core

template <>
struct fmt::formatter<quilmet::agent_core::ChangeSource> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(quilmet::agent_core::ChangeSource source, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(quilmet::agent_core::fmt_change_source(source), ctx);
    }
};
