// The gesture watcher's restoration step, its shared receiver lease and its input forwarder.

#include "quilmet/agent-core/watchers/gesture_sessions.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using core::hid::DeviceRoute;
using Ended = GestureSessionSlot::Ended;

// Gives a void operation a result, so run() can assert that it ran to its end.
asio::awaitable<bool> finished(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}
// A failed ASSERT returns from this helper and not from the calling test, which carries on with
// its own checks.
void run(asio::awaitable<void> op) {
    ASSERT_TRUE(quilmet::testing::run_awaitable(finished(std::move(op))));
}

// Stores the key as the receiver's uid, where key_of() reads it back, so a record can be
// recognised after passing through the code under test.
device::CaptureRestore record_for(const std::string& key) {
    device::CaptureRestore record;
    record.route = DeviceRoute::Bolt{key, 1};
    return record;
}
// Dereferences get_if directly, so it must be given a Bolt route, as record_for() makes.
std::string key_of(const device::CaptureRestore& record) {
    return record.route.get_if<DeviceRoute::Bolt>()->receiver_uid;
}

// Restores that record their device and hand back the records of `failing`.
struct FakeRestores {
    std::set<std::string> failing;
    std::vector<std::string> calls;

    // The step captures this and runs as a coroutine, so both the fake and the returned steps must
    // live until the restoration has finished.
    GestureCaptureSteps steps() {
        GestureCaptureSteps steps;
        steps.restore = [this](device::CaptureRestore record, const device::ChannelRouteTable&)
            -> asio::awaitable<std::optional<device::CaptureRestore>> {
            calls.push_back(key_of(record));
            // Handing the record back means the restoration failed and has to be tried again; an
            // empty result means it is done.
            if (failing.contains(key_of(record))) co_return record;
            co_return std::nullopt;
        };
        return steps;
    }
};

GestureSessionSlot pending(const std::string& key, runtime::Instant due,
                           std::optional<runtime::Instant> retry_at = {}) {
    return GestureSessionSlot{Ended{PendingRestore{record_for(key), due}, retry_at}};
}

// Restores records whose due time is not later than the cut-off. Mouse has no re-arm time, so its
// slot goes away once restored, whereas pad has one and stays as an idle slot.
TEST(RestoreGestureCaptures, RestoresWhatIsDueAndKeepsWhatFails) {
    quilmet::testing::ManualClock clock;
    const auto now = clock.now();
    device::ChannelRouteTable feed;
    struct Case {
        const char* name;
        runtime::Instant cutoff;
        std::set<std::string> failing;
        std::vector<std::string> restored;  // sorted
        // After the call: per key, absent (none), idle with its retry_at, or pending due at.
        std::optional<runtime::Instant> mouse_due, pad_due;
        bool mouse_present, pad_present;
    };
    // A record handed back becomes due one second after the clock's time, not at its old due time,
    // so it is not retried at once.
    const auto later = now + 1s;
    // Both records are due exactly at now. A cut-off 1 ms earlier therefore touches neither, while
    // a cut-off of now includes both.
    const std::vector<Case> cases{
        {"cut-off before every due", now - 1ms, {}, {}, now, now, true, true},
        {"both succeed", now, {}, {"mouse", "pad"}, std::nullopt, std::nullopt, false, true},
        {"one hands back", now, {"mouse"}, {"mouse", "pad"}, later, std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRestores fake;
        fake.failing = c.failing;
        const GestureCaptureSteps steps = fake.steps();
        GestureSessions sessions;
        sessions.emplace("mouse", pending("mouse", now));
        sessions.emplace("pad", pending("pad", now, now + 5s));  // keeps its re-arm instant
        // Has nothing to restore, so it must come through each case unchanged and without a
        // restore call.
        sessions.emplace("idle", GestureSessionSlot{Ended{std::nullopt, now + 3s}});
        run(restore_gesture_captures(c.cutoff, sessions, feed, steps, clock));

        // Sorted because the order in which due records are restored is not part of what is
        // checked.
        std::sort(fake.calls.begin(), fake.calls.end());
        EXPECT_EQ(fake.calls, c.restored);
        EXPECT_TRUE(sessions.at("idle").idle());
        ASSERT_EQ(sessions.contains("mouse"), c.mouse_present);
        if (c.mouse_present) {
            const auto& mouse = std::get<Ended>(sessions.at("mouse").state);
            ASSERT_TRUE(mouse.pending_restore);
            EXPECT_EQ(mouse.pending_restore->restore_due, *c.mouse_due);
            EXPECT_EQ(key_of(mouse.pending_restore->record), "mouse");
            EXPECT_FALSE(mouse.retry_at);
        }
        ASSERT_EQ(sessions.contains("pad"), c.pad_present);
        const auto& pad = std::get<Ended>(sessions.at("pad").state);
        EXPECT_EQ(pad.pending_restore.has_value(), c.pad_due.has_value());
        // Restoring, failing or not being due leaves the re-arm time alone, so the device is still
        // armed when planned.
        EXPECT_EQ(pad.retry_at, now + 5s);
    }
}

// The cache refers to the lease without keeping it alive: holders share one lease and one permit,
// and the permit returns when the last holder lets go.
TEST(TakeReceiverLease, OneLeaseWhileAnybodyHoldsItAndNoneWhileClaimed) {
    device::ReceiverAccess access;
    ReceiverLeaseCache cache;
    const auto permits = [&] { return access.lock()->available_permits(); };
    // Later checks are relative to this starting number, so the test does not depend on how many
    // permits there are.
    const auto all = permits();

    auto first = take_receiver_lease(access, cache);
    ASSERT_TRUE(first);
    auto second = take_receiver_lease(access, cache);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(permits(), all - 1);  // one permit for both

    first.reset();
    second.reset();
    EXPECT_TRUE(cache.expired());
    EXPECT_EQ(permits(), all);

    {
        // Nobody holds a lease here, so a new one would be needed, and the pending claim forbids
        // that. The claim ends with this block, which lets the third request succeed.
        auto claim =
            device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::HostSwitch);
        EXPECT_FALSE(take_receiver_lease(access, cache));
        EXPECT_TRUE(cache.expired());
    }
    auto third = take_receiver_lease(access, cache);
    ASSERT_TRUE(third);
    // A held lease is still handed out while a claim is pending: the claimant waits for it.
    auto claim = device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::Pairing);
    EXPECT_EQ(take_receiver_lease(access, cache)->get(), third->get());
}

