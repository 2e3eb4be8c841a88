#pragma once
// The armed session's change streams: each watcher's channel becomes a stream of WatcherEvent
// that ends with one Closed, and the six are merged into one that yields whichever source is
// ready. Each source keeps its own order; a watcher's last queued messages come before its Closed.
// A stream is polled by one task at a time and must outlive its waits.

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quilmet/agent-core/event_monitor.hpp"
#include "quilmet/agent-core/watchers/foreground_app.hpp"
#include "quilmet/agent-core/watchers/inventory.hpp"
#include "quilmet/inject/foreground.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/detail/wait.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent::lifecycle {

using agent_core::ChangeSource;

// One item of the armed session's change stream; the first six follow ChangeSource.
struct WatcherEvent {
    struct Inventory {
        agent_core::watchers::InventoryUpdate update;
        friend bool operator==(const Inventory&, const Inventory&) = default;
    };
    struct Camera {
        bool in_use = false;
        friend bool operator==(const Camera&, const Camera&) = default;
    };
    struct App {
        agent_core::watchers::ForegroundAppReport app;
        friend bool operator==(const App&, const App&) = default;
    };
    struct Pointer {
        inject::PointerContext context;
        friend bool operator==(const Pointer&, const Pointer&) = default;
    };
    struct Accessibility {
        bool granted = false;
        friend bool operator==(const Accessibility&, const Accessibility&) = default;
    };
    struct InputMonitoring {
        bool granted = false;
        friend bool operator==(const InputMonitoring&, const InputMonitoring&) = default;
    };
    // That source's channel has ended; its last item.
    struct Closed {
        ChangeSource source = ChangeSource::Inventory;
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    std::variant<Inventory, Camera, App, Pointer, Accessibility, InputMonitoring, Closed> value;
    friend bool operator==(const WatcherEvent&, const WatcherEvent&) = default;
};

// A stream of WatcherEvent over one source, or over several merged.
class WatcherEventStream {
  public:
    // An event; an empty event once finished; nothing while pending (after registering the waiter).
    using Poll = runtime::detail::UniqueFunction<std::optional<std::optional<WatcherEvent>>(
        const runtime::detail::WaiterPtr&)>;

    explicit WatcherEventStream(Poll poll) : poll_(std::move(poll)) {}
    WatcherEventStream(WatcherEventStream&&) noexcept = default;
    WatcherEventStream& operator=(WatcherEventStream&&) noexcept = default;

    std::optional<std::optional<WatcherEvent>> poll_next(const runtime::detail::WaiterPtr& waiter);
    bool finished() const { return finished_; }

    // Without waiting: an event, an empty event once finished, or nothing yet.
    std::optional<std::optional<WatcherEvent>> try_next() { return poll_next(nullptr); }
    // Blocks for the next event; empty once the stream has finished.
    std::optional<WatcherEvent> next();
    // Completes with (error_code, std::optional<WatcherEvent>) on the handler's executor.
    template <class Token>
    auto async_next(Token&& token) {
        return runtime::detail::async_wait<std::optional<WatcherEvent>>(
            std::forward<Token>(token), [this](const runtime::detail::WaiterPtr& w) { return poll_next(w); });
    }

  private:
    Poll poll_;
    bool finished_ = false;
};

// Every message of an unbounded watcher channel, in order, as the source's variant; then one
// Closed once every sender is gone and nothing is left.
WatcherEventStream channel_event_stream(runtime::Receiver<agent_core::watchers::InventoryUpdate> rx);
WatcherEventStream channel_event_stream(runtime::Receiver<agent_core::watchers::ForegroundAppReport> rx);
// Camera, Accessibility or InputMonitoring (the boolean sources).
WatcherEventStream channel_event_stream(runtime::Receiver<bool> rx, ChangeSource source);

// The newest pointer context each time the watch moves past what this stream saw (several
// changes between two polls give one event); then one Closed once the sender is gone.
WatcherEventStream pointer_event_stream(runtime::WatchReceiver<inject::PointerContext> rx);

// The streams' events as they become ready, from a fresh random start at each poll so no source
// starves another. A finished stream leaves the merge; the merge finishes when all have.
WatcherEventStream merge_event_streams(std::vector<WatcherEventStream> streams);

}  // namespace quilmet::agent::lifecycle
