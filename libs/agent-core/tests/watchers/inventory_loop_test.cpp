// The inventory watcher's start-up and loop over a fake probe pass, a fake HID side and the
// manual clock. Time moves only while the watcher is parked.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/agent-core/watchers/inventory.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using ProbeResult = Result<std::vector<core::hid::ReceiverInfo>, device::RouteOpenError>;
using NodesResult = Result<std::vector<hid::HidNodeInfo>, hid::NodeIoError>;

// The hot-plug stream the test feeds; nullopt ends it.
struct HotplugFeed {
    // The inner optional is what the stream yields: an event, or nullopt for its end. An empty
    // deque means that nothing has arrived yet, which is a different state from an ended stream.
    std::deque<std::optional<korvane::HotplugEvent>> queue;
    runtime::Waker waker;
    // The event is queued before the waker is called, so a poll made in answer to the wake finds
    // it. The exchange leaves an empty waker behind, which means a stored waker is called at most
    // once, and the next poll that finds the queue empty has to store a new one.
    void push(std::optional<korvane::HotplugEvent> e) {
        queue.push_back(e);
        std::exchange(waker, runtime::Waker())();
    }
};

class FakeHotplug final : public HotplugWatch {
public:
    explicit FakeHotplug(std::shared_ptr<HotplugFeed> feed) : feed_(std::move(feed)) {}
    // The outer nullopt means "pending" and is returned after the waker is kept for the next push.
    // An inner nullopt taken from the queue is passed on as the end of the stream.
    std::optional<std::optional<korvane::HotplugEvent>> poll_next(runtime::Waker waker) override {
        if (feed_->queue.empty()) {
            feed_->waker = std::move(waker);
            return std::nullopt;
        }
        auto next = feed_->queue.front();
        feed_->queue.pop_front();
        return next;
    }

private:
    std::shared_ptr<HotplugFeed> feed_;
};

// State shared by the test body and the FakePorts inside the watcher. A test can change the
// answers between two passes, and the next pass reads the new values.
struct Script {
    // Has to be set before the first probe pass, because probe_inventory() dereferences it without
    // a check. The fixture's constructor does this; the spawn test sets it by hand.
    const runtime::Clock* clock = nullptr;
    std::vector<runtime::Instant> passes;  // when each probe pass ran
    std::function<ProbeResult()> probe = [] { return ProbeResult(std::vector<core::hid::ReceiverInfo>{}); };
    // Runs after the pass has been recorded and before its result is made. Inside it,
    // passes.size() is therefore the number of the current pass, counted from 1.
    std::function<void()> during_probe;
    NodesResult nodes = std::vector<hid::HidNodeInfo>{};
    bool repair = false;
    bool replugged = false;
    bool refuse_hotplug = false;
    // Shared with each FakeHotplug that watch_hid_devices() hands out, so events pushed by the
    // test reach a watch that the watcher already owns.
    std::shared_ptr<HotplugFeed> hotplug = std::make_shared<HotplugFeed>();
    // Filled by the ports factory in start(). It stays empty until the watcher has asked for its
    // ports.
    std::optional<InventoryStateSetup> setup;
};

