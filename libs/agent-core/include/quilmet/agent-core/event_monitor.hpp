#pragma once
// The event monitor: lets an RPC client see the input events the hook handler observes. It
// records only while a client keeps polling, goes idle by itself two ticks after the last poll
// and then drops what it holds. Recording while idle costs one atomic load and takes no lock;
// recording while active takes no lock either, so a poll in progress neither holds up the event
// tap nor costs it an event.

#include <fmt/format.h>

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "quilmet/ipc/records.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core {

enum class MonitorState : std::uint8_t { Idle = 0, Active = 1, Expiring = 2 };

inline constexpr std::size_t MONITOR_QUEUE_CAPACITY = 256;
inline constexpr std::chrono::seconds EVENT_MONITOR_PERIOD{3};

// A bounded first-in, first-out queue that any number of threads push to and pop from without a
// lock. Each cell's sequence number says whose turn it is: a push or a pop claims its cell with
// one compare-and-swap on its end's counter, moves the record, and hands the cell on.
class MonitorQueue {
  public:
    MonitorQueue();
    MonitorQueue(const MonitorQueue&) = delete;
    MonitorQueue& operator=(const MonitorQueue&) = delete;

    // Appends `event`; a full queue drops its oldest record first. Never waits. Should a pop on
    // another thread be caught in the middle of freeing the cell this push needs, the new record is
    // dropped instead of waiting for it.
    void push(ipc::MonitorEvent event);
    // The oldest record. Nothing when empty, or when the oldest is still being written by a push
    // on another thread (a later pop gets it).
    std::optional<ipc::MonitorEvent> pop();

  private:
    bool try_push(ipc::MonitorEvent& event);

    struct Cell {
        std::atomic<std::size_t> sequence{0};
        std::optional<ipc::MonitorEvent> value;
    };
    std::array<Cell, MONITOR_QUEUE_CAPACITY> cells_;
    alignas(64) std::atomic<std::size_t> tail_{0};  // the next push's position
    alignas(64) std::atomic<std::size_t> head_{0};  // the next pop's position
};

// Shared by the hook handler, the RPC method and run_event_monitor.
struct EventMonitor {
    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(MonitorState::Idle)};
    MonitorQueue queue;  // oldest first
    // Taken by a drain and by a tick's clearing, so that the two never interleave; recording
    // never takes it.
    std::mutex consumers;
};

// Throws "EventMonitor stores only MonitorState discriminants" for any other byte.
MonitorState decode_monitor_state(std::uint8_t value);

// From the hook handler, never waiting and taking no lock: dropped while idle; the oldest goes
// when 256 are queued.
void record_monitor_event(EventMonitor& monitor, ipc::MonitorEvent event);
// From the RPC method: marks the monitor active, then takes every queued event, oldest first.
std::vector<ipc::MonitorEvent> drain_monitor_events(EventMonitor& monitor);
// One tick of run_event_monitor: Active becomes Expiring; Expiring becomes Idle and empties the
// queue, stopping as soon as a poll has made it active again.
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
