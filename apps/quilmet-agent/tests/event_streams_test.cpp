/*
 * Checks that values sent on watcher channels come out as events, that a dropped sender ends its
 * stream with one Closed event, and that several streams merge into one. The tests work from the
 * sending side: they queue values, destroy the sender and read the stream. A read with try_next()
 * has three outcomes: an empty outer optional means nothing is queued yet, an empty inner one
 * means the stream has ended, and otherwise an event is there. The merged stream is also read by a
 * coroutine that has to be woken from another thread.
 */
#include "quilmet/agent/lifecycle/event_streams.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <thread>

namespace quilmet::agent::lifecycle {
namespace {

namespace watchers = agent_core::watchers;
using Event = WatcherEvent;

Event closed(ChangeSource source) {
    return {Event::Closed{source}};
}

// Takes everything a finished stream yields without waiting.
std::vector<Event> drain(WatcherEventStream& stream) {
    std::vector<Event> out;
    for (;;) {
        auto r = stream.try_next();
        // Stops both on "nothing yet" and on "ended", so a caller that cares which one it was
        // checks finished() afterwards.
        if (!r || !*r) return out;
        out.push_back(std::move(**r));
    }
}

TEST(ChannelEventStream, QueuedMessagesComeBeforeOneClosed) {
    struct Case {
        const char* name;
        ChangeSource source;
        // A captureless lambda converts to this plain function pointer, which lets one table build
        // a different event type per row from the same bool.
        Event (*event)(bool);
    };
    const Case cases[] = {
        {"camera", ChangeSource::Camera, [](bool v) { return Event{Event::Camera{v}}; }},
        {"accessibility", ChangeSource::Accessibility, [](bool v) { return Event{Event::Accessibility{v}}; }},
        {"input monitoring", ChangeSource::InputMonitoring,
         [](bool v) { return Event{Event::InputMonitoring{v}}; }},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = runtime::unbounded_channel<bool>();
        auto stream = channel_event_stream(std::move(rx), c.source);
        // With the sender alive and the queue empty, the outer optional is empty; an ended stream
        // would give a filled outer one.
        EXPECT_FALSE(stream.try_next()) << c.name << ": nothing yet";
        ASSERT_TRUE(tx.send(true));
        ASSERT_TRUE(tx.send(false));
        // The repeated false must come out twice: unlike the pointer stream, a channel stream
        // drops no equal neighbours.
        ASSERT_TRUE(tx.send(false));
        { auto gone = std::move(tx); }
        EXPECT_EQ(drain(stream),
                  (std::vector<Event>{c.event(true), c.event(false), c.event(false), closed(c.source)}))
            << c.name;
        EXPECT_TRUE(stream.finished());
        // Reading past the end is allowed and gives the inner empty optional again, not a second
        // Closed.
        auto after = stream.try_next();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after) << c.name << ": Closed only once";
    }

    auto [inventory_tx, inventory_rx] = runtime::unbounded_channel<watchers::InventoryUpdate>();
    auto inventory = channel_event_stream(std::move(inventory_rx));
    watchers::InventoryUpdate update{watchers::InventorySnapshot{{}, {}, true}};
    ASSERT_TRUE(inventory_tx.send(update));
    { auto gone = std::move(inventory_tx); }
    EXPECT_EQ(drain(inventory),
              (std::vector<Event>{{Event::Inventory{update}}, closed(ChangeSource::Inventory)}));

