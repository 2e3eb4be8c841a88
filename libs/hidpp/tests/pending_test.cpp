/*
 * Exercises the pending-request table on its own, with no channel or transport: entries are
 * registered, replies dispatched and requests retired at hand-picked times, and the tests then
 * look at what is in flight, what is owed as a late reply and who was woken. Receivers and parked
 * waiters are coroutines on the fixture's io_context, so their results show up only after run()
 * has polled it. Time is a plain argument, T0 or an offset from it, so expiry is tested without
 * sleeping.
 */
#include "quilmet/hidpp/pending.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace quilmet::hidpp {
namespace {

using namespace std::chrono_literals;

const TimePoint T0 = TimePoint{} + std::chrono::hours(1);
constexpr Header kA{0x01, 0x05, 0x1A};
constexpr Header kB{0x01, 0x05, 0x1B};  // same call, another software id

// The header alone decides whether the default matcher accepts a message; p0 exists to make two
// requests with one header differ in content.
HidppMessage msg(Header h, std::uint8_t p0 = 0) {
    std::array<std::uint8_t, 1> p{p0};
    return HidppMessage::make_short(h[0], h[1], h[2], p);
}

// Table work with one-shots whose receivers can be read back by running the context.
class PendingTableTest : public ::testing::Test {
protected:
    // The outer optional tells whether the receiver has finished, the inner one whether it got a
    // message or was closed without one. The value is shared so that the detached coroutine can
    // still write to it after the Slot is gone.
    struct Slot {
        std::shared_ptr<std::optional<std::optional<HidppMessage>>> got =
            std::make_shared<std::optional<std::optional<HidppMessage>>>();
    };

    // With a slot, a detached coroutine takes over the receiver and stores what arrives. Without
    // one, the receiver is destroyed when this function returns, so the entry then has a sender
    // nobody listens to.
    PendingEntry entry(std::uint64_t id, Header h, Slot* slot = nullptr, bool repeatable = false, std::uint8_t p0 = 0,
                       ReplyMatcher matcher = nullptr) {
        auto [tx, rx] = detail::make_oneshot<HidppMessage>();
        if (slot != nullptr) {
            asio::co_spawn(
                ctx, [rx = std::move(rx), got = slot->got]() mutable -> asio::awaitable<void> {
                    got->emplace(co_await rx.wait());
                }, asio::detached);
        }
        if (!matcher) matcher = [h](const HidppMessage& m) { return m.header() == h; };
        return PendingEntry{std::move(matcher), id, 0, std::move(tx), h, msg(h, p0), repeatable};
    }
    // A parked waiter; the flag turns true when it is woken (sent or dropped).
    std::shared_ptr<bool> park() {
        auto woken = std::make_shared<bool>(false);
        auto [tx, rx] = detail::make_oneshot<void>();
        table.lock_table()->parked_waiters.push_back(std::move(tx));
        asio::co_spawn(
            ctx, [rx = std::move(rx), woken]() mutable -> asio::awaitable<void> {
                co_await rx.wait();
                *woken = true;
            }, asio::detached);
        return woken;
    }
    RegistrationResult register_entry(PendingEntry e, TimePoint now = T0) {
        // The lock is held for the whole call, because pruning, matching and adding must see one
        // state of the table.
        auto locked = table.lock_table();
        return prune_and_match_pending(*locked, std::move(e), now);
    }
    // Bypasses registration, so a test can plant a late entry with any deadline, even one already
    // past, and any number of owed replies.
    void add_late(Header h, TimePoint deadline, std::uint64_t remaining = 1, std::uint8_t p0 = 0) {
        table.lock_table()->late_replies.push_back(
            LateReplyEntry{deadline, [h](const HidppMessage& m) { return m.header() == h; }, remaining, h, msg(h, p0)});
    }
    void run() {
        // poll() can leave the context stopped once it runs out of work, and a stopped context
        // runs nothing; restarting first lets run() be called again and again.
        ctx.restart();
        ctx.poll();
    }

