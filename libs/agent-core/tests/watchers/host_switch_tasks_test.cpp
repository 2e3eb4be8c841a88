// The host-switch session and restore tasks under their supervisors: how a session's end maps to
// the watcher's outcome, the restore's gate check, and that the lease always goes back and
// exactly one end message goes out (none when the run time goes first).

#include <gtest/gtest.h>

#include "host_switch_fakes.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using testing::DeviceRoute;
using testing::HostSwitchError;
using testing::HostSwitchOutcome;
using testing::settle;

const DeviceRoute kKeyboard = DeviceRoute::Bolt{"QMBOLT01", 1};

// Runs one supervisor at a time with real access, gate and route table but scripted steps. The
// lease and the stop receiver move into the supervisor; the test then watches the event channel
// and the permits to see what comes back.
class HostSwitchTasks : public ::testing::Test {
protected:
    // Starts the session supervisor with a fresh lease; the fake session waits for end_session().
    void start_session(std::shared_ptr<const HostSwitchSteps> steps) {
        // The lease is moved into the inputs below, so from there on the supervisor is its only
        // owner and lease_free() tells whether it has let go.
        auto lease = device::try_acquire_receiver_access_shared(access);
        ASSERT_TRUE(lease);
        auto [stop_tx, stop_rx] = runtime::oneshot<std::uint8_t>();
        // The sender has to outlive this helper, because one test asks it later whether the
        // session's receiver still exists.
        stop.emplace(std::move(stop_tx));
        HostSwitchSessionInputs inputs{kKeyboard, std::move(*lease), feed, gate.second, std::move(stop_rx),
                                       std::move(steps)};
        (void)runtime::spawn_task(ctx->get_executor(), spawn_host_switch_session(std::move(inputs), events_tx, 7));
        settle(*ctx);
    }
    void start_restore() {
        auto lease = device::try_acquire_receiver_access_shared(access);
        ASSERT_TRUE(lease);
        // Same shape as a session start, but with a record of keys to give back and the id 9
        // instead of 7, so that an event can be matched to the supervisor that sent it.
        HostSwitchRestoreInputs inputs{testing::record(kKeyboard), std::move(*lease), gate.second, feed,
                                       fake.steps()};
        (void)runtime::spawn_task(ctx->get_executor(), spawn_host_switch_restore(std::move(inputs), events_tx, 9));
        settle(*ctx);
    }
    // Does not wait: an empty result means that nothing is queued right now. Tests also use it
    // after the first message to show that no second one follows.
    std::optional<HostSwitchEvent> next_event() {
        auto e = events.try_recv();
        if (!e) return std::nullopt;
        return std::move(e).value();
    }
    // Every permit being available means that neither a shared nor an exclusive lease is out.
    bool lease_free() const { return access.lock()->available_permits() == device::RECEIVER_ACCESS_PERMITS; }

    quilmet::testing::LogCapture logs{"debug"};
    quilmet::testing::ManualClock clock;
    testing::FakeHostSwitchSteps fake;
    device::ReceiverAccess access;
    std::shared_ptr<device::ChannelRouteTable> feed = std::make_shared<device::ChannelRouteTable>();
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::optional<device::HostSwitchStopSender> stop;
    HostSwitchEventSender events_tx;
    runtime::Receiver<HostSwitchEvent> events;
    // Optional so that a test can destroy the run time under a waiting session. As the last member
    // it also goes first in an ordinary teardown, before the objects its tasks use.
    std::optional<asio::io_context> ctx{std::in_place};

    HostSwitchTasks() : HostSwitchTasks(runtime::unbounded_channel<HostSwitchEvent>()) {}
    // Sender and receiver must come from the same call, so the default constructor makes the pair
    // once and this one splits it over the two members.
    explicit HostSwitchTasks(std::pair<HostSwitchEventSender, runtime::Receiver<HostSwitchEvent>> ch)
        : events_tx(std::move(ch.first)), events(std::move(ch.second)) {}
};

