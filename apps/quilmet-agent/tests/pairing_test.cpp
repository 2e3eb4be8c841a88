// Client pairing sessions: admission, the session task's folding of the watcher's reports, the
// client's event queue, and unpairing, on the manual clock.

#include "quilmet/agent/pairing.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_hid_rig.hpp"

namespace quilmet::agent::pairing {
namespace {

namespace sim = platform::sim::hidpp;
using core::hid::DeviceRoute;
using ipc::PairingError;
using namespace std::chrono_literals;
using E = device::PairingEvent;

// The tests stand in for the pairing watcher: they read the commands that the coordinator queues
// and send the reports that the session task folds into the owner state, the published status and
// the client's event queue. A session begins with start_pairing, holds the receiver until a final
// report arrives, and is matched to its reports by session id. Coordinator and task share one
// owner and one status, so a test can check both sides after a report. Time passes on a manual
// clock, so a timeout fires when the test advances it and not before.
constexpr ipc::DeviceAddress kAddress{1, 2, 3, 4, 5, 6};
constexpr ipc::DeviceAddress kOther{9, 9, 9, 9, 9, 9};

device::DiscoveredDevice discovered(std::string name, ipc::DeviceAddress address = kAddress) {
    return device::DiscoveredDevice{std::move(name), address, hidpp::ReceiverDeviceKind::Keyboard, 0x07};
}

class Pairing : public ::testing::Test, protected quilmet::testing::SimHidRig {
  protected:
    Pairing() : SimHidRig("pairing") {
        coordinator->hardware.device_io = gate.second;
        coordinator->hardware.clock = &clock;
        coordinator->backend = backend;
        coordinator->lock_place = device::HostLockPlace{&clock, lock_dir};
        coordinator->status = status;
        // The fixture keeps the receiving end, where the watcher would sit, so a test can read
        // exactly what the coordinator asked for.
        auto [command_tx, command_rx] = runtime::unbounded_channel<PairingCommand>();
        coordinator->commands = std::move(command_tx);
        commands_rx.emplace(std::move(command_rx));
        // The sending end goes to the session task and the receiving end to the coordinator's
        // queue, so the end of the task also closes the client's event queue.
        auto [client_tx, client_rx] = runtime::unbounded_channel<ipc::PairingEvent>();
        coordinator->events = std::make_shared<ClientEventQueue>(std::move(client_rx));
        auto [report_tx, report_rx] = runtime::unbounded_channel<PairingReport>();
        reports_tx.emplace(std::move(report_tx));
        task = quilmet::testing::spawn(
            io, as_int(run_pairing_session_task(std::move(report_rx), std::move(client_tx),
                                                coordinator->owner, status)));
    }
    // Gives the void task a result, so that it fits the Spawned<int> member and its end can be
    // polled with ready().
    static asio::awaitable<int> as_int(asio::awaitable<void> op) {
        co_await std::move(op);
        co_return 0;
    }
    // Polls for up to 5000 rounds of at most 2 ms, about 10 s of real time. The restart is needed
    // because an io_context that ran out of work stays stopped, and run_one_for would then return
    // at once.
    void drive(const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) {
            io.restart();
            io.run_one_for(2ms);
        }
        ASSERT_TRUE(done());
    }
    // Spawns the operation and turns the loop until it is done. It does not move the manual clock,
    // so an operation passed here must finish without a timeout.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto done = quilmet::testing::spawn(io, std::move(op));
        drive([&] { return done.ready(); });
        return done.get();
    }
    // Sends as the watcher would. The session defaults to 1, the id of a fixture's first session;
    // a later session needs its own id or the report is dropped. Settling lets the task fold the
    // report before the caller checks the result.
    void report(device::PairingEvent event, std::uint64_t session = 1) {
        ASSERT_TRUE(reports_tx->send(PairingReport{std::move(event), PairingSessionId{session}}));
        quilmet::testing::settle(io);
    }
    std::optional<ipc::PairingStatus> published() const { return status->borrow()->snapshot.pairing; }
    bool idle() { return lock_pairing_owner(*coordinator->owner)->state.is_idle(); }
    // Tries to take the lease that ordinary traffic uses and drops it again with the temporary, so
    // the check itself leaves nothing held.
    bool lease_free() {
        return device::try_acquire_receiver_access_shared(coordinator->hardware.receiver_access).has_value();
    }
    void suspend(bool on) { runtime::set_device_io_suspended(gate.first, on); }
    // Takes a single permit of the receiver's semaphore. That is enough to keep a pairing start
    // waiting until the returned optional is reset.
    std::optional<runtime::SemaphorePermit> hold_shared() {
        return coordinator->hardware.receiver_access.lock()->try_acquire(1);
    }