class FakePorts final : public InventoryPorts {
public:
    explicit FakePorts(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    // The order matters: the time is recorded first, then the hook may suspend the gate, and the
    // result is made last. A suspension set by the hook thus falls inside a pass whose outcome is
    // still to come.
    asio::awaitable<ProbeResult> probe_inventory() override {
        s_->passes.push_back(s_->clock->now());
        if (s_->during_probe) s_->during_probe();
        co_return s_->probe();
    }
    bool repair_requested() const override { return s_->repair; }
    bool snapshot_flag() const override { return true; }
    bool nodes_replugged() const override { return s_->replugged; }
    asio::awaitable<NodesResult> enumerate_nodes() override { co_return s_->nodes; }
    Result<std::unique_ptr<HotplugWatch>, device::RouteOpenError> watch_hid_devices() override {
        if (s_->refuse_hotplug) return err(device::RouteOpenError(device::RouteOpenError::Hid{hid::NodeIoError::backend("no manager")}));
        return std::unique_ptr<HotplugWatch>(std::make_unique<FakeHotplug>(s_->hotplug));
    }

private:
    std::shared_ptr<Script> s_;
};

ProbeResult probe_fails() {
    return err(device::RouteOpenError(device::RouteOpenError::Hid{hid::NodeIoError::backend("enumeration failed")}));
}

hid::HidNodeInfo litra(std::string serial) {
    return hid::HidNodeInfo{"RegistryEntryId(9)", "Litra Glow", "Logitech", std::move(serial), 0x046D, 0xC900, 0xFF43, 0x0202};
}

// Turns an awaitable without a value into one that yields true, which lets testing::Spawned<bool>
// report through ready() that the watcher loop has returned.
asio::awaitable<bool> finished(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

class InventoryWatcherTest : public ::testing::Test {
protected:
    InventoryWatcherTest() { script->clock = &clock; }

    // Call it once per test: the sender and both request receivers are moved out and their
    // optionals emptied, so a second call would dereference empty optionals. What the test
    // configures for start-up, such as refuse_hotplug or a suspended gate, has to be set before
    // it.
    void start(std::shared_ptr<const hid::ProbeCacheStore> store = nullptr) {
        // Stands in for the real ports factory. It keeps the setup that start-up passed, so a test
        // can inspect it or use its hid_events sender, and it holds its own reference to the
        // script.
        auto ports = [s = script](InventoryStateSetup setup) -> std::unique_ptr<InventoryPorts> {
            s->setup = std::move(setup);
            return std::make_unique<FakePorts>(s);
        };
        InventoryDeps deps{nullptr, gate_rx, std::move(store), ports, &clock, {}, {}};
        watcher = testing::spawn(io, finished(start_inventory_watcher(std::move(deps), device::ReceiverAccess(),
                                                                       std::move(*updates_tx), std::move(*confirm_rx),
                                                                       std::move(*rescan_rx))));
        // Moving from the value inside an optional leaves the optional engaged. The resets drop
        // these leftovers, so the channel ends held by the watcher are the ones that decide
        // whether a channel is closed.
        confirm_rx.reset();
        rescan_rx.reset();
        updates_tx.reset();
        // Runs every ready handler without blocking. With a probe that answers at once, the
        // Initial pass is already over when start() returns, at 0 ms on the manual clock.
        io.poll();
    }
    // To `at` after the start, while the watcher is parked.
    void advance_to(runtime::Duration at) {
        // The first poll lets the watcher handle whatever the test has just sent while the clock
        // still shows the old time. A push at 1 s followed by advance_to(1050ms) therefore starts
        // its settle at 1 s and not at 1050 ms. The second poll runs what the new time has
        // released.
        io.poll();
        clock.advance_to(t0 + at);
        io.poll();
    }
    // Step by step, so every deadline on the way fires at its own instant.
    void step_to(runtime::Duration at, runtime::Duration step = 100ms) {
        while (clock.now() - t0 + step <= at) advance_to(clock.now() - t0 + step);
        // Covers a remainder shorter than one step. When the steps land exactly on `at`, the clock
        // has no distance left to go and the call just polls.
        advance_to(at);
    }
    // Times are offsets from t0, so the expectations read as time since the start of the test.
    std::vector<runtime::Duration> pass_times() const {
        std::vector<runtime::Duration> out;
        for (auto t : script->passes) out.push_back(t - t0);
        return out;
    }
    // Takes what is queued now without waiting. A later call returns just the updates sent since,
    // and several tests call it to get the start-up snapshot out of the way.
    std::vector<InventoryUpdate> take_updates() {
        std::vector<InventoryUpdate> out;
        while (auto u = updates_rx.try_recv()) out.push_back(std::move(*u));
        return out;
    }
    void suspend(bool suspended) { runtime::set_device_io_suspended(*gate_tx, suspended); }

    // Declared first and so destroyed last: the watcher and the script both hold plain pointers to
    // this clock.
    testing::ManualClock clock;
    const runtime::Instant t0 = clock.now();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    // Must stay declared before gate_rx, whose initialiser emplaces the sender here. In the
    // reverse order it would write to a member that has not been constructed yet. The same holds
    // for updates_tx and updates_rx.
    std::optional<runtime::DeviceIoGateSender> gate_tx;
    runtime::DeviceIoGateReceiver gate_rx = [this] {
        auto [tx, rx] = runtime::make_device_io_gate();
        gate_tx.emplace(std::move(tx));
        return rx;
    }();
    std::optional<runtime::UnboundedSender<InventoryUpdate>> updates_tx;
    runtime::Receiver<InventoryUpdate> updates_rx = [this] {
        auto [tx, rx] = runtime::unbounded_channel<InventoryUpdate>();
        updates_tx.emplace(std::move(tx));
        return rx;
    }();
    std::pair<runtime::Sender<InventoryRequest>, runtime::Receiver<InventoryRequest>> confirm =
        runtime::channel<InventoryRequest>(1);
    // A reference into the pair, so tests send through the original sender. The pair has to be
    // declared before it and before confirm_rx, which moves the receiver out of it.
    runtime::Sender<InventoryRequest>& confirm_tx = confirm.first;
    std::optional<runtime::Receiver<InventoryRequest>> confirm_rx{std::move(confirm.second)};
    std::pair<runtime::Sender<InventoryRequest>, runtime::Receiver<InventoryRequest>> rescan =
        runtime::channel<InventoryRequest>(1);
    runtime::Sender<InventoryRequest>& rescan_tx = rescan.first;
    std::optional<runtime::Receiver<InventoryRequest>> rescan_rx{std::move(rescan.second)};
    asio::io_context io;
    testing::Spawned<bool> watcher;
};

bool is_snapshot(const InventoryUpdate& u) { return std::holds_alternative<InventorySnapshot>(u.value); }
bool is_unavailable(const InventoryUpdate& u) { return std::holds_alternative<InventoryUpdate::Unavailable>(u.value); }
bool is_replay(const InventoryUpdate& u) { return std::holds_alternative<InventoryUpdate::ReplaySettings>(u.value); }

// Without a hot-plug stream the recovery deadline alone brings the next pass. The checks at 29999
// ms and at 30 s pin that deadline to the millisecond.
TEST_F(InventoryWatcherTest, ARefusedHotplugWatchWarnsOnceAndTheLoopStartsWithInitial) {
    testing::LogCapture logs;
    script->refuse_hotplug = true;
    start();
    EXPECT_EQ(logs.count("hotplug watch unavailable — recovery scan remains active", kInventoryTarget), 1u);
    EXPECT_EQ(pass_times(), std::vector<runtime::Duration>{0ms});  // no settle before Initial
    auto updates = take_updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(std::get<InventorySnapshot>(updates[0].value).snapshot_flag);
    // What start-up handed to the inventory state: no store, so no cache and no cache records.
    ASSERT_TRUE(script->setup.has_value());
    EXPECT_EQ(script->setup->probe_cache, nullptr);
    EXPECT_TRUE(script->setup->warm_cache.empty());
    EXPECT_TRUE(script->setup->hid_events.has_value());
    EXPECT_TRUE(script->setup->receiver_access.has_value());
    EXPECT_EQ(logs.count("probe cache warm-started"), 0u);
    EXPECT_EQ(logs.count("probe cache from another schema — starting cold"), 0u);
    // The first recovery scan is 30 s after start-up.
    advance_to(29999ms);
    EXPECT_EQ(pass_times().size(), 1u);
    advance_to(30s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0ms, 30s}));
}

