/*
 * Turns the watchers' channels into one stream of `WatcherEvent` that is read by polling. A poll
 * has three answers: an empty outer optional means nothing yet, an empty inner one means the
 * stream has ended, and otherwise there is an event. The adapters for single channels deliver
 * their messages, then one `Closed` event naming the source, then the end. `merge_event_streams`
 * polls several such streams with the same waiter and ends when all of them have.
 */
#include "quilmet/agent/lifecycle/event_streams.hpp"

#include <memory>
#include <random>

namespace quilmet::agent::lifecycle {

namespace {

using runtime::detail::WaiterPtr;
using PollResult = std::optional<std::optional<WatcherEvent>>;

// Built explicitly, because returning a bare `std::nullopt` as a `PollResult` means "nothing yet",
// not "ended".
PollResult finished_result() {
    return PollResult(std::optional<WatcherEvent>());
}
PollResult ready(WatcherEvent event) {
    return PollResult(std::optional<WatcherEvent>(std::move(event)));
}

WatcherEvent bool_event(ChangeSource source, bool value) {
    switch (source) {
        case ChangeSource::Camera:
            return {WatcherEvent::Camera{value}};
        case ChangeSource::Accessibility:
            return {WatcherEvent::Accessibility{value}};
        // Any source other than the two above becomes an input-monitoring event, so callers must
        // not pass a source whose values are not booleans.
        default:
            return {WatcherEvent::InputMonitoring{value}};
    }
}

// Messages until the channel ends, then Closed once.
template <class T, class Make>
WatcherEventStream channel_stream(runtime::Receiver<T> rx, ChangeSource source, Make make) {
    // Held through a shared pointer, so copies of the poll function would read from the same
    // receiver.
    auto channel = std::make_shared<runtime::Receiver<T>>(std::move(rx));
    return WatcherEventStream(
        [channel, source, make, closed = false](const WaiterPtr& waiter) mutable -> PollResult {
            if (closed) return finished_result();
            auto r = channel->poll_recv(waiter);
            if (!r) return std::nullopt;
            if (!*r) {
                // Remembered, so that the next poll reports the end instead of a second `Closed`.
                closed = true;
                return ready({WatcherEvent::Closed{source}});
            }
            return ready(make(std::move(**r)));
        });
}

// `n` must not be 0, because `n - 1` would wrap; the merge returns before calling this with an
// empty list. The engine is per thread and needs no lock.
std::size_t random_start(std::size_t n) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

}  // namespace

PollResult WatcherEventStream::poll_next(const WaiterPtr& waiter) {
    if (finished_) return finished_result();
    auto r = poll_(waiter);
    if (!r) return std::nullopt;
    // Latched, so the poll function is not called again after its end, and so the merge can skip
    // this stream through `finished()`.
    if (!*r) finished_ = true;
    return r;
}

// The blocking form of `poll_next` for callers outside a coroutine. It holds up the calling
// thread; an empty result means the stream has ended.
std::optional<WatcherEvent> WatcherEventStream::next() {
    return *runtime::detail::block_on([&](const WaiterPtr& w) { return poll_next(w); }, nullptr, {});
}

WatcherEventStream channel_event_stream(runtime::Receiver<agent_core::watchers::InventoryUpdate> rx) {
    return channel_stream(std::move(rx), ChangeSource::Inventory,
                          [](agent_core::watchers::InventoryUpdate update) {
                              return WatcherEvent{WatcherEvent::Inventory{std::move(update)}};
                          });
}

WatcherEventStream channel_event_stream(runtime::Receiver<agent_core::watchers::ForegroundAppReport> rx) {
    return channel_stream(std::move(rx), ChangeSource::App,
                          [](agent_core::watchers::ForegroundAppReport app) {
                              return WatcherEvent{WatcherEvent::App{std::move(app)}};
                          });
}

WatcherEventStream channel_event_stream(runtime::Receiver<bool> rx, ChangeSource source) {
    return channel_stream(std::move(rx), source, [source](bool value) { return bool_event(source, value); });
}

// A watch holds just its newest value, so several changes between two polls arrive as one event
// with the last of them.
WatcherEventStream pointer_event_stream(runtime::WatchReceiver<inject::PointerContext> rx) {
    auto watch = std::make_shared<runtime::WatchReceiver<inject::PointerContext>>(std::move(rx));
    return WatcherEventStream([watch, closed = false](const WaiterPtr& waiter) mutable -> PollResult {
        if (closed) return finished_result();
        auto changed = watch->poll_changed(waiter);
        if (!changed) return std::nullopt;
        if (!*changed) {
            closed = true;
            return ready({WatcherEvent::Closed{ChangeSource::Pointer}});
        }
        // The newest value, marking its version seen: a change after poll_changed is in it.
        auto current = watch->borrow_and_update();
        return ready({WatcherEvent::Pointer{*current}});
    });
}

WatcherEventStream merge_event_streams(std::vector<WatcherEventStream> streams) {
    auto sources = std::make_shared<std::vector<WatcherEventStream>>(std::move(streams));
    return WatcherEventStream([sources](const WaiterPtr& waiter) -> PollResult {
        auto& all = *sources;
        const std::size_t n = all.size();
        if (n == 0) return finished_result();
        // A different start for each poll keeps a busy stream from starving the ones behind it.
        // With 6 streams and start 4 the order is 4, 5, 0, 1, 2, 3.
        const std::size_t start = random_start(n);
        bool any_left = false;
        for (std::size_t k = 0; k < n; ++k) {
            auto& stream = all[(start + k) % n];
            if (stream.finished()) continue;
            auto r = stream.poll_next(waiter);
            // The loop goes on after a pending stream because the waiter has to be handed to every
            // open stream; otherwise an event on a later one would not wake the reader.
            if (!r) {
                any_left = true;
                continue;
            }
            // A stream that ends during this poll falls through: it yields no event and does not
            // count as left.
            if (*r) return r;
        }
        if (!any_left) return finished_result();
        return std::nullopt;
    });
}

}  // namespace quilmet::agent::lifecycle