    quilmet::testing::LogCapture logs{"debug"};
    asio::io_context io;
    std::shared_ptr<PairingCoordinator> coordinator = std::make_shared<PairingCoordinator>();
    std::shared_ptr<StatusSender> status =
        std::make_shared<StatusSender>(agent_core::orchestrator::RuntimeStatus{});
    // Optional, as is the report sender below, so that a test can destroy its end in the middle of
    // a run and close the channel.
    std::optional<runtime::Receiver<PairingCommand>> commands_rx;
    std::optional<runtime::UnboundedSender<PairingReport>> reports_tx;
    quilmet::testing::Spawned<int> task;
};

TEST_F(Pairing, AFullSessionReachesTheClientInOrderAndEndsIdle) {
    EXPECT_EQ(run(start_pairing(coordinator, "receiver-1")), PairingResult(ok));
    EXPECT_EQ(commands_rx->try_recv().value(),
              (PairingCommand{PairingCommand::Start{"receiver-1", PairingSessionId{1}}}));
    EXPECT_EQ(published(), (ipc::PairingStatus{ipc::PairingStatus::Started{}}));
    EXPECT_FALSE(lease_free());  // ordinary traffic waits for the session
    // Nothing has been discovered yet. The refusal leaves the session running, as the reports
    // below are still accepted.
    EXPECT_EQ(pair_device(*coordinator, kAddress), PairingResult(err(PairingError::UnknownDevice)));

    report(E{E::Started{}});
    report(E{E::DeviceFound{discovered("first name")}});
    // A repeated address does not add an entry: the status keeps the first name, the stored record
    // is replaced, and the client gets an event for both.
    report(E{E::DeviceFound{discovered("second name")}});
    report(E{E::Started{}}, 7);  // another session's: dropped
    report(E{E::DeviceFound{discovered("other", kOther)}});
    // Three accepted discoveries give two entries, in the order in which the addresses were first
    // seen.
    const auto listed = ipc::PairingStatus{ipc::PairingStatus::Discovered{
        {ipc::DiscoveredDevice{kAddress, "first name"}, ipc::DiscoveredDevice{kOther, "other"}}}};
    EXPECT_EQ(published(), listed);

    EXPECT_EQ(pair_device(*coordinator, kAddress), PairingResult(ok));
    const auto pair = commands_rx->try_recv().value();
    const auto& target = std::get<PairingCommand::Pair>(pair.value).target;
    EXPECT_EQ(target.name, "second name");  // the map keeps the last record
    // The command's device flag is the kind from the discovery record in numeric form, and the
    // auth byte is passed through from the same record.
    EXPECT_EQ(target.device_flag, static_cast<std::uint8_t>(hidpp::ReceiverDeviceKind::Keyboard));
    EXPECT_EQ(target.auth_byte, 0x07);
    EXPECT_EQ(published(), (ipc::PairingStatus{ipc::PairingStatus::PairRequested{}}));
    report(E{E::DeviceFound{discovered("late", {7, 7, 7, 7, 7, 7})}});  // no discoveries while pairing

    device::PasskeyClicks clicks{1, 0, 1, 0, 1, 0, 1, 0, 1, 1};
    report(E{E::PasskeyRequested{device::PasskeyEntry{device::PasskeyEntry::MousePasskey{"683", clicks}}}});
    // The client's prompt carries the same ten clicks, copied from the fixed-size array into a
    // vector.
    const ipc::PasskeyPrompt prompt{
        ipc::PasskeyPrompt::MousePasskey{"683", std::vector<std::uint8_t>(clicks.begin(), clicks.end())}};
    EXPECT_EQ(published(), (ipc::PairingStatus{ipc::PairingStatus::Passkey{prompt}}));
    report(E{E::Paired{3}});
    EXPECT_EQ(published(), (ipc::PairingStatus{ipc::PairingStatus::Paired{3}}));
    // Paired is a final report: it frees the owner and the receiver, while the published status
    // stays at Paired.
    EXPECT_TRUE(idle());
    EXPECT_TRUE(lease_free());
    // The same address was known a moment ago, but with the session over the answer is
    // NoActiveSession and not UnknownDevice.
    EXPECT_EQ(pair_device(*coordinator, kAddress), PairingResult(err(PairingError::NoActiveSession)));
    EXPECT_EQ(logs.count("pair requested without an active session", kPairingTarget), 1u);
    // This entry comes from the early request made before any discovery. The address is logged as
    // a list of decimal bytes.
    EXPECT_EQ(*logs.find("pair requested for an unknown device").at(0).field("address"),
              "[1, 2, 3, 4, 5, 6]");

    // Each event once, in order, to one caller each.
    using C = ipc::PairingEvent;
    // The queue keeps what the status folds together, so both names of the first address are here.
    // Missing are the report of session 7, the late discovery, and PairRequested, which is a
    // status without an event.
    const std::vector<C> expected = {
        C{C::Started{}},
        C{C::Discovered{{kAddress, "first name"}}},
        C{C::Discovered{{kAddress, "second name"}}},
        C{C::Discovered{{kOther, "other"}}},
        C{C::Passkey{prompt}},
        C{C::Paired{3}},
    };
    for (const auto& event : expected) EXPECT_EQ(run(next_pairing(coordinator)), event);
}