// The settle lasts 400 ms from the first event and is not extended by later ones. Events at 1000,
// 1050 and 1100 ms give one pass at 1400 ms, which answers all three. The further time up to 3 s
// shows that no second pass follows.
TEST_F(InventoryWatcherTest, ABurstOfHotplugEventsGivesOneSettledPass) {
    start();
    advance_to(1s);
    script->hotplug->push(korvane::HotplugEvent{korvane::HotplugKind::Connected, {}});
    advance_to(1050ms);
    script->hotplug->push(korvane::HotplugEvent{korvane::HotplugKind::Disconnected, {}});
    advance_to(1100ms);
    script->hotplug->push(korvane::HotplugEvent{korvane::HotplugKind::Connected, {}});
    advance_to(1399ms);
    EXPECT_EQ(pass_times().size(), 1u);
    advance_to(1400ms);
    step_to(3s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0ms, 1400ms}));
    EXPECT_TRUE(script->hotplug->queue.empty());
    EXPECT_EQ(take_updates().size(), 2u);
}

// The same hot-plug event is sent in both rounds, and just the replugged flag differs. With it
// set, the replay has to arrive ahead of the snapshot; with it cleared, the snapshot comes alone.
TEST_F(InventoryWatcherTest, APassThatReopenedANodePluggedBackReplaysTheSettingsBeforeItsSnapshot) {
    start();
    ASSERT_EQ(take_updates().size(), 1u);
    for (const bool replugged : {true, false}) {
        script->replugged = replugged;
        script->hotplug->push(korvane::HotplugEvent{korvane::HotplugKind::Connected, {}});
        // One second is longer than the 400 ms settle and far shorter than the 30 s recovery scan,
        // so a round contains exactly one pass.
        step_to(clock.now() - t0 + 1s);
        auto updates = take_updates();
        ASSERT_EQ(updates.size(), replugged ? 2u : 1u) << replugged;
        if (replugged) {
            EXPECT_TRUE(is_replay(updates[0]));
        }
        EXPECT_TRUE(is_snapshot(updates.back()));
    }
}