    asio::io_context ctx;
    PendingTable table;
};

TEST_F(PendingTableTest, RegistrationAgainstHeadersInFlightAndOutstanding) {
    EXPECT_TRUE(std::holds_alternative<Registered>(register_entry(entry(1, kA))));
    // Same header in flight: handed back.
    auto second = register_entry(entry(2, kA));
    ASSERT_TRUE(std::holds_alternative<HeaderInFlight>(second));
    EXPECT_EQ(std::get<HeaderInFlight>(second).entry.request_id, 2u);
    // Another software id is another header.
    EXPECT_TRUE(std::holds_alternative<Registered>(register_entry(entry(3, kB))));
    // Ids 1 and 3 are in; the refused id 2 left nothing behind.
    EXPECT_EQ(table.lock_table()->in_flight.size(), 2u);

    // A header not in flight, so the outcome below depends on the late entry alone.
    constexpr Header kC{0x02, 0x00, 0x10};
    add_late(kC, T0 + 300ms);
    auto blocked = register_entry(entry(4, kC));
    ASSERT_TRUE(std::holds_alternative<RepliesOutstanding>(blocked));
    EXPECT_EQ(std::get<RepliesOutstanding>(blocked).deadline, T0 + 300ms);
    // A deadline equal to now is expired: pruned, it no longer blocks.
    EXPECT_TRUE(std::holds_alternative<Registered>(register_entry(entry(5, kC), T0 + 300ms)));
    EXPECT_TRUE(table.lock_table()->late_replies.empty());
}

TEST_F(PendingTableTest, RepeatableIdenticalRequestAbsorbsTheLateEntry) {
    add_late(kA, T0 + 1s, /*remaining=*/2, /*p0=*/7);
    // Different parameters: blocked even when repeatable.
    EXPECT_TRUE(std::holds_alternative<RepliesOutstanding>(register_entry(entry(1, kA, nullptr, true, 8))));
    // Not repeatable: blocked.
    EXPECT_TRUE(std::holds_alternative<RepliesOutstanding>(register_entry(entry(2, kA, nullptr, false, 7))));
    // Repeatable and identical: registered, owing the late entry's remaining replies.
    EXPECT_TRUE(std::holds_alternative<Registered>(register_entry(entry(3, kA, nullptr, true, 7))));
    // The lock is held to the end of the test, so no helper that locks the table may be called
    // below.
    auto locked = table.lock_table();
    EXPECT_TRUE(locked->late_replies.empty());
    ASSERT_EQ(locked->in_flight.size(), 1u);
    // Both owed replies moved from the late entry to the request: it takes the first match, and
    // two more are to be swallowed after it.
    EXPECT_EQ(locked->in_flight[0].extra_reply_count, 2u);
}

TEST_F(PendingTableTest, DispatchPrefersTheOldestInFlightThenLateEntries) {
    // Matches everything, so both requests would accept the kA reply and only their order can
    // decide between them.
    auto any = [](const HidppMessage&) { return true; };
    Slot older, newer;
    ASSERT_TRUE(std::holds_alternative<Registered>(register_entry(entry(1, kA, &older, false, 0, any))));
    ASSERT_TRUE(std::holds_alternative<Registered>(register_entry(entry(2, kB, &newer, false, 0, any))));
    add_late(kA, T0 - 1s);  // expired but never pruned
    auto woken = park();
    run();

    auto d = dispatch_reply(table, msg(kA), T0);
    EXPECT_EQ(d.completed, 1u);
    EXPECT_FALSE(d.stale);
    EXPECT_EQ(d.pending_count, 2u);  // counted before removal
    run();
    ASSERT_TRUE(older.got->has_value());
    EXPECT_EQ(**older.got, msg(kA));
    EXPECT_FALSE(newer.got->has_value());
    EXPECT_TRUE(*woken);

    // Newer in flight still beats the late entry that would also match.
    d = dispatch_reply(table, msg(kA), T0);
    EXPECT_EQ(d.completed, 2u);
    // Nothing in flight: the expired late entry still swallows it.
    woken = park();
    run();
    d = dispatch_reply(table, msg(kA), T0);
    EXPECT_FALSE(d.completed);
    EXPECT_TRUE(d.stale);
    EXPECT_EQ(d.pending_count, 0u);
    run();
    EXPECT_TRUE(*woken);
    EXPECT_TRUE(table.lock_table()->late_replies.empty());
    // Nobody wants it now.
    d = dispatch_reply(table, msg(kA), T0);
    EXPECT_FALSE(d.completed || d.stale);
}

TEST_F(PendingTableTest, ExtraRepliesAreSwallowedAfterTheReply) {
    auto e = entry(1, kA);
    e.extra_reply_count = 2;
    ASSERT_TRUE(std::holds_alternative<Registered>(register_entry(std::move(e))));
    EXPECT_EQ(dispatch_reply(table, msg(kA), T0).completed, 1u);
    {
        auto locked = table.lock_table();
        ASSERT_EQ(locked->late_replies.size(), 1u);
        // The two replies still owed outlive the request as a late entry, whose window starts at
        // the dispatch time.
        EXPECT_EQ(locked->late_replies[0].remaining, 2u);
        EXPECT_EQ(locked->late_replies[0].deadline, T0 + kLateReplyWindow);
    }
    auto woken = park();
    run();
    // Takes the count from 2 to 1, so the header stays held and no waiter is woken. The next reply
    // takes it to 0, which removes the entry and wakes the waiter.
    EXPECT_TRUE(dispatch_reply(table, msg(kA), T0).stale);
    run();
    EXPECT_FALSE(*woken);  // one still owed
    EXPECT_TRUE(dispatch_reply(table, msg(kA), T0).stale);
    run();
    EXPECT_TRUE(*woken);
    EXPECT_TRUE(table.lock_table()->late_replies.empty());
    EXPECT_FALSE(dispatch_reply(table, msg(kA), T0).stale);
}

TEST_F(PendingTableTest, RetireLeavesALateEntryClosesTheSlotAndWakes) {
    Slot slot;
    auto e = entry(7, kA, &slot);
    e.extra_reply_count = 1;
    ASSERT_TRUE(std::holds_alternative<Registered>(register_entry(std::move(e))));
    auto woken = park();
    run();
    EXPECT_TRUE(retire_pending_request(table, 7, T0));
    run();
    ASSERT_TRUE(slot.got->has_value());
    EXPECT_FALSE(slot.got->value().has_value());  // closed without a reply
    EXPECT_TRUE(*woken);
    {
        auto locked = table.lock_table();
        EXPECT_TRUE(locked->in_flight.empty());
        ASSERT_EQ(locked->late_replies.size(), 1u);
        EXPECT_EQ(locked->late_replies[0].deadline, T0 + 1s);
        // One for the request's own reply, which has not come, plus the one extra it already owed:
        // 1 + 1 = 2.
        EXPECT_EQ(locked->late_replies[0].remaining, 2u);
    }
    // Already gone: nothing more.
    EXPECT_FALSE(retire_pending_request(table, 7, T0));
}

TEST_F(PendingTableTest, ReplyToAGoneWaiterStillCompletesAndWakes) {
    {
        auto e = entry(1, kA);  // its receiver is dropped at once
        ASSERT_TRUE(std::holds_alternative<Registered>(register_entry(std::move(e))));
    }
    auto woken = park();
    run();
    // Completion is decided by the table, not by delivery: a send that reaches no receiver still
    // ends the entry and frees its header.
    auto d = dispatch_reply(table, msg(kA), T0);
    EXPECT_EQ(d.completed, 1u);
    run();
    EXPECT_TRUE(*woken);
    EXPECT_TRUE(table.lock_table()->in_flight.empty());
}

}  // namespace
}  // namespace quilmet::hidpp
