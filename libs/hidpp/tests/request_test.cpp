/*
 * Runs whole requests over a channel with a fake transport and a clock moved by hand, covering
 * replies, timeouts, parking, late replies and cancellation. A spawned request registers and
 * writes at the next poll(); a reply, a clock step or a cancellation then ends it, and run_until()
 * drives the context until the result is there. Incoming reports are handled on a reader thread,
 * so checks on stale or received reports come after wait_received(). The observer's outcomes and
 * the captured logs show the same events from outside the request.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "channel_fixture.hpp"

namespace quilmet::hidpp::test {
namespace {

using namespace std::chrono_literals;
using quilmet::testing::FakeHidTransport;
using quilmet::testing::LogCapture;
using Outcomes = std::vector<std::pair<std::uint64_t, RequestOutcomeCode>>;

constexpr Header kH{0x01, 0x05, 0x1A};
constexpr Header kOtherSwId{0x01, 0x05, 0x1B};

class RequestTest : public ChannelFixture {
  protected:
    // The listener can be added only once open() has created the channel.
    void SetUp() override {
        open();
        channel->listeners()->insert(1, listener);
    }
    // Waits until the reader has handled `n` reports in all.
    void wait_received(std::size_t n) { listener->wait_for(n); }
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};

TEST_F(RequestTest, ReplyCompletesWithIdsFromOneAndOneOutcomeEach) {
    LogCapture logs;
    // The id doubles as the request's parameter and as the total number of reports received by the
    // end of the round.
    for (std::uint64_t id : {1u, 2u}) {
        auto result = spawn_request(kH, static_cast<std::uint8_t>(id));
        poll();
        reply(kH, 0x40);
        run_until([&] { return result->has_value(); });
        ASSERT_TRUE(**result);
        EXPECT_EQ((**result)->params()[0], 0x40);
        // The result can be ready before the reader has finished with the report; without this
        // wait its Received observation might be missing from seen() below.
        wait_received(id);
    }
    // Received comes from the reader thread, so it may land either side of the outcome.
    auto seen = observer->seen();
    ASSERT_EQ(seen.size(), 6u);
    for (std::uint64_t id : {1u, 2u}) {
        std::vector<ObservationKind> kinds;
        for (const auto& o : seen) {
            if (o.request == id) kinds.push_back(o.kind);
        }
        ASSERT_EQ(kinds.size(), 3u);
        // Sent must come first, since nothing can be answered before it is written. The other two
        // are only counted, as their order is not fixed.
        EXPECT_EQ(kinds[0], ObservationKind::Sent);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ObservationKind::Received), 1);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ObservationKind::Request), 1);
    }
    EXPECT_EQ(observer->outcomes(),
              (Outcomes{{1, RequestOutcomeCode::Response}, {2, RequestOutcomeCode::Response}}));
    auto responses = logs.find("hidpp response", "hidpp::channel::pending");
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(*responses[0].field("dev"), "1");
    EXPECT_EQ(*responses[0].field("feat"), "5");
}

TEST_F(RequestTest, TimeoutThenTheLateReplyIsSwallowed) {
    LogCapture logs;
    auto result = spawn_request(kH);
    poll();
    // One nanosecond before the deadline the request must still be waiting; the next step lands
    // exactly on it and ends it.
    clock.advance(kRequestTimeout - 1ns);
    poll();
    EXPECT_FALSE(result->has_value());
    clock.advance(1ns);
    run_until([&] { return result->has_value(); });
    EXPECT_TRUE((*result)->error().is<HidppError::Timeout>());
    EXPECT_EQ(observer->kinds(),
              (std::vector<ObservationKind>{ObservationKind::Sent, ObservationKind::Request}));
    EXPECT_EQ(observer->outcomes(), (Outcomes{{1, RequestOutcomeCode::Timeout}}));
    auto none = logs.find("hidpp no response", "hidpp::channel::pending");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(*none[0].field("error"), "Timeout");

    reply(kH);
    wait_received(1);
    EXPECT_FALSE(observer->seen().back().request);  // completed nothing
    auto raw = logs.find("raw report received");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(*raw[0].field("stale"), "true");
    // The late entry left by the timeout owed one reply, and this reply used it up.
    EXPECT_EQ(late_entries(), 0u);
}

TEST_F(RequestTest, AWriteThatNeverCompletesIsCutOffByTheDeadline) {
    transport->set_writes_never_complete(true);
    auto hung = spawn_request(kH);
    poll();
    // The request is registered before its write completes, so a reply could be matched even while
    // the write hangs.
    EXPECT_EQ(in_flight(), 1u);
    clock.advance(kRequestTimeout - 1ns);
    poll();
    EXPECT_FALSE(hung->has_value());
    clock.advance(1ns);
    run_until([&] { return hung->has_value(); });
    EXPECT_TRUE((*hung)->error().is<HidppError::Timeout>());
    EXPECT_EQ(observer->outcomes(), (Outcomes{{1, RequestOutcomeCode::Timeout}}));
    EXPECT_EQ(in_flight(), 0u);
    // The late entry is left although the write never completed, so the header stays held for the
    // window here too.
    EXPECT_EQ(late_entries(), 1u);
}

TEST_F(RequestTest, DelayedAnswersBeforeAndAfterTheDeadline) {
    LogCapture logs;
    transport->echo_after(clock, kRequestTimeout - 1ms);
    auto in_time = spawn_request(kH);
    poll();
    clock.advance(kRequestTimeout - 1ms);
    run_until([&] { return in_time->has_value(); });
    EXPECT_TRUE(**in_time);

    // The first request was answered in time and left no late entry, so this one goes out at once
    // under the same header.
    transport->echo_after(clock, kRequestTimeout + 1ms);
    auto too_late = spawn_request(kH);
    poll();
    clock.advance(kRequestTimeout);
    run_until([&] { return too_late->has_value(); });
    EXPECT_TRUE((*too_late)->error().is<HidppError::Timeout>());
    // The echo is due 1 ms after the timeout, well inside the late window, which is why it is
    // marked stale.
    clock.advance(1ms);  // the answer arrives and completes nothing
    wait_received(2);
    EXPECT_EQ(*logs.find("raw report received").back().field("stale"), "true");
    EXPECT_EQ(observer->outcomes(),
              (Outcomes{{1, RequestOutcomeCode::Response}, {2, RequestOutcomeCode::Timeout}}));
}

TEST_F(RequestTest, SameHeaderParksUntilTheFirstEndsOtherSoftwareIdDoesNot) {
    LogCapture logs;
    auto first = spawn_request(kH, 1);
    auto other = spawn_request(kOtherSwId, 2);
    auto second = spawn_request(kH, 3);
    poll();
    EXPECT_EQ(transport->write_count(), 2u);  // first and other, in flight together
    auto parked = logs.find("hidpp request parked — same header in flight", "hidpp::channel::pending");
    ASSERT_EQ(parked.size(), 1u);
    // The third header byte is logged as a decimal number: 0x1A is 26.
    EXPECT_EQ(*parked[0].field("func"), "26");

    reply(kH, 0x11);
    // Waits for both, because the first result and the write of the woken request happen in
    // separate steps of the context.
    run_until([&] { return first->has_value() && transport->write_count() == 3; });
    EXPECT_EQ((**first)->params()[0], 0x11);
    // Index 4 is the first parameter, after the report id and three header bytes; 3 identifies the
    // request that was parked.
    EXPECT_EQ(transport->written()[2][4], 3);  // the parked one went out after
    reply(kH, 0x33);
    run_until([&] { return second->has_value(); });
    EXPECT_EQ((**second)->params()[0], 0x33);
    // This request stayed in flight throughout: the two kH replies did not touch it, as its header
    // differs in one byte.
    reply(kOtherSwId);
    run_until([&] { return other->has_value(); });
    EXPECT_TRUE(**other);
}

TEST_F(RequestTest, LateWindowHoldsTheHeaderUntilTheLateReplyOrOneSecond) {
    for (bool late_reply_comes : {true, false}) {
        LogCapture logs;
        auto timed_out = spawn_request(kH);
        poll();
        clock.advance(kRequestTimeout);
        run_until([&] { return timed_out->has_value(); });
        // Both rounds share one channel, so writes are counted from here and not from zero.
        const std::size_t writes = transport->write_count();

        auto next = spawn_request(kH);
        poll();
        EXPECT_EQ(transport->write_count(), writes);
        EXPECT_TRUE(logs.contains("hidpp request parked — replies with its header are still outstanding"));
        if (late_reply_comes) {
            reply(kH);  // stale: frees the header at once
        } else {
            // The window is counted from the timeout: at 999 ms the header is still held, and the
            // last millisecond completes the second and frees it.
            clock.advance(999ms);
            poll();
            EXPECT_EQ(transport->write_count(), writes);
            clock.advance(1ms);
        }
        run_until([&] { return transport->write_count() == writes + 1; });
        reply(kH, 0x77);
        run_until([&] { return next->has_value(); });
        ASSERT_TRUE(**next) << late_reply_comes;
        EXPECT_EQ((**next)->params()[0], 0x77);
    }
}

TEST_F(RequestTest, RepeatableIdenticalRequestTakesTheLateReplyAndItsOwnIsSwallowed) {
    auto timed_out = spawn_request(kH, 5, {}, /*repeatable=*/true);
    poll();
    clock.advance(kRequestTimeout);
    run_until([&] { return timed_out->has_value(); });

    LogCapture logs;
    // Different parameters: parks as if not repeatable.
    asio::cancellation_signal cancel_different;
    auto different = spawn_request(kH, 6, cancel_different.slot(), true);
    auto same = spawn_request(kH, 5, {}, true);
    poll();
    EXPECT_EQ(logs.count("hidpp request parked — replies with its header are still outstanding"), 1u);
    EXPECT_EQ(transport->write_count(), 2u);  // the identical one went out at once
    // Removes the parked request; otherwise it would wake when the header comes free and write a
    // report of its own.
    cancel_different.emit(asio::cancellation_type::terminal);
    poll();

    // The identical request took over the late entry together with its one owed reply. It
    // completes with 0xA1, which leaves one reply still owed, and 0xA2 settles that.
    reply(kH, 0xA1);  // the earlier request's late reply
    run_until([&] { return same->has_value(); });
    ASSERT_TRUE(**same);
    EXPECT_EQ((**same)->params()[0], 0xA1);
    reply(kH, 0xA2);  // the answer to its own report
    wait_received(2);
    auto raw = logs.find("raw report received");
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(*raw[1].field("stale"), "true");
    EXPECT_EQ(late_entries(), 0u);
}