// The stream ends at 100 ms, inside the settle opened by the event at 0 ms. The settle still runs
// to 400 ms, and the next recovery scan is due 30 s after that pass, at 30400 ms.
TEST_F(InventoryWatcherTest, AHotplugStreamEndingDuringTheSettleWarnsOnceAndThePassStillRuns) {
    testing::LogCapture logs;
    start();
    script->hotplug->push(korvane::HotplugEvent{korvane::HotplugKind::Connected, {}});
    advance_to(100ms);
    script->hotplug->push(std::nullopt);
    step_to(1s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0ms, 400ms}));
    EXPECT_EQ(logs.count("hotplug stream ended — recovery scan remains active"), 1u);
    step_to(31s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0ms, 400ms, 30400ms}));
}

// Retries are 2 s apart and stop after four, so failures at 0, 2, 4, 6 and 8 s are followed by a
// recovery scan 30 s later, at 38 s. That scan gets four retries of its own, up to 46 s, and the
// next one would be due at 76 s, after the test's end.
TEST_F(InventoryWatcherTest, AProbeFailingFromTheStartRetriesFourTimesThenScansEvery30s) {
    testing::LogCapture logs;
    script->probe = probe_fails;
    start();
    step_to(70s, 500ms);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0s, 2s, 4s, 6s, 8s, 38s, 40s, 42s, 44s, 46s}));
    // Ten failed passes give a single Unavailable: the outage is announced once and not again
    // after the later recovery scan.
    auto updates = take_updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(is_unavailable(updates[0]));
    EXPECT_EQ(logs.count("enumerate failed during reconciliation — keeping last snapshot", kInventoryTarget), 10u);
}

TEST_F(InventoryWatcherTest, AThirdFailureDiscardedWhileSuspendedNeverSendsUnavailable) {
    testing::LogCapture logs;
    script->probe = probe_fails;
    script->during_probe = [this] {
        // The third pass runs at 4 s, as the second retry after the failure at 0 s. Suspending the
        // gate from inside it makes the watcher discard the failure that would otherwise have been
        // announced.
        if (script->passes.size() == 3) suspend(true);
    };
    start();
    step_to(5s, 500ms);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0s, 2s, 4s}));
    auto discarded = logs.find("device I/O suspended during inventory reconciliation — result discarded");
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(*discarded[0].field("trigger"), "RepairRetry");
    suspend(false);
    // The probe keeps failing after the resume, so further failures pile up until 20 s. None of
    // them may make up for the announcement lost with the discarded pass.
    step_to(20s, 500ms);
    for (const auto& u : take_updates()) EXPECT_FALSE(is_unavailable(u));
}