TEST_F(HostSwitchTasks, ASessionsEndBecomesTheWatchersOutcome) {
    // Each row pairs an outcome with the three things the watcher reads from it. They are
    // independent: a pending give-back carries both a record and host 2 without being a failure,
    // while a failure can carry a record and no host.
    struct Case {
        const char* name;
        std::optional<HostSwitchOutcome> end;  // none: the real session, started while suspended
        bool restore;
        std::optional<std::uint8_t> host;
        bool failed;
        const char* error;  // the debug record's, when failed
    };
    const std::vector<Case> cases{
        {"host 1 pressed, all given back", testing::ended(1), false, 1, false, nullptr},
        {"stopped", testing::ended(), false, {}, false, nullptr},
        {"pressed, give-back pending", testing::pending(kKeyboard, 2), true, 2, false, nullptr},
        {"failed with a record",
         HostSwitchOutcome{HostSwitchOutcome::Failed{HostSwitchError::TimedOut{"diverting host control"},
                                                     testing::record(kKeyboard)}},
         true, {}, true, "HID++ operation timed out while diverting host control"},
        {"suspended at start", std::nullopt, false, {}, true, "HID transport error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Set in each round, because the gate outlives the case. Only the row without a scripted
        // end runs suspended, and there the real steps must fail at the gate.
        set_device_io_suspended(gate.first, !c.end.has_value());
        start_session(c.end ? fake.steps() : device_host_switch_steps());
        // The fake keeps the sessions of earlier rows, so the one just started is the last in its
        // list.
        if (c.end) fake.end_session(fake.sessions.size() - 1, *c.end);
        settle(*ctx);
        auto event = next_event();
        ASSERT_TRUE(event);
        auto& finished = std::get<SessionFinished>(*event);
        EXPECT_EQ(finished.session_id, 7u);
        // This alternative is present only if the task ran to its end; after a panic the get would
        // throw and fail the test.
        auto& outcome = std::get<runtime::TaskCompleted<HostSwitchSessionOutcome>>(finished.result).value;
        EXPECT_EQ(outcome.restore.has_value(), c.restore);
        EXPECT_EQ(outcome.requested_host, c.host);
        EXPECT_EQ(outcome.failed, c.failed);
        const auto records = logs.find("host switch session ended");
        // Only a failure leaves a debug record. A stop, a press and a pending give-back are
        // ordinary ends and log nothing under this message.
        ASSERT_EQ(records.size(), c.failed ? 1u : 0u);
        if (c.failed) {
            EXPECT_EQ(records[0].target, kHostSwitchWatcherTarget);
            EXPECT_EQ(*records[0].field("error"), c.error);
            EXPECT_EQ(*records[0].field("route"), core::hid::fmt_device_route(kKeyboard));
        }
        EXPECT_TRUE(lease_free());
        // The first event was taken above, so an empty channel here proves that exactly one was
        // sent.
        EXPECT_FALSE(next_event());
    }
}

TEST_F(HostSwitchTasks, ARestoreRunsOnlyWhileDeviceIoRuns) {
    for (bool suspended : {true, false}) {
        SCOPED_TRACE(suspended ? "suspended" : "running");
        // Both rounds share one fake, so the count checked below has to start from zero.
        fake.restored.clear();
        set_device_io_suspended(gate.first, suspended);
        start_restore();
        auto event = next_event();
        ASSERT_TRUE(event);
        auto& finished = std::get<RestoreFinished>(*event);
        EXPECT_EQ(finished.session_id, 9u);
        // What is left to restore. Suspended, the whole record comes back and no step was called;
        // running, the fake was called once and nothing remains.
        auto& left = std::get<runtime::TaskCompleted<std::optional<device::HostSwitchRestore>>>(finished.result).value;
        EXPECT_EQ(left.has_value(), suspended);
        if (suspended) {
            EXPECT_EQ(left->controls, testing::record(kKeyboard).controls);
        }
        EXPECT_EQ(fake.restored.size(), suspended ? 0u : 1u);
        EXPECT_TRUE(lease_free());
    }
}

TEST_F(HostSwitchTasks, APanickingSessionStillReportsAndGivesTheLeaseBack) {
    start_session(fake.steps());
    // Shows that the lease really is out during the session, which gives the later check that it
    // came back its meaning.
    EXPECT_FALSE(lease_free());
    fake.end_session(0, std::nullopt);  // the fake throws
    settle(*ctx);
    auto event = next_event();
    ASSERT_TRUE(event);
    auto& finished = std::get<SessionFinished>(*event);
    // The exception's text travels in the task's result, so the watcher still gets its one message
    // with session id 7 and can tell a panic from an ordinary failure.
    EXPECT_EQ(runtime::join_failure_text(finished.result), "task panicked: session broke");
    EXPECT_TRUE(lease_free());
    EXPECT_TRUE(logs.contains("agent panicked: panicked at an unknown location:\nsession broke"));
}

TEST_F(HostSwitchTasks, ARunTimeThatGoesFirstSendsNothingAndReleasesEverything) {
    start_session(fake.steps());
    ASSERT_EQ(fake.live_sessions(), 1u);
    // Destroying the context destroys the suspended coroutines and with them their locals. The
    // lease and the stop receiver are released by destructors alone, and no code runs that could
    // send a message.
    ctx.reset();
    EXPECT_FALSE(next_event());
    EXPECT_TRUE(lease_free());
    EXPECT_TRUE(stop->is_closed());  // the session's stop receiver is gone
}

TEST_F(HostSwitchTasks, AWatcherThatStoppedListeningLosesTheMessageQuietly) {
    { [[maybe_unused]] auto gone = std::move(events); }
    // The receiver was destroyed in the scope above, so the supervisor's message has nowhere to
    // go. The session must still end and release its lease.
    start_session(fake.steps());
    fake.end_session(0, testing::ended(0));
    settle(*ctx);
    EXPECT_TRUE(lease_free());
    EXPECT_EQ(fake.live_sessions(), 0u);
    // A closed channel is an expected state here, so none of the captured records may reach
    // warning level.
    for (const auto& r : logs.records()) EXPECT_LT(r.level, log::Level::Warn) << r.message;
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