TEST_F(Pairing, AdmissionRefusesASecondStartAndGivesUpOnABusyReceiverAfterFiveSeconds) {
    suspend(true);
    // With device I/O suspended the start fails without the clock moving, so it does not wait out
    // the five seconds.
    EXPECT_EQ(run(start_pairing(coordinator, std::nullopt)), PairingResult(err(PairingError::Unavailable)));
    EXPECT_TRUE(idle());
    suspend(false);

    auto capture = hold_shared();  // a capture session keeps the receiver busy
    auto first = quilmet::testing::spawn(io, start_pairing(coordinator, std::nullopt));
    // Waits until the timeout is armed. Advancing the clock before the start has gone to sleep
    // would not count towards its five seconds.
    drive([&] { return clock.sleeper_count() >= 1; });
    // The claim is counted while the start is still waiting, before it has the receiver.
    EXPECT_EQ(coordinator->hardware.receiver_access.claim_counts()[device::ReceiverClaimKind::Pairing], 1u);
    // The owner is taken before the wait for the receiver, so a second start is refused at once
    // even though the first has not been admitted yet.
    EXPECT_EQ(run(start_pairing(coordinator, std::nullopt)), PairingResult(err(PairingError::SessionActive)));
    EXPECT_EQ(logs.count("pairing start requested while a session is already active", kPairingTarget), 1u);
    // One nanosecond short of the limit the start must still be waiting; the single nanosecond
    // added below ends it.
    clock.advance(5s - 1ns);
    quilmet::testing::settle(io);
    EXPECT_FALSE(first.ready());
    clock.advance(1ns);
    drive([&] { return first.ready(); });
    EXPECT_EQ(first.get(), PairingResult(err(PairingError::Unavailable)));
    EXPECT_EQ(
        logs.count("timed out waiting for receiver capture to stop; pairing not started", kPairingTarget),
        1u);
    EXPECT_TRUE(idle());
    EXPECT_EQ(coordinator->hardware.receiver_access.claim_counts()[device::ReceiverClaimKind::Pairing], 0u);
    // A start that timed out must not reach the watcher, which would otherwise run a session that
    // nobody owns.
    EXPECT_TRUE(commands_rx->try_recv().is_err());

    capture.reset();
    EXPECT_EQ(run(start_pairing(coordinator, std::nullopt)), PairingResult(ok));
    // The id is 2, so just one of the refused starts above used up a number, and that number is
    // not given out again.
    EXPECT_EQ(std::get<PairingCommand::Start>(commands_rx->try_recv().value().value).session,
              PairingSessionId{2});
}