TEST_F(RequestTest, AbandonedRequestsReportDroppedAndOnlyRegisteredOnesLeaveALateEntry) {
    LogCapture logs;
    asio::cancellation_signal cancel_first, cancel_parked;
    auto first = spawn_request(kH, 1, cancel_first.slot());
    auto parked = spawn_request(kH, 2, cancel_parked.slot());
    poll();
    ASSERT_EQ(in_flight(), 1u);

    // A parked request has written nothing, so no reply can be owed to it: it reports Dropped, and
    // the table stays as it was.
    cancel_parked.emit(asio::cancellation_type::terminal);
    poll();
    EXPECT_EQ(observer->outcomes(), (Outcomes{{2, RequestOutcomeCode::Dropped}}));
    EXPECT_EQ(in_flight(), 1u);
    EXPECT_EQ(late_entries(), 0u);

    cancel_first.emit(asio::cancellation_type::terminal);
    poll();
    EXPECT_EQ(observer->outcomes(),
              (Outcomes{{2, RequestOutcomeCode::Dropped}, {1, RequestOutcomeCode::Dropped}}));
    EXPECT_EQ(in_flight(), 0u);
    ASSERT_EQ(late_entries(), 1u);
    // The window starts at the cancellation and not at the time of the write.
    EXPECT_EQ(channel->pending_table()->lock_table()->late_replies[0].deadline, clock.now() + 1s);
    // Cancelled requests appear in the observer as Dropped but are not logged as having had no
    // response.
    EXPECT_FALSE(logs.contains("hidpp no response"));
    EXPECT_EQ(transport->write_count(), 1u);
}