// The forwarder has to return by itself in both runs: with a reader, after passing on everything,
// and with the manager gone, although its events can no longer be delivered.
TEST(ForwardSessionInputs, ForwardsEveryInputInOrderAndEndsWithTheQueue) {
    using device::CaptureInput;
    const auto button = core::binding::Button(core::binding::ButtonKind::Back);
    const std::vector<CaptureInput> inputs{CaptureInput::press(button), CaptureInput::thumb_wheel(3, 18, 120),
                                           CaptureInput::release(button)};
    for (const bool manager_gone : {false, true}) {
        SCOPED_TRACE(manager_gone);
        auto [input_tx, input_rx] = runtime::unbounded_channel<CaptureInput>();
        auto [event_tx, event_rx] = runtime::unbounded_channel<CaptureEvent>();
        // Kept in an optional so the receiving end can be destroyed before the forwarder starts.
        std::optional<CaptureEventReceiver> events(std::move(event_rx));
        // All inputs are queued and the sender is then destroyed, so the forwarder first finds the
        // waiting inputs and then a closed queue, which ends it.
        for (const auto& input : inputs) (void)input_tx.send(input);
        { [[maybe_unused]] auto gone = std::move(input_tx); }
        if (manager_gone) events.reset();

        const SessionKey session{std::make_shared<const std::string>("route"), 41};
        run(forward_session_inputs("mouse", std::move(input_rx), std::move(event_tx), session));
        if (manager_gone) continue;
        for (const auto& input : inputs) {
            auto event = events->try_recv();
            ASSERT_TRUE(event);
            const auto& capture = std::get<CaptureEvent::Capture>(event->value);
            EXPECT_EQ(capture.device_key, "mouse");
            EXPECT_EQ(capture.event, input);
            EXPECT_EQ(capture.session.device, session.device);  // the same shared text
            EXPECT_EQ(capture.session.epoch, 41u);
        }
        // Closed rather than empty: the forwarder owned the sender and dropped it on finishing,
        // and no event beyond the three inputs was queued.
        EXPECT_EQ(events->try_recv().error(), runtime::TryRecvError::Closed);
    }
}

// The first request moves the slot from Running to StopRequested and returns true; a repeat
// returns false and changes nothing. The slot stays active and keeps its key, so input that
// arrives before the session really ends can still be matched to it.
TEST(GestureSessionSlot, AStopRequestFiresTheSignalOnceAndKeepsTheSession) {
    auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
    const SessionKey session{std::make_shared<const std::string>("route"), 5};
    GestureSessionSlot slot{GestureSessionSlot::Running{std::move(stop_tx), {}, {}, session}};
    EXPECT_TRUE(slot.active());
    EXPECT_TRUE(slot.request_stop());
    EXPECT_TRUE(std::holds_alternative<GestureSessionSlot::StopRequested>(slot.state));
    ASSERT_NE(slot.session(), nullptr);
    EXPECT_EQ(*slot.session(), session);
    EXPECT_TRUE(stop_rx.try_recv());
    EXPECT_FALSE(slot.request_stop());
    EXPECT_TRUE(slot.active());
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