TEST_F(Pairing, AnAbandonedStartLeavesTheOwnerIdle) {
    auto capture = hold_shared();
    {
        // A separate io_context lets the test destroy a waiting start: leaving the scope destroys
        // the coroutine, and its cleanup has to return the owner to idle.
        asio::io_context other;
        auto start = quilmet::testing::spawn(other, start_pairing(coordinator, std::nullopt));
        quilmet::testing::settle(other);
        EXPECT_FALSE(idle());
    }  // the request is dropped while it waits
    EXPECT_TRUE(idle());
    // The capture goes first, so that the lease check shows what the dropped start left behind and
    // not the test's own permit.
    capture.reset();
    EXPECT_TRUE(lease_free());
}

TEST_F(Pairing, CancelClearsTheStatusAndACancelledSessionEndsWithoutAFailure) {
    // Cancelling without a session succeeds and queues no command; one queued here would push the
    // Start and Cancel read below out of step.
    EXPECT_EQ(cancel_pairing(*coordinator), PairingResult(ok));
    EXPECT_EQ(published(), std::nullopt);
    EXPECT_EQ(run(start_pairing(coordinator, std::nullopt)), PairingResult(ok));
    (void)commands_rx->try_recv();
    // The cancel clears the status and sends the command, but the owner stays busy until the
    // watcher reports the end. A new start can't overlap a session that is still winding down.
    EXPECT_EQ(cancel_pairing(*coordinator), PairingResult(ok));
    EXPECT_EQ(commands_rx->try_recv().value(), (PairingCommand{PairingCommand::Cancel{PairingSessionId{1}}}));
    EXPECT_FALSE(idle());  // it ends with the watcher's report
    report(E{E::PairingFailed{device::PairingSessionError::Cancelled{}}});
    EXPECT_TRUE(idle());
    // A cancelled session publishes no failure, although its event still goes to the client's
    // queue.
    EXPECT_EQ(published(), std::nullopt);

    EXPECT_EQ(run(start_pairing(coordinator, std::nullopt)), PairingResult(ok));
    // The second session needs id 2 on its report; with the default of 1 it would be dropped as
    // another session's.
    report(
        E{E::PairingFailed{device::PairingSessionError::MalformedNotification{device::kPasskeyDigitsField}}},
        2);
    const auto failure = ipc::PairingFailure::hid("malformed pairing notification (passkey digits)");
    EXPECT_EQ(published(), (ipc::PairingStatus{ipc::PairingStatus::Failed{failure}}));
    (void)run(next_pairing(coordinator));  // the cancelled one
    // Events outlive their session: the cancelled one of session 1 came out first, then the
    // failure of session 2.
    EXPECT_EQ(run(next_pairing(coordinator)), (ipc::PairingEvent{ipc::PairingEvent::PairingFailed{failure}}));
}

TEST_F(Pairing, NextPairingWaitsTwentySecondsAndCallersQueueForTheEvents) {
    auto first = quilmet::testing::spawn(io, next_pairing(coordinator));
    auto second = quilmet::testing::spawn(io, next_pairing(coordinator));
    // One sleeper is enough here, since the second caller has not started its own wait.
    drive([&] { return clock.sleeper_count() >= 1; });
    clock.advance(19s);
    quilmet::testing::settle(io);
    EXPECT_FALSE(first.ready());
    // 19 s and 1 s make the 20 s after which the first caller gets no event.
    clock.advance(1s);
    drive([&] { return first.ready(); });
    EXPECT_EQ(first.get(), std::nullopt);
    // The second caller's 20 s start only once it holds the queue.
    drive([&] { return clock.sleeper_count() >= 1; });
    clock.advance(19s);
    quilmet::testing::settle(io);
    EXPECT_FALSE(second.ready());
    EXPECT_EQ(run(start_pairing(coordinator, std::nullopt)), PairingResult(ok));
    // This arrives 19 s into the second caller's wait, so it is delivered before that wait runs
    // out.
    report(E{E::Started{}});
    drive([&] { return second.ready(); });
    EXPECT_EQ(second.get(), (ipc::PairingEvent{ipc::PairingEvent::Started{}}));
}