    auto [app_tx, app_rx] = runtime::unbounded_channel<watchers::ForegroundAppReport>();
    auto app = channel_event_stream(std::move(app_rx));
    ASSERT_TRUE(app_tx.send(inject::ForegroundApp{"com.example.a", "A"}));
    // A report of no foreground app is an ordinary event with an empty value and must not be taken
    // for the end of the stream.
    ASSERT_TRUE(app_tx.send(std::nullopt));
    { auto gone = std::move(app_tx); }
    EXPECT_EQ(drain(app), (std::vector<Event>{{Event::App{inject::ForegroundApp{"com.example.a", "A"}}},
                                              {Event::App{std::nullopt}},
                                              closed(ChangeSource::App)}));
}

TEST(PointerEventStream, CoalescesToTheNewestThenClosesOnce) {
    // Held in an optional so that reset() can destroy the sender in the middle of the test, which
    // is what closes the stream.
    auto sender = std::make_optional<runtime::WatchSender<inject::PointerContext>>(inject::PointerContext{});
    auto stream = pointer_event_stream(sender->subscribe());
    EXPECT_FALSE(stream.try_next()) << "the initial value counts as seen";

    inject::PointerContext last{inject::ForegroundApp{"com.example.b", "B"}, inject::pointer::Window{42, 7}};
    sender->send_replace(inject::PointerContext{std::nullopt, inject::pointer::Desktop{}});
    sender->send_replace(last);
    // Two values were set with no read between them, so only the second one is delivered. No
    // Closed follows while the sender lives.
    EXPECT_EQ(drain(stream), (std::vector<Event>{{Event::Pointer{last}}}));

    // A value set just before the sender goes is still unread at that point and has to be
    // delivered ahead of Closed.
    sender->send_replace(inject::PointerContext{});
    sender.reset();
    EXPECT_EQ(drain(stream), (std::vector<Event>{{Event::Pointer{inject::PointerContext{}}},
                                                 closed(ChangeSource::Pointer)}));
    EXPECT_TRUE(stream.finished());
}

TEST(MergedEventStream, YieldsEverySourceInItsOwnOrderAndEndsWithTheLast) {
    auto [inventory_tx, inventory_rx] = runtime::unbounded_channel<watchers::InventoryUpdate>();
    auto [camera_tx, camera_rx] = runtime::unbounded_channel<bool>();
    auto [app_tx, app_rx] = runtime::unbounded_channel<watchers::ForegroundAppReport>();
    auto pointer = std::make_optional<runtime::WatchSender<inject::PointerContext>>(inject::PointerContext{});
    auto [ax_tx, ax_rx] = runtime::unbounded_channel<bool>();
    auto [im_tx, im_rx] = runtime::unbounded_channel<bool>();

    std::vector<WatcherEventStream> streams;
    streams.push_back(channel_event_stream(std::move(inventory_rx)));
    streams.push_back(channel_event_stream(std::move(camera_rx), ChangeSource::Camera));
    streams.push_back(channel_event_stream(std::move(app_rx)));
    streams.push_back(pointer_event_stream(pointer->subscribe()));
    streams.push_back(channel_event_stream(std::move(ax_rx), ChangeSource::Accessibility));
    streams.push_back(channel_event_stream(std::move(im_rx), ChangeSource::InputMonitoring));
    auto merged = merge_event_streams(std::move(streams));

    // Camera keeps sending; the others each have one message waiting: none of them starves.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(camera_tx.send(i % 2 == 0));
    ASSERT_TRUE(inventory_tx.send(watchers::InventoryUpdate{watchers::InventoryUpdate::ReplaySettings{}}));
    ASSERT_TRUE(app_tx.send(std::nullopt));
    pointer->send_replace(inject::PointerContext{std::nullopt, inject::pointer::Desktop{}});
    ASSERT_TRUE(ax_tx.send(true));
    ASSERT_TRUE(im_tx.send(true));
    std::size_t others = 0;
    std::vector<bool> camera_seen;
    // 120 reads are fewer than the 200 camera messages, so something is queued at each step and an
    // empty result is a failure. With the five others served, 115 camera events are taken here and
    // 85 stay queued.
    for (int taken = 0; taken < 120; ++taken) {
        auto r = merged.try_next();
        ASSERT_TRUE(r && *r);
        if (auto* cam = std::get_if<Event::Camera>(&(*r)->value)) {
            camera_seen.push_back(cam->in_use);
        } else {
            ++others;
        }
    }
    EXPECT_EQ(others, 5u) << "each other source was served within 120 events";

    // The camera's and app's channels end while the others stay open: the merge goes on.
    { auto gone = std::move(camera_tx); }
    { auto gone = std::move(app_tx); }
    // Counted per source instead of compared as a list, because the order between different
    // sources is not fixed.
    std::map<ChangeSource, int> closes;
    for (;;) {
        auto r = merged.try_next();
        ASSERT_TRUE(r) << "the merge must not wait while events are queued";
        ASSERT_TRUE(*r) << "two sources are still open";
        if (auto* c = std::get_if<Event::Closed>(&(*r)->value)) {
            ++closes[c->source];
            // Counts distinct sources, so the loop ends once both Camera and App have closed, in
            // either order.
            if (closes.size() == 2) break;
            continue;
        }
        // App's single message was taken in the first 120 reads, so whatever is not a Closed here
        // must be one of the remaining camera events.
        auto* cam = std::get_if<Event::Camera>(&(*r)->value);
        ASSERT_TRUE(cam);
        camera_seen.push_back(cam->in_use);
    }
    EXPECT_EQ(closes, (std::map<ChangeSource, int>{{ChangeSource::Camera, 1}, {ChangeSource::App, 1}}));
    // 115 from the first loop and 85 from the second; the alternating values then prove that none
    // was lost, doubled or reordered.
    ASSERT_EQ(camera_seen.size(), 200u) << "every camera message came before its Closed";
    for (std::size_t i = 0; i < camera_seen.size(); ++i) ASSERT_EQ(camera_seen[i], i % 2 == 0) << i;
    EXPECT_FALSE(merged.try_next()) << "the rest are open and quiet";

    // A waiting task is woken by the last closes, then the merge finishes.
    asio::io_context io;
    std::vector<Event> tail;
    bool ended = false;
    // The lambda stays a named local because the coroutine reaches its captures through the lambda
    // object, which must live until the coroutine ends.
    auto reader = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto event = co_await merged.async_next(asio::use_awaitable);
            if (!event) break;
            tail.push_back(std::move(*event));
        }
        ended = true;
    };
    asio::co_spawn(io, reader(), asio::detached);
    // Runs the reader up to its suspended async_next(), so that the closes below have to wake a
    // waiting task. The suspended coroutine counts as outstanding work, so the context is not
    // stopped and run() needs no restart().
    io.poll();
    EXPECT_TRUE(tail.empty());
    // From another thread, as the watchers end.
    auto senders = std::make_tuple(std::move(inventory_tx), std::move(ax_tx), std::move(im_tx));
    std::thread closer([&] {
        pointer.reset();
        auto gone = std::move(senders);
    });
    closer.join();
    // Returns once the reader has ended; a missed wake-up would leave it blocked here.
    io.run();
    EXPECT_TRUE(ended);
    std::map<ChangeSource, int> last_closes;
    for (const auto& e : tail) {
        if (auto* c = std::get_if<Event::Closed>(&e.value)) ++last_closes[c->source];
    }
    EXPECT_EQ(last_closes, (std::map<ChangeSource, int>{{ChangeSource::Inventory, 1},
                                                        {ChangeSource::Pointer, 1},
                                                        {ChangeSource::Accessibility, 1},
                                                        {ChangeSource::InputMonitoring, 1}}));
    // The map counts only Closed events, so the total rules out any other event in the tail, four
    // closes being all that is left.
    EXPECT_EQ(tail.size(), 4u);
}

}  // namespace
}  // namespace quilmet::agent::lifecycle