TEST_F(RequestTest, ParkingCountsAgainstTheFirstFormButNotTheSecond) {
    auto blocker = spawn_request(kH, 1);
    auto first_form = spawn_request(kH, 2);
    // The deadline of this form starts when its report is sent, so time spent parked does not use
    // it up.
    auto second_form = spawn(request_timed_from_send(channel, short_message(kH, 3), match_header(kH)));
    poll();
    clock.advance(kRequestTimeout);
    run_until([&] { return blocker->has_value() && first_form->has_value(); });
    EXPECT_TRUE((*blocker)->error().is<HidppError::Timeout>());
    // Timed out while parked: its deadline began at the call, together with the blocker's.
    EXPECT_TRUE((*first_form)->error().is<HidppError::Timeout>());
    EXPECT_EQ(observer->outcomes().size(), 2u);
    // Only the blocker was ever written; the second form is now parked behind its late entry.
    EXPECT_EQ(transport->write_count(), 1u);
    // Ends the blocker's late window, the last thing holding the header, and the second form is
    // written.
    clock.advance(1s);
    run_until([&] { return transport->write_count() == 2; });
    EXPECT_EQ(transport->written()[1][4], 3);
    clock.advance(4s);
    poll();
    EXPECT_FALSE(second_form->has_value());  // 6 s since it started, 4 s since its write
    reply(kH, 0x5A);
    run_until([&] { return second_form->has_value(); });
    ASSERT_TRUE(**second_form);
    EXPECT_EQ((**second_form)->params()[0], 0x5A);
}

TEST_F(RequestTest, ChannelWithoutObserverObservesNothing) {
    // The channel from SetUp() is closed before another is opened in its place.
    channel.reset();
    open({}, /*with_observer=*/false);
    auto result = spawn_request(kH);
    poll();
    reply(kH);
    run_until([&] { return result->has_value(); });
    EXPECT_TRUE(**result);
    // The fixture's observer still exists but was not given to this channel, so a complete request
    // leaves it empty.
    EXPECT_TRUE(observer->seen().empty());
}

}  // namespace
}  // namespace quilmet::hidpp::test