TEST_F(Pairing, AGoneWatcherEndsTheSessionAndRefusesNewOnes) {
    EXPECT_EQ(run(start_pairing(coordinator, std::nullopt)), PairingResult(ok));
    // Dropping the last report sender closes the task's channel. The task then ends and cleans up
    // for the session that was still open.
    reports_tx.reset();  // the watcher thread ended
    drive([&] { return task.ready(); });
    EXPECT_TRUE(idle());
    EXPECT_TRUE(lease_free());
    EXPECT_EQ(published(), std::nullopt);
    EXPECT_EQ(run(next_pairing(coordinator)), std::nullopt);  // the queue closed with the task

    commands_rx.reset();  // the watcher's command queue closed
    // The start gets as far as sending its command and fails there, so it has to give back the
    // owner and the receiver, which the checks below confirm.
    EXPECT_EQ(run(start_pairing(coordinator, std::nullopt)),
              PairingResult(err(PairingError::WatcherUnavailable)));
    EXPECT_EQ(logs.count("could not start pairing session; pairing watcher is unavailable", kPairingTarget),
              1u);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(lease_free());
    EXPECT_EQ(published(), std::nullopt);
}

TEST_F(Pairing, UnpairTakesTheReceiverLogsTheRouteAndAsksForARescanWithoutWaiting) {
    sim::ReceiverSpec spec;
    // Padded with zeros to 16 bytes. The route's uid further down is built to the same 16 bytes,
    // or the receiver would not be matched.
    spec.uid = {'R', 'E', 'C', 'V'};
    spec.uid.resize(16, 0);
    // A shared_ptr with no owner that points at the fixture's clock: it never deletes the clock,
    // which therefore has to outlive the node's use of it.
    auto node = std::make_shared<sim::SimNode>(
        spec, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
    hardware.attach(
        node, platform::sim::NodeSpec{
                  0, platform::sim::hid_properties(0x046D, 0xC548, 0xFF00, 0x0002, "USB Receiver", 20), {}});
    // Room for one request. The test keeps the receiving end and runs no rescan, so an unpair that
    // waited for one would not finish.
    auto [rescan_tx, rescan_rx] = runtime::channel<std::monostate>(1);
    *coordinator->hardware.inventory_refresh->write() = rescan_tx;
    std::string uid = "RECV";
    uid.resize(16, '\0');
    const DeviceRoute route = DeviceRoute::Bolt{uid, 1};

    suspend(true);
    // Suspended device I/O is reported as a receiver wait timeout, again without the clock moving.
    EXPECT_EQ(run(unpair_device(coordinator, route)),
              err(ipc::PairingFailure::of(ipc::PairingFailure::Kind::ReceiverWaitTimedOut)));
    suspend(false);

    EXPECT_TRUE(run(unpair_device(coordinator, route)));
    const auto unpaired = logs.find("device unpaired", kPairingTarget);
    ASSERT_EQ(unpaired.size(), 1u);
    EXPECT_EQ(unpaired[0].level, log::Level::Info);
    EXPECT_EQ(*unpaired[0].field("route"), core::hid::fmt_device_route(route));
    EXPECT_TRUE(rescan_rx.try_recv());  // asked for, not yet run
    EXPECT_TRUE(lease_free());

    // A direct route names no receiver, so the unpair fails after admission and is logged with its
    // reason.
    auto failed = run(unpair_device(coordinator, DeviceRoute::Direct{0x046D, 0xB034}));
    EXPECT_EQ(failed, err(ipc::PairingFailure::of(ipc::PairingFailure::Kind::ReceiverNotFound)));
    EXPECT_EQ(*logs.find("unpair failed", kPairingTarget).at(0).field("error"),
              "no supported pairing-capable receiver found");
    // The earlier request was taken out above, so an empty channel shows that a failed unpair asks
    // for no rescan.
    EXPECT_TRUE(rescan_rx.try_recv().is_err());

    // A running session holds the receiver: the unpair gives up after 5 s.
    EXPECT_EQ(run(start_pairing(coordinator, std::nullopt)), PairingResult(ok));
    auto busy = quilmet::testing::spawn(io, unpair_device(coordinator, route));
    // As with a start, the clock may move only once the wait is armed.
    drive([&] { return clock.sleeper_count() >= 1; });
    clock.advance(5s);
    drive([&] { return busy.ready(); });
    EXPECT_EQ(busy.get(), err(ipc::PairingFailure::of(ipc::PairingFailure::Kind::ReceiverWaitTimedOut)));
    EXPECT_EQ(logs.count("timed out waiting for the receiver; device not unpaired", kPairingTarget), 1u);
}

}  // namespace
}  // namespace quilmet::agent::pairing