// The gate closes while the Initial pass is running, so its snapshot is dropped although the probe
// succeeded. The resume at 5 s sends the replay at once, and the pass follows 400 ms later, at
// 5400 ms.
TEST_F(InventoryWatcherTest, ASuspensionDuringAPassDiscardsItAndTheResumeReplaysThenPublishes) {
    testing::LogCapture logs;
    script->during_probe = [this] {
        if (script->passes.size() == 1) suspend(true);
    };
    start();
    EXPECT_TRUE(take_updates().empty());
    EXPECT_EQ(*logs.find("device I/O suspended during inventory reconciliation — result discarded")[0].field("trigger"),
              "Initial");
    advance_to(5s);
    suspend(false);
    // Polls without moving the clock, which shows that the replay does not wait for the settle.
    io.poll();
    auto replay = take_updates();
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_TRUE(is_replay(replay[0]));
    EXPECT_TRUE(logs.contains("system resume — replaying settings on a settled inventory"));
    advance_to(5399ms);
    EXPECT_EQ(pass_times().size(), 1u);
    advance_to(5400ms);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0s, 5400ms}));
    auto fresh = take_updates();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(is_snapshot(fresh[0]));
}

// The first request at 1 s sets a deadline at 3 s; the one at 2 s neither moves it nor adds a
// pass. The request at 4 s would be due at 6 s, but the hot-plug event at 4500 ms brings a pass at
// 4900 ms. That pass satisfies the request too, so nothing runs at 6 s.
TEST_F(InventoryWatcherTest, ConfirmationRequestsFoldAndAnyPassSatisfiesThem) {
    start();
    advance_to(1s);
    ASSERT_TRUE(confirm_tx.try_send({}).has_value());
    advance_to(2s);
    // The channel holds one request, so this send succeeds because the watcher has already taken
    // the first one.
    ASSERT_TRUE(confirm_tx.try_send({}).has_value());
    step_to(4s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0s, 3s}));  // 2 s after the first request
    ASSERT_TRUE(confirm_tx.try_send({}).has_value());
    advance_to(4500ms);
    script->hotplug->push(korvane::HotplugEvent{korvane::HotplugKind::Connected, {}});
    step_to(8s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0s, 3s, 4900ms}));
}

// These sources settle for 200 ms, half the hot-plug time: the rescan at 1 s runs at 1200 ms and
// the event at 2 s at 2200 ms. A rescan request is logged with the source ReceiverConnection.
TEST_F(InventoryWatcherTest, RescanRequestsAndHidEventsSettle200msAndFold) {
    testing::LogCapture logs;
    start();
    advance_to(1s);
    ASSERT_TRUE(rescan_tx.try_send({}).has_value());
    step_to(2s);
    ASSERT_EQ(*logs.find("HID++ lifecycle event — reconciling inventory")[0].field("source"), "ReceiverConnection");
    // The sender that start-up handed to the inventory state. Using it here feeds events in by the
    // same channel the inventory state would use.
    auto events = *script->setup->hid_events;
    ASSERT_TRUE(events.try_send(HidEventSource::UnifiedBattery).has_value());
    advance_to(2100ms);
    ASSERT_TRUE(events.try_send(HidEventSource::WirelessDeviceStatus).has_value());  // drained by the settle
    step_to(4s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0s, 1200ms, 2200ms}));
    auto logged = logs.find("HID++ lifecycle event — reconciling inventory");
    // The event that arrived during the settle gets no record of its own; the logged source is
    // that of the event which opened the settle.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(*logged[1].field("source"), "UnifiedBattery");
}

// The light is missed at 1200, 3200 and 5200 ms. While a missing light is still held, the watcher
// comes back after 2 s, not 30 s. The third miss removes it, and with nothing left to wait for, no
// further pass runs before 9 s.
TEST_F(InventoryWatcherTest, AnUnpluggedLightIsPublishedOfflineTwiceThenDropped) {
    script->nodes = std::vector{litra("AB12")};
    start();
    auto first = take_updates();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(std::get<InventorySnapshot>(first[0].value).standalone.size(), 1u);
    EXPECT_EQ(std::get<InventorySnapshot>(first[0].value).standalone[0].node.identity, "serial:ab12");
    script->nodes = std::vector<hid::HidNodeInfo>{};
    advance_to(1s);
    ASSERT_TRUE(rescan_tx.try_send({}).has_value());
    step_to(9s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0s, 1200ms, 3200ms, 5200ms}));
    auto updates = take_updates();
    ASSERT_EQ(updates.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        const auto& s = std::get<InventorySnapshot>(updates[i].value).standalone;
        ASSERT_EQ(s.size(), 1u);
        EXPECT_FALSE(s[0].online);
    }
    EXPECT_TRUE(std::get<InventorySnapshot>(updates[2].value).standalone.empty());
}

// Two nodes of one model without serials cannot be told apart, so the enumeration counts as
// failed. The last known light stays published and online, since a failure is not a miss, and the
// pass at 3200 ms is the retry 2 s after the one at 1200 ms.
TEST_F(InventoryWatcherTest, AmbiguousLightsRepublishTheLastOnesAndAskForARepair) {
    script->nodes = std::vector{litra("AB12")};
    start();
    take_updates();
    auto twin = litra("");
    // Removes the serial that litra() sets, so both copies describe the same model with nothing to
    // distinguish them.
    twin.serial_number.reset();
    script->nodes = std::vector{twin, twin};
    advance_to(1s);
    ASSERT_TRUE(rescan_tx.try_send({}).has_value());
    step_to(4s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0s, 1200ms, 3200ms}));
    for (const auto& u : take_updates()) {
        const auto& s = std::get<InventorySnapshot>(u.value).standalone;
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].node.identity, "serial:ab12");
        EXPECT_TRUE(s[0].online);
    }
}

// Waiting on a channel whose sender is gone can complete immediately every time, which would turn
// the loop into a busy one. With the gate open, the watcher has to stop listening to it and go on
// with its timed scans.
TEST_F(InventoryWatcherTest, AGoneGateSenderNeitherSpinsTheWaitNorEndsTheLoop) {
    start();
    gate_tx.reset();
    // Handlers are run one at a time and capped at 1000, so a spinning watcher fails the check
    // below instead of hanging the test.
    std::size_t handlers = 0;
    while (handlers < 1000 && io.poll_one() != 0) ++handlers;
    EXPECT_LT(handlers, 10u);
    advance_to(30s);
    EXPECT_EQ(pass_times(), (std::vector<runtime::Duration>{0s, 30s}));
    EXPECT_FALSE(watcher.ready());
}

// The loop notices the dropped receiver when it tries to send. The failures at 0 and 2 s send
// nothing, so it survives both; the successful probe at 4 s has a snapshot to publish, the send
// fails and the loop returns.
TEST_F(InventoryWatcherTest, ADroppedReceiverEndsTheLoopAtItsNextSendOnly) {
    testing::LogCapture logs;
    script->probe = probe_fails;
    start();
    { auto gone = std::move(updates_rx); }
    advance_to(2s);  // a second failure: nothing to send
    EXPECT_FALSE(watcher.ready());
    script->probe = [] { return ProbeResult(std::vector<core::hid::ReceiverInfo>{}); };
    advance_to(4s);
    ASSERT_TRUE(watcher.ready());
    EXPECT_TRUE(logs.contains("inventory watcher receiver dropped — exiting", kInventoryTarget));
    // The record went with the loop: its request channels are closed.
    EXPECT_EQ(rescan_tx.try_send({}).error().kind, runtime::TrySendErrorKind::Closed);
}

// No Initial pass runs while the gate is closed. Opening it at 1 s leads to the resume path: the
// replay first, then a pass after the 400 ms settle, at 1400 ms.
TEST_F(InventoryWatcherTest, AGateSuspendedAtStartRunsTheFirstPassAsAResume) {
    suspend(true);
    start();
    EXPECT_TRUE(pass_times().empty());
    advance_to(1s);
    suspend(false);
    step_to(2s);
    EXPECT_EQ(pass_times(), std::vector<runtime::Duration>{1400ms});
    auto updates = take_updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_TRUE(is_replay(updates[0]));
    EXPECT_TRUE(is_snapshot(updates[1]));
}

// Uses a real thread and the real clock, so the blocking receives below do the synchronising. In
// contrast to a gate sender lost while the gate is open, losing it while suspended ends the loop,
// because no resume can come any more.
TEST(InventoryWatcherSpawn, RunsOnItsOwnThreadAndEndsWhenTheGateGoesWhileSuspended) {
    auto [gate_tx, gate_rx] = runtime::make_device_io_gate();
    // Has to happen before the spawn; otherwise the new thread could run its Initial pass and the
    // final check on passes would fail.
    runtime::set_device_io_suspended(gate_tx, true);
    auto [updates_tx, updates_rx] = runtime::unbounded_channel<InventoryUpdate>();
    auto [confirm_tx, confirm_rx] = runtime::channel<InventoryRequest>(1);
    auto [rescan_tx, rescan_rx] = runtime::channel<InventoryRequest>(1);
    auto [named_tx, named_rx] = runtime::oneshot<std::string>();
    // The lambda is copied into deps, and the shared_ptr lets the copies refer to the same
    // one-shot sender.
    auto named = std::make_shared<runtime::OneshotSender<std::string>>(std::move(named_tx));
    auto script = std::make_shared<Script>();
    script->clock = &runtime::real_clock();
    auto ports = [named, script](InventoryStateSetup) -> std::unique_ptr<InventoryPorts> {
        (void)std::move(*named).send(std::string(runtime::current_thread_name()));
        return std::make_unique<FakePorts>(script);
    };
    InventoryDeps deps{nullptr, gate_rx, nullptr, ports, &runtime::real_clock(), {}, {}};
    ASSERT_TRUE(spawn_inventory_watcher(std::move(deps), std::nullopt, std::move(updates_tx), std::move(confirm_rx),
                                        std::move(rescan_rx)));
    // Blocks until the ports factory has run, which proves that it is called on the watcher's own
    // thread and that the thread is up before the gate sender is dropped.
    EXPECT_EQ(named_rx.recv(), std::optional<std::string>("quilmet-inventory-watcher"));
    { auto gone = std::move(gate_tx); }
    EXPECT_EQ(updates_rx.recv(), std::nullopt);  // the record went with the loop
    EXPECT_EQ(rescan_tx.try_send({}).error().kind, runtime::TrySendErrorKind::Closed);
    EXPECT_TRUE(script->passes.empty());
}

// The run-time factory fails, so the error text must reach the log and the ports factory must not
// be called. The channel ends moved into the call are destroyed with it, which is why the rescan
// sender then finds its channel closed.
TEST(InventoryWatcherSpawn, AStartFailureWarnsAndRunsNothing) {
    testing::LogCapture logs;
    auto [gate_tx, gate_rx] = runtime::make_device_io_gate();
    auto [updates_tx, updates_rx] = runtime::unbounded_channel<InventoryUpdate>();
    auto [confirm_tx, confirm_rx] = runtime::channel<InventoryRequest>(1);
    auto [rescan_tx, rescan_rx] = runtime::channel<InventoryRequest>(1);
    bool made = false;
    auto ports = [&made](InventoryStateSetup) -> std::unique_ptr<InventoryPorts> {
        made = true;
        return nullptr;
    };
    InventoryDeps deps{nullptr, gate_rx, nullptr, ports, &runtime::real_clock(), {}, {}};
    auto failing = []() -> Result<WatcherRunTime, std::string> { return err(std::string("no event queue")); };
    EXPECT_FALSE(spawn_inventory_watcher(std::move(deps), std::nullopt, std::move(updates_tx), std::move(confirm_rx),
                                         std::move(rescan_rx), failing));
    auto warnings = logs.find("could not start the inventory watcher — device scanning unavailable", kInventoryTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("error"), "no event queue");
    EXPECT_FALSE(made);
    EXPECT_EQ(rescan_tx.try_send({}).error().kind, runtime::TrySendErrorKind::Closed);
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
