/*
 * Runs an armed agent session against fake ports on a hand-driven io_context and checks how it
 * starts, reacts to watcher events, drains for a replacement and tears down. Rig owns the fakes,
 * the clock and the session; a test sets the rig's fields, calls make(), and then either feeds
 * events straight in with handle() or calls start() and spawn_loop() and sends through the rig's
 * channels. make() has to come first, because the other helpers dereference the session it
 * creates. pump() turns the io_context until a condition holds or the trapped process exit is
 * raised, and the test then reads what the ports, the logs and the shared state recorded.
 */
#include "quilmet/agent/lifecycle/session.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quilmet/agent-core/orchestrator/action_ring.hpp"
#include "quilmet/agent-core/orchestrator/write_starters.hpp"
#include "quilmet/agent-core/watchers/poll.hpp"
#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/hook/lifecycle.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/exit_trap.hpp"
#include "quilmet/testing/live_threads.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace orch = agent_core::orchestrator;
namespace watchers = agent_core::watchers;
namespace input = agent_core::input_runtime;

// A channel whose receiving end a test reads: how a fake watcher body hands over its sender.
template <class T>
struct Mailbox {
    // The mailbox keeps its own sender, so the channel stays open while the mailbox lives: take()
    // on a body that never ran waits forever instead of reporting a closed channel.
    std::pair<runtime::UnboundedSender<T>, runtime::Receiver<T>> channel = runtime::unbounded_channel<T>();
    // What a body sends on; a copy, so a body that runs late never reaches into the rig.
    std::function<void(T)> putter() {
        // The send result is dropped on purpose: a body may run after the receiving side is gone,
        // and that is no failure.
        return [tx = channel.first](T value) mutable { (void)tx.send(std::move(value)); };
    }
    // Blocks until the body has run (a real thread, but no timing is asserted).
    T take() { return *channel.second.recv(); }
};

// Keeps the light writes and swallows the other kinds, so a test can assert on lights without any
// device behind it.
class RecordingWrites final : public orch::DeviceWriteStarters {
  public:
    void start_volatile_reapply(const agent_core::hardware::HardwareContext&, const core::hid::DeviceRoute&,
                                orch::VolatileSettings) override {}
    void start_wheel_mode_write(const agent_core::hardware::HardwareContext&, const core::hid::DeviceRoute&,
                                device::write::WheelModeChange) override {}
    void write_fn_lock(const agent_core::hardware::HardwareContext&, const core::hid::DeviceRoute&,
                       bool) override {}
    Result<void, core::CoreError> start_keyboard_lighting(const agent_core::hardware::HardwareContext&,
                                                          const core::hid::DeviceRoute&,
                                                          const core::config::Lighting&) override {
        // Reports success, so callers take the path of a keyboard write that started.
        return ok;
    }
    void submit_light_write(const agent_core::hardware::HardwareContext&, const core::hid::DeviceRoute&,
                            core::config::LightSettings settings, core::config::LightCapabilities) override {
        // Only the settings are kept, in call order, so lights[0] is the first write and
        // lights.size() the number of writes.
        lights.push_back(settings);
    }
    std::vector<core::config::LightSettings> lights;
};

// How the fake role watchers answer their stop.
enum class RoleBehaviour { Graceful, Silent, EndAtOnce };

// One call of the release_hook_and_exit port.
struct Exit {
    std::string reason;
    // Tells whether the session passed an ack along, not whether anybody answered it.
    bool reply = false;
};

// The fakes, the session and the io_context of one test. Members are destroyed in reverse order of
// declaration, so clock, whose address the ports hand out, outlives the session. The ports capture
// this, which ties the rig to its address.
struct Rig {
    testing::ManualClock clock;
    testing::LogCapture logs{"debug"};
    // Turns a process exit into a testing::ProcessExitCalled exception, which pump() and settle()
    // translate into the exited flag.
    testing::ScopedExitTrap trap;

    std::shared_ptr<RecordingWrites> writes = std::make_shared<RecordingWrites>();
    // The session works on this same object, so a test can prepare config and devices here before
    // make() and read the results here afterwards.
    std::shared_ptr<orch::SharedOrchestratorState> shared = std::make_shared<orch::SharedOrchestratorState>();
    std::shared_ptr<orch::ActionRingRuntime> ring = std::make_shared<orch::ActionRingRuntime>(clock);
    input::ButtonLifecycleQueue buttons = input::make_button_lifecycle(clock);
    std::pair<input::ScrollWorker, input::ScrollWorkerInputs> scroll =
        input::make_scroll_worker(std::make_shared<orch::ScrollPreferences>());

    // The rig keeps the sender to play the outside world; make() moves the receiver into the
    // session. The signals channel is split the same way.
    std::pair<StopRequestSender, StopRequestReceiver> stops = make_stop_request_channel();
    std::pair<runtime::UnboundedSender<int>, runtime::Receiver<int>> signals =
        runtime::unbounded_channel<int>();
    // Held so that the ring trigger channel stays open for as long as the rig lives; empty until
    // make() creates the channel.
    std::optional<runtime::UnboundedSender<std::optional<std::string>>> ring_requests;

    // What the session did to the world.
    std::vector<Exit> exits;
    int binary_update_exits = 0;
    int records_cleared = 0;
    // Holds each path handed to schedule_relaunch, also when schedule_works is false and the call
    // fails.
    std::vector<std::filesystem::path> scheduled;
    bool schedule_works = true;
    platform::AccessStatus input_monitoring = platform::AccessStatus::Granted;
    bool request_grants = false;
    int requests = 0;
    bool inventory_starts = true;
    int hooks_started = 0;
    std::atomic<int> role_starts{0};
    // Shared with the role watcher threads, which may outlive the rig by a moment.
    struct RoleState {
        // Counts watchers, not stop requests: a role watcher set has three operations, so one
        // complete stop brings this to 3.
        std::atomic<int> stops_seen{0};
        // Read once when an operation begins and again after its stop arrives. EndAtOnce therefore
        // has to be set before the watchers start, while Silent takes effect if set any time
        // before the stop.
        std::atomic<RoleBehaviour> behaviour{RoleBehaviour::Graceful};
        std::promise<void> release;
        // A shared_future, because all three silent watchers wait on the one release. It is
        // initialised from the promise above it, so the two must stay in this order.
        std::shared_future<void> released = release.get_future().share();
    };
    std::shared_ptr<RoleState> roles = std::make_shared<RoleState>();

    Mailbox<InventoryChannels> inventory;
    Mailbox<runtime::WatchSender<inject::PointerContext>> pointer;
    Mailbox<runtime::UnboundedSender<bool>> camera;
    Mailbox<runtime::UnboundedSender<watchers::ForegroundAppReport>> app;
    Mailbox<runtime::UnboundedSender<bool>> accessibility;
    Mailbox<runtime::UnboundedSender<bool>> input_monitoring_watcher;

    std::optional<ArmedSession> session;
    // Set once the trapped exit has been seen. From then on pump() returns without running
    // anything, just as nothing would run after a real exit.
    bool exited = false;
    // Destroyed first: the loop's frame goes before the session it works on.
    asio::io_context io;

    // The recorder has to be in the state before a session uses it, or light writes would go to
    // whatever the state held before.
    Rig() { shared->state.writes = writes; }
    // The destructor body runs before any member is destroyed, so a blocked watcher is already
    // free when the session goes.
    ~Rig() { roles->release.set_value(); }  // silent watchers may finish now

    int stops_seen() const { return roles->stops_seen.load(); }
    void behave(RoleBehaviour b) { roles->behaviour = b; }

    watchers::RoleWatcherOperation role_operation() {
        return [roles = roles](watchers::StopReceiver stop) -> asio::awaitable<bool> {
            // The coroutine takes its state as parameters, not captures: parameters are copied
            // into the coroutine frame, while captures live in the lambda object, which may be
            // gone when the coroutine resumes.
            return
                [](std::shared_ptr<RoleState> roles, watchers::StopReceiver stop) -> asio::awaitable<bool> {
                    // Ends before any stop was asked for. A later drain then counts as unclean,
                    // which the drain tests rely on.
                    if (roles->behaviour.load() == RoleBehaviour::EndAtOnce) co_return true;
                    auto wait = stop.async_recv(asio::use_awaitable);
                    auto request = co_await std::move(wait);
                    if (!request) co_return true;  // the session went without asking
                    // Counted before the silent wait below, so a test that sees 3 knows that every
                    // watcher has its stop while the drain is still open.
                    roles->stops_seen.fetch_add(1);
                    // Blocks the watcher's own thread instead of suspending, so the session gets
                    // no result until the rig is destroyed.
                    if (roles->behaviour.load() == RoleBehaviour::Silent) roles->released.wait();
                    co_return false;
                }(roles, std::move(stop));
        };
    }

    // Builds ports that read the rig's fields when they are called, not when they are built. A
    // test may still change a field after make(), as long as the session has not used it yet.
    ArmedSessionPorts ports() {
        ArmedSessionPorts p;
        p.clock = &clock;
        p.check_input_monitoring = [this] { return input_monitoring; };
        p.request_input_monitoring = [this] {
            ++requests;
            return request_grants;
        };
        p.own_executable = [] { return std::optional<std::filesystem::path>("/opt/quilmet/quilmet-agent"); };
        p.schedule_relaunch = [this](const std::filesystem::path& path) -> Result<void, std::error_code> {
            // Recorded before the outcome is decided, so that a refused attempt shows up as well.
            scheduled.push_back(path);
            if (schedule_works) return ok;
            return err(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
        p.clear_armed_session_record = [this] { ++records_cleared; };
        p.role_watchers = [this](ArmedSession&) {
            // Counts sets, not watchers: the first start makes this 1, and a restart after a
            // failed drain makes it 2.
            role_starts.fetch_add(1);
            return watchers::RoleWatcherOperations{role_operation(), role_operation(), role_operation()};
        };
        p.spawn_inventory_watcher = [this, put = inventory.putter()](ArmedSession&,
                                                                     InventoryChannels channels) {
            // Tells the session that the watcher could not start. The channels were passed by
            // value, so they are destroyed on return and the mailbox stays empty.
            if (!inventory_starts) return false;
            put(std::move(channels));
            return true;
        };
        p.bodies.pointer = [put = pointer.putter()](runtime::WatchSender<inject::PointerContext> tx) {
            put(std::move(tx));
        };
        // These bodies return as soon as the sender is in its mailbox. The source still counts as
        // open, because the sender lives on in the rig; dropping it would produce a Closed event.
        p.bodies.camera = camera.putter();
        p.bodies.app = app.putter();
        p.bodies.accessibility = accessibility.putter();
        p.bodies.input_monitoring = input_monitoring_watcher.putter();
        // Gives a handle that has a lifecycle but no event tap, enough for the session to own,
        // report and shut down a hook.
        p.start_input_hook = [this](ArmedSession&) -> std::optional<hook::HookHandle> {
            ++hooks_started;
            hook::HookHandle handle;
            handle.lifecycle = std::make_shared<hook::HookLifecycle>(clock);
            return handle;
        };
        p.release_hook_and_exit = [this](std::optional<hook::HookHandle> hook, startup::InputRuntime&,
                                         std::string_view reason, std::optional<Ack> reply) {
            // Shuts the hook down but returns instead of ending the process, so the exit a test
            // observes is the one raised later through the trap. The reply is dropped unanswered
            // when the lambda ends.
            hook::shutdown_input_hook(hook);
            exits.push_back(Exit{std::string(reason), reply.has_value()});
        };
        // Counted apart from release_hook_and_exit, so a test can tell an exit for an update from
        // an ordinary teardown.
        p.exit_for_binary_update = [this](std::optional<hook::HookHandle>, startup::InputRuntime&) {
            ++binary_update_exits;
        };
        return p;
    }

    // Builds the session but starts nothing. It moves the receivers of signals and stops out of
    // the rig, so call it only once per rig. The returned reference is valid until session is
    // reset.
    ArmedSession& make(bool capture_mouse_events = true) {
        startup::InputRuntime runtime;
        // Context, handles and status all come from the one shared state, so what the session
        // publishes is what status() reads.
        runtime.context = shared;
        runtime.handles = shared->state.hardware;
        runtime.status = shared->state.status;
        runtime.ring = ring;
        auto [ring_tx, ring_rx] = runtime::unbounded_channel<std::optional<std::string>>();
        ring_requests.emplace(std::move(ring_tx));
        runtime.ring_triggers.emplace(std::move(ring_rx));
        auto [trigger_tx, trigger_rx] = runtime::unbounded_channel<std::optional<std::string>>();
        // The receiver for these triggers is a local that ends with make(), so a ring trigger sent
        // by an action reaches nobody in these tests.
        runtime.actions.emplace(input::ActionContext{shared->state.dpi_cycle, shared->state.hardware,
                                                     std::move(trigger_tx), nullptr});
        session.emplace(make_armed_session(std::move(runtime), std::move(signals.second),
                                           std::move(stops.second), capture_mouse_events, ports()));
        // The session gets the sending handles, while the rig keeps buttons.events and
        // scroll.second to read what the session queued.
        session->lifecycle = buttons.handle;
        session->scroll = scroll.first;
        return *session;
    }

    // Runs `op` on the test's io_context until it completes or the process "exits".
    template <class T>
    std::optional<T> drive(asio::awaitable<T> op) {
        // Shared with the completion handler, because that handler may still be pending when
        // drive() gives up and returns.
        auto slot = std::make_shared<std::optional<T>>();
        asio::co_spawn(io, std::move(op), [slot](std::exception_ptr e, T value) {
            // The exception travels out of run_for() into pump(), which catches a process exit and
            // lets anything else fail the test.
            if (e) std::rethrow_exception(e);
            *slot = std::move(value);
        });
        pump([&] { return slot->has_value(); });
        // Empty if the process exited or time ran out before the operation completed.
        return std::move(*slot);
    }
    // There is no std::optional<void>, so the operation is wrapped in one that yields true on
    // completion.
    void drive(asio::awaitable<void> op) {
        (void)drive([](asio::awaitable<void> op) -> asio::awaitable<bool> {
            co_await std::move(op);
            co_return true;
        }(std::move(op)));
    }

    // Runs the io_context until `done` holds or the process "exits"; other threads may be what it
    // waits for, so each turn waits a little for their wake-ups.
    template <class Done>
    void pump(Done done) {
        // Measured on the real steady clock, because the rig's manual clock stands still unless a
        // test advances it. Running out of time is silent: pump() just returns, and the assertion
        // after it has to notice.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        // exited is tested first, so done() is not asked after an exit. The loop stops at the
        // first true from done(), which lets a predicate consume what it finds, such as a
        // try_recv() that takes the answer.
        while (!exited && !done() && std::chrono::steady_clock::now() < give_up) {
            try {
                // An io_context that ran out of work is stopped, and run_for() would return at
                // once without running later work unless it is restarted.
                io.restart();
                io.run_for(2ms);
            } catch (const testing::ProcessExitCalled& e) {
                // Checked here for every pumped test: the session is expected to end the process
                // with status 0.
                EXPECT_EQ(e.status, 0);
                exited = true;
            }
        }
    }

    // Runs what is ready on the io_context until nothing is.
    void settle() {
        // Meant for showing that something has not happened yet: unlike pump(), there is no
        // condition to wait for and no time limit to run into.
        try {
            testing::settle(io);
        } catch (const testing::ProcessExitCalled&) {
            exited = true;
        }
    }

    bool start() {
        auto started = drive(start_armed_session(*session));
        // False covers both a start that reported false and one that ended in a process exit,
        // where drive() has no value. Look at exited to tell them apart.
        return started.value_or(false);
    }

    // The loop, for the rest of the test.
    void spawn_loop() {
        // The coroutine holds a plain pointer to the session, so session may be reset only when
        // the io_context will not run again, for example after the exit.
        asio::co_spawn(
            io,
            [](ArmedSession* s) -> asio::awaitable<void> {
                // Has no end of its own; it stops when an iteration throws, as the trapped exit
                // does, or when io is destroyed with the rig.
                for (;;) {
                    auto iteration = run_loop_iteration(*s);
                    co_await std::move(iteration);
                }
            }(&*session),
            [](std::exception_ptr e) {
                // Carries the trapped exit out of the coroutine to pump(). If the handler kept it,
                // exited would stay false and pump() would run to its limit.
                if (e) std::rethrow_exception(e);
            });
    }

    // Bypasses the loop and the merged stream and returns after the event is fully handled, so the
    // effects can be checked on the next line. It needs make() but not start().
    void handle(WatcherEvent event) { drive(handle_watcher_event(*session, std::move(event))); }

    // Every event the merged stream holds now.
    std::vector<WatcherEvent> drain_changes() {
        std::vector<WatcherEvent> out;
        while (auto next = session->changes->try_next()) {
            // Two levels of optional: an empty outer one means that nothing is ready, an empty
            // inner one carries no event. Both end the drain, and the inner one must not be
            // dereferenced.
            if (!*next) break;
            out.push_back(std::move(**next));
        }
        return out;
    }

    const orch::RuntimeStatus& status() { return *shared->state.status->borrow(); }
};

// Empties the queue and counts only the events of the given kind; the others are lost. A second
// call therefore sees only what was queued since the first.
template <class Event>
std::size_t count_events(runtime::Receiver<input::ButtonLifecycleEvent>& rx) {
    std::size_t n = 0;
    while (auto event = rx.try_recv()) n += std::holds_alternative<Event>(*event) ? 1 : 0;
    return n;
}

// ---- the start ----

struct InputMonitoringCase {
    const char* name;
    platform::AccessStatus at_start;
    bool request_grants;
    bool schedule_works;
    // The expected number of permission requests, while request_grants above is the answer the
    // fake gives to them.
    int requests;
    // False when the start is expected to end in an exit for the relaunch.
    bool full_start;
    const char* warning;  // nullptr: none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Failures then show the case name instead of raw bytes.
void PrintTo(const InputMonitoringCase& c, std::ostream* os) {
    *os << c.name;
}

class InputMonitoringAtStart : public ::testing::TestWithParam<InputMonitoringCase> {};

TEST_P(InputMonitoringAtStart, AsksOnlyWhenNotGrantedAndRelaunchesOnlyOnAGrant) {
    const auto& c = GetParam();
    Rig rig;
    rig.input_monitoring = c.at_start;
    rig.request_grants = c.request_grants;
    rig.schedule_works = c.schedule_works;
    rig.make();
    const bool started = rig.start();
    EXPECT_EQ(rig.requests, c.requests);
    EXPECT_EQ(started, c.full_start);
    EXPECT_EQ(rig.logs.count("quilmet-agent started", kSessionTarget), c.full_start ? 1u : 0u);
    // One set of role watchers on a full start. On the relaunch path none may have been started.
    EXPECT_EQ(rig.role_starts.load(), c.full_start ? 1 : 0);
    if (c.warning != nullptr) {
        EXPECT_EQ(rig.logs.count(c.warning, kRelaunchTarget), 1u);
    }
    if (!c.full_start) {
        ASSERT_TRUE(rig.exited);
        ASSERT_EQ(rig.exits.size(), 1u);
        // This exit goes through release_hook_and_exit, unlike the one for a changed executable,
        // which has a port of its own.
        EXPECT_EQ(rig.exits[0].reason, "Input Monitoring permission relaunch");
        EXPECT_EQ(rig.records_cleared, 0) << "the relaunched agent arms from the record";
        EXPECT_TRUE(
            rig.logs.contains("Input Monitoring granted — relaunching the macOS agent", kRelaunchTarget));
    } else {
        EXPECT_TRUE(rig.exits.empty());
    }
}

// GrantedByRequest starts at Unknown, asks once, is granted and schedules the relaunch, so the
// start ends in an exit. RelaunchImpossible is granted as well, but scheduling fails, so the agent
// warns and carries on with a full start. StillDenied asks once and starts without the permission.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputMonitoringAtStart,
    ::testing::Values(
        InputMonitoringCase{"Granted", platform::AccessStatus::Granted, false, true, 0, true, nullptr},
        InputMonitoringCase{"StillDenied", platform::AccessStatus::Denied, false, true, 1, true, nullptr},
        InputMonitoringCase{"GrantedByRequest", platform::AccessStatus::Unknown, true, true, 1, false,
                            nullptr},
        InputMonitoringCase{
            "RelaunchImpossible", platform::AccessStatus::Denied, true, false, 1, true,
            "could not schedule agent relaunch after Input Monitoring was granted — restart the "
            "agent manually"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArmedSessionStart, AnInventoryThatCannotStartGivesOneUnavailableThenClosed) {
    Rig rig;
    rig.inventory_starts = false;
    rig.make();
    ASSERT_TRUE(rig.start());
    auto camera = rig.camera.take();  // the other sources stay open
    auto events = rig.drain_changes();
    std::vector<WatcherEvent> inventory;
    // Keeps only what concerns the inventory, so an event from another source cannot upset the
    // count or the order checked below.
    for (auto& e : events) {
        if (std::holds_alternative<WatcherEvent::Inventory>(e.value) ||
            e == WatcherEvent{WatcherEvent::Closed{ChangeSource::Inventory}}) {
            inventory.push_back(e);
        }
    }
    ASSERT_EQ(inventory.size(), 2u);
    EXPECT_EQ(inventory[0], WatcherEvent{WatcherEvent::Inventory{
                                watchers::InventoryUpdate{watchers::InventoryUpdate::Unavailable{}}}});
    EXPECT_EQ(inventory[1], WatcherEvent{WatcherEvent::Closed{ChangeSource::Inventory}});
    (void)camera.send(true);
    // Compares the whole drain: the merged stream survives the closed source, and neither
    // inventory event comes a second time.
    EXPECT_EQ(rig.drain_changes(), std::vector<WatcherEvent>{WatcherEvent{WatcherEvent::Camera{true}}});
}

TEST(ArmedSessionStart, PublishesTheRescanSenderAndKeepsTheRefreshSender) {
    Rig rig;
    rig.make();
    ASSERT_TRUE(rig.start());
    auto channels = rig.inventory.take();
    // Other parts reach the inventory through this slot in the shared hardware state, so the test
    // reads the sender from there and not from the session.
    std::optional<runtime::Sender<std::monostate>> published =
        *rig.shared->state.hardware.inventory_refresh->read();
    ASSERT_TRUE(published.has_value());
    EXPECT_TRUE(published->try_send({}));
    // The rescan and confirmation requests travel on separate channels; the message sent through
    // the published sender must arrive on the first and leave the second empty.
    EXPECT_TRUE(channels.rescan_requests.try_recv());
    EXPECT_FALSE(channels.confirmation_requests.try_recv()) << "the refresh sender stays with the session";
}

struct SpawnFailureCase {
    std::string_view thread;
    ChangeSource source;
    const char* message;
};

// Fails one thread at a time, chosen by name, and expects one log line and one Closed event for
// that source while the start itself still succeeds.
TEST(ArmedSessionStart, AWatcherThreadThatCannotStartClosesOnlyItsOwnSource) {
    const SpawnFailureCase cases[] = {
        {watchers::kPointerContextThread, ChangeSource::Pointer,
         "could not start pointer context watcher — pointer context remains unidentified"},
        {watchers::kCameraWatcherThread, ChangeSource::Camera, "could not spawn camera watcher"},
        {watchers::kAppWatcherThread, ChangeSource::App,
         "could not spawn foreground-app watcher — per-app profiles are disabled"},
        {watchers::kAccessibilityWatcherThread, ChangeSource::Accessibility,
         "could not spawn watcher — the permission gate won't auto-dismiss"},
        {watchers::kInputMonitoringWatcherThread, ChangeSource::InputMonitoring,
         "could not spawn watcher — the permission status won't auto-refresh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.thread));
        Rig rig;
        rig.make();
        std::optional<runtime::ScopedSpawnFailure> failure(std::in_place, std::string(c.thread));
        ASSERT_TRUE(rig.start());
        // Lifted right after the start, so only the threads spawned by start() can be affected.
        failure.reset();
        EXPECT_EQ(rig.logs.count(c.message), 1u);
        // Every source that started keeps its sender in the rig; only the failed one is closed.
        auto events = rig.drain_changes();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], WatcherEvent{WatcherEvent::Closed{c.source}});
        // When the app watcher is the one that failed, its body never ran, and take() would block
        // forever on the empty mailbox.
        if (c.source != ChangeSource::App) {
            auto app = rig.app.take();
            (void)app.send(inject::ForegroundApp{"com.example.editor", "Editor"});
            // The app report alone arrives, so the failed source does not report its closing
            // again.
            EXPECT_EQ(rig.drain_changes().size(), 1u);
        }
    }
}

// ---- stop requests and the drain ----

TEST(ArmedSessionLoop, AnExecutableChangeDrainsAndAHealthyDrainExitsForTheUpdate) {
    Rig rig;
    rig.make();
    ASSERT_TRUE(rig.start());
    rig.spawn_loop();
    auto ack_rx_pair = runtime::oneshot<std::monostate>();
    auto ack = std::move(ack_rx_pair.first);
    auto& ack_rx = ack_rx_pair.second;
    (void)rig.stops.first.send(ExecutableChanged{"/opt/quilmet/new-agent", std::move(ack)});
    // The condition never holds, so this runs until the exit; a session that fails to exit is
    // caught by the assertion below once pump() gives up.
    rig.pump([] { return false; });
    ASSERT_TRUE(rig.exited);
    EXPECT_EQ(
        rig.logs.count("executable changed — draining HID++ sessions before replacement", kTransitionTarget),
        1u);
    // Each of the three role watchers got its stop before the process was replaced.
    EXPECT_EQ(rig.stops_seen(), 3);
    EXPECT_EQ(rig.scheduled, std::vector<std::filesystem::path>{"/opt/quilmet/new-agent"});
    EXPECT_EQ(rig.binary_update_exits, 1);
    EXPECT_TRUE(rig.exits.empty()) << "no teardown";
    // The record stays in place, in contrast to the teardown tests, where each end clears it.
    EXPECT_EQ(rig.records_cleared, 0);
    // Destroys whatever the session still holds of the ack. Only then does the receiver report
    // Closed, which proves that the ack was dropped and not sent.
    rig.session.reset();
    EXPECT_EQ(ack_rx.try_recv().error(), runtime::TryRecvError::Closed) << "the ack is never answered";
}

TEST(ArmedSessionLoop, AReplacementIsRefusedAtOnceWhileDrainingOrWithoutWatchers) {
    Rig rig;
    // Silent watchers take their stop but do not finish, which keeps the first drain open while
    // the second request arrives.
    rig.behave(RoleBehaviour::Silent);
    rig.make();
    ASSERT_TRUE(rig.start());
    rig.spawn_loop();
    auto first_rx_pair = runtime::oneshot<std::monostate>();
    auto first = std::move(first_rx_pair.first);
    auto& first_rx = first_rx_pair.second;
    (void)rig.stops.first.send(ExecutableChanged{"/opt/a", std::move(first)});
    // All three watchers are now blocked in their stop, so the drain is certainly under way before
    // the next request is sent.
    rig.pump([&] { return rig.stops_seen() == 3; });
    auto second_rx_pair = runtime::oneshot<std::monostate>();
    auto second = std::move(second_rx_pair.first);
    auto& second_rx = second_rx_pair.second;
    (void)rig.stops.first.send(ExecutableChanged{"/opt/b", std::move(second)});
    // The predicate takes the answer out of the channel, so an ended wait is the proof that the
    // second request was answered.
    rig.pump([&] { return second_rx.try_recv().has_value(); });
    // Still one line: the second request was turned down without beginning a drain of its own.
    EXPECT_EQ(rig.logs.count("executable changed — draining HID++ sessions before replacement"), 1u);
    EXPECT_EQ(first_rx.try_recv().error(), runtime::TryRecvError::Empty) << "the drain goes on";

    Rig empty;
    empty.make();
    ASSERT_TRUE(empty.start());
    // Leaves the session with nothing to drain, so the request has to be answered directly and the
    // process must live on.
    empty.session->role_watchers = std::monostate{};
    empty.spawn_loop();
    auto ack_rx_pair = runtime::oneshot<std::monostate>();
    auto ack = std::move(ack_rx_pair.first);
    auto& ack_rx = ack_rx_pair.second;
    (void)empty.stops.first.send(ExecutableChanged{"/opt/c", std::move(ack)});
    empty.pump([&] { return ack_rx.try_recv().has_value(); });
    EXPECT_FALSE(empty.exited);
    EXPECT_EQ(empty.logs.count("executable changed — draining HID++ sessions before replacement"), 0u);
}

TEST(ArmedSessionLoop, AFailedScheduleOrAnUncleanDrainRestartsTheWatchersAndAnswers) {
    struct Case {
        bool schedule_works;
        RoleBehaviour behaviour;
        const char* warning;
    };
    // In the first case the watchers stop cleanly but the relaunch cannot be scheduled. In the
    // second they have ended by themselves, so the drain is unclean although scheduling would
    // work. Both must leave a running agent that can be asked again.
    for (const auto& c :
         {Case{false, RoleBehaviour::Graceful,
               "could not schedule updated agent relaunch — keeping the current image and retrying"},
          Case{true, RoleBehaviour::EndAtOnce,
               "HID++ teardown was unclean — refusing replacement and retrying"}}) {
        SCOPED_TRACE(c.warning);
        Rig rig;
        rig.schedule_works = c.schedule_works;
        // Set before the start, because EndAtOnce is read when the operation begins.
        rig.behave(c.behaviour);
        rig.make();
        ASSERT_TRUE(rig.start());
        rig.spawn_loop();
        auto ack_rx_pair = runtime::oneshot<std::monostate>();
        auto ack = std::move(ack_rx_pair.first);
        auto& ack_rx = ack_rx_pair.second;
        (void)rig.stops.first.send(ExecutableChanged{"/opt/new", std::move(ack)});
        rig.pump([&] { return ack_rx.try_recv().has_value(); });
        EXPECT_FALSE(rig.exited);
        EXPECT_EQ(rig.logs.count(c.warning, kSessionTarget), 1u);
        // One set from the start and one from the restart after the failed replacement.
        EXPECT_EQ(rig.role_starts.load(), 2);
        // With a running set back in place, a later request can begin a drain again.
        EXPECT_TRUE(std::holds_alternative<watchers::RoleWatcherSet>(rig.session->role_watchers));
    }
}

// ---- teardown ----

TEST(ArmedSessionTeardown, EachEndClearsTheRecordAndCarriesItsReasonAndReply) {
    struct Case {
        const char* reason;
        // Takes the rig as a parameter, because a new one is built for each case.
        std::function<void(Rig&)> send;
        bool reply;
    };
    // Only the tray quit carries an ack. Its receiver is dropped at once, since the test checks
    // that the ack is passed on, not that it is answered.
    const Case cases[] = {
        {"shutdown signal", [](Rig& r) { (void)r.signals.first.send(15); }, false},
        {"tray quit",
         [](Rig& r) { (void)r.stops.first.send(TrayQuit{runtime::oneshot<std::monostate>().first}); }, true},
        {"the app was uninstalled", [](Rig& r) { (void)r.stops.first.send(Uninstalled{}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Rig rig;
        rig.make();
        ASSERT_TRUE(rig.start());
        rig.spawn_loop();
        c.send(rig);
        rig.pump([] { return false; });
        ASSERT_TRUE(rig.exited);
        ASSERT_EQ(rig.exits.size(), 1u);
        EXPECT_EQ(rig.exits[0].reason, c.reason);
        EXPECT_EQ(rig.exits[0].reply, c.reply);
        EXPECT_EQ(rig.records_cleared, 1);
        EXPECT_EQ(rig.stops_seen(), 3);
        // The watchers stop gracefully and the manual clock is not advanced, so the deadline
        // cannot have passed.
        EXPECT_EQ(rig.logs.count("watcher teardown exceeded the process-exit deadline"), 0u);
    }
}

TEST(ArmedSessionTeardown, SilentWatchersHoldTheExitForExactlyTheDeadline) {
    Rig rig;
    rig.behave(RoleBehaviour::Silent);
    rig.make();
    ASSERT_TRUE(rig.start());
    rig.spawn_loop();
    (void)rig.signals.first.send(15);
    // Waits for the sleeper as well as the stops: time advanced before the session sleeps on the
    // clock would not count towards its deadline.
    rig.pump([&] { return rig.stops_seen() == 3 && rig.clock.sleeper_count() > 0; });
    // One nanosecond short of three seconds must still hold the exit, and the single nanosecond
    // added below must release it. Together they pin the deadline exactly.
    rig.clock.advance(3s - 1ns);
    rig.settle();
    EXPECT_FALSE(rig.exited);
    rig.clock.advance(1ns);
    rig.pump([] { return false; });
    ASSERT_TRUE(rig.exited);
    auto warnings = rig.logs.find("watcher teardown exceeded the process-exit deadline", kTransitionTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("timeout"), "3s");
    EXPECT_EQ(rig.exits.at(0).reason, "shutdown signal");
}

TEST(ArmedSessionTeardown, ASignalDuringADrainWaitsForThatDrainAndDropsItsAck) {
    Rig rig;
    rig.behave(RoleBehaviour::Silent);
    rig.make();
    ASSERT_TRUE(rig.start());
    rig.spawn_loop();
    auto ack_rx_pair = runtime::oneshot<std::monostate>();
    auto ack = std::move(ack_rx_pair.first);
    auto& ack_rx = ack_rx_pair.second;
    (void)rig.stops.first.send(ExecutableChanged{"/opt/new", std::move(ack)});
    rig.pump([&] { return rig.stops_seen() == 3; });
    // More than three times the teardown deadline passes here, so a drain that wrongly used that
    // deadline would show up.
    rig.clock.advance(10s);  // the drain has no deadline of its own
    (void)rig.signals.first.send(15);
    // The drain puts no sleeper on the clock, so a sleeper now means that the signal was taken up
    // and its deadline is running.
    rig.pump([&] { return rig.clock.sleeper_count() > 0; });
    EXPECT_EQ(ack_rx.try_recv().error(), runtime::TryRecvError::Closed) << "dropped unanswered";
    // The three seconds count from the signal; the ten spent in the drain are not taken off.
    rig.clock.advance(3s);
    rig.pump([] { return false; });
    ASSERT_TRUE(rig.exited);
    EXPECT_EQ(rig.stops_seen(), 3) << "the drain was not restarted";
    EXPECT_EQ(rig.role_starts.load(), 1);
    // The watchers stay silent to the end, so this exit comes from the deadline and is logged
    // once.
    EXPECT_EQ(rig.logs.count("watcher teardown exceeded the process-exit deadline"), 1u);
    EXPECT_EQ(rig.records_cleared, 1);
}

// ---- watcher events ----

TEST(ArmedSessionEvents, AccessibilityInstallsTheHookOnlyWhenCaptureIsOn) {
    for (const bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "capture on" : "capture off");
        Rig rig;
        rig.make(capture);
        rig.handle(WatcherEvent{WatcherEvent::Accessibility{true}});
        // The repeated grant tells the two modes apart: with capture on, the installed hook is
        // kept and not started again; with capture off, the message is logged for each grant,
        // hence the 2 below.
        rig.handle(WatcherEvent{WatcherEvent::Accessibility{true}});
        EXPECT_EQ(rig.hooks_started, capture ? 1 : 0);
        EXPECT_EQ(rig.session->hook.has_value(), capture);
        EXPECT_EQ(rig.shared->state.hook_active, capture);
        EXPECT_EQ(rig.status().snapshot.status.input_hook_installed, capture);
        EXPECT_TRUE(rig.status().snapshot.status.accessibility_granted);
        EXPECT_EQ(rig.logs.count("accessibility granted — installing OS mouse hook"), capture ? 1u : 0u);
        EXPECT_EQ(
            rig.logs.count(
                "OS mouse hook disabled by app_settings.capture_mouse_events — button remapping is off"),
            capture ? 0u : 2u);

        rig.handle(WatcherEvent{WatcherEvent::Accessibility{false}});
        EXPECT_FALSE(rig.session->hook.has_value());
        EXPECT_FALSE(rig.shared->state.hook_active);
        EXPECT_FALSE(rig.status().snapshot.status.accessibility_granted);
        EXPECT_FALSE(rig.status().snapshot.status.input_hook_installed);
        std::vector<std::size_t> kinds;
        while (auto event = rig.buttons.events.try_recv()) kinds.push_back(event->index());
        // With a hook, HookStopped has to come before CancelAll. Without one there is nothing to
        // stop, but held buttons are cancelled all the same.
        std::vector<std::size_t> expected;
        if (capture)
            expected.push_back(input::ButtonLifecycleEvent(input::lifecycle_event::HookStopped{}).index());
        expected.push_back(input::ButtonLifecycleEvent(input::lifecycle_event::CancelAll{}).index());
        EXPECT_EQ(kinds, expected);
        // The two grants and the revoke together leave the generation at 1, so the grants did not
        // raise it.
        EXPECT_EQ(rig.scroll.first.generation->load(), 1u);
        EXPECT_TRUE(rig.scroll.second.queue.try_recv()) << "the scroll worker was woken";
    }
}

TEST(ArmedSessionEvents, TheSameCameraStateActsOnceAndDrivesAutoCameraLights) {
    Rig rig;
    auto& state = rig.shared->state;
    core::config::RawDeviceConfig light;
    light.light = core::config::LightSettings{true, true, 40, std::nullopt, std::nullopt};
    state.config.devices["direct:light"] = light;
    // Has no light settings. It is online with light capabilities like the other device, so only
    // the missing settings keep it from being written.
    state.config.devices["direct:plain"] = core::config::RawDeviceConfig{};
    for (const char* key : {"direct:light", "direct:plain"}) {
        orch::DeviceEntry entry;
        entry.config_key = key;
        entry.route = core::hid::DeviceRoute(core::hid::device_route::Direct{0x046d, 0xc900});
        entry.light_capabilities = core::config::LightCapabilities{};
        entry.online = true;
        state.devices.push_back(entry);
    }
    // A manual On, set to be overruled: the first camera report has to switch the light off and
    // clear this entry.
    state.light_power_overrides["direct:light"] = orch::LightPower::On;
    rig.make();

    rig.handle(WatcherEvent{WatcherEvent::Camera{false}});
    rig.handle(WatcherEvent{WatcherEvent::Camera{false}});
    auto lines = rig.logs.find("applied camera-linked light state", orch::kOrchestratorTarget);
    ASSERT_EQ(lines.size(), 1u)
        << "the first report acts even with no camera in use; the repeat does nothing";
    // No camera state was known before the first report, which is why a report of false still
    // counts as a change.
    EXPECT_EQ(*lines[0].field("previous"), "None");
    EXPECT_EQ(*lines[0].field("lights"), "1");
    ASSERT_EQ(rig.writes->lights.size(), 1u);
    EXPECT_FALSE(rig.writes->lights[0].enabled);
    // Switching the light off leaves the configured brightness of 40 in the settings.
    EXPECT_EQ(rig.writes->lights[0].brightness_percent, 40);
    EXPECT_TRUE(state.light_power_overrides.empty()) << "a manual power holds until the camera state changes";

    const auto generation = rig.status().generation;
    rig.handle(WatcherEvent{WatcherEvent::Camera{true}});
    EXPECT_EQ(rig.logs.count("applied camera-linked light state"), 2u);
    EXPECT_TRUE(rig.writes->lights.at(1).enabled);
    EXPECT_TRUE(rig.status().snapshot.session_flag);
    // The whole change is published in one step, so a reader of the status sees no half-applied
    // state in between.
    EXPECT_EQ(rig.status().generation, generation + 1);
}

TEST(ArmedSessionEvents, RecentApplicationsKeepTwelveNewestAndLeaveOutOwnOnes) {
    Rig rig;
    rig.make();
    // Thirteen reports against a limit of twelve: app1 drops off the end, leaving app13 at the
    // front and app2 at the back.
    for (int i = 1; i <= 13; ++i) {
        rig.handle(WatcherEvent{
            WatcherEvent::App{inject::ForegroundApp{fmt::format("com.example.app{}", i), "App"}}});
    }
    auto list = rig.status().snapshot.context_list;
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list.front().first, "com.example.app13");
    EXPECT_EQ(list.back().first, "com.example.app2") << "the oldest left";

    rig.handle(WatcherEvent{WatcherEvent::App{inject::ForegroundApp{"com.example.app5", "App"}}});
    // One of the agent's own applications becomes the focused app and the context_entry but does
    // not enter the list, so app5 stays at the front.
    rig.handle(
        WatcherEvent{WatcherEvent::App{inject::ForegroundApp{"org.quilmet.companion-dev", "Quilmet"}}});
    list = rig.status().snapshot.context_list;
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list.front().first, "com.example.app5") << "moved to the front, not listed twice";
    EXPECT_EQ(rig.status().snapshot.context_entry, (ipc::TextPair{"org.quilmet.companion-dev", "Quilmet"}));
    EXPECT_EQ(rig.shared->state.focused_app, "org.quilmet.companion-dev");

    // A new focus raises the lifecycle generation and wakes the worker; the same one changes nothing.
    const auto generation = rig.buttons.handle.generation->load();
    const auto published = rig.status().generation;
    rig.handle(
        WatcherEvent{WatcherEvent::App{inject::ForegroundApp{"org.quilmet.companion-dev", "Quilmet"}}});
    EXPECT_EQ(rig.buttons.handle.generation->load(), generation);
    EXPECT_EQ(rig.status().generation, published);
    // Thirteen numbered apps, app5 again and the companion make 15 focus changes; the repeated
    // companion report adds none.
    EXPECT_EQ(count_events<input::lifecycle_event::Wake>(rig.buttons.events), 15u);
}

TEST(IsOwnApplication, NamesTheAgentFamilyOnly) {
    // Letter case is ignored, and for a path only the last component counts. A dev ending after a
    // dot or hyphen is accepted, but devel is not. The bare word quilmet is refused while
    // quilmet.exe is accepted, and org.quilmet has to stand at the start of an identifier.
    const std::pair<const char*, bool> cases[] = {
        {"org.quilmet.agent", true},
        {"ORG.Quilmet.Companion", true},
        {"org.quilmet.overlay.dev", true},
        {"org.quilmet.companion-dev", true},
        {"org.quilmet.companion-devel", false},
        {"C:\\Program Files\\Quilmet\\quilmet-desktop.EXE", true},
        {"/usr/local/bin/quilmet.exe", true},
        {"quilmet-overlay.exe-dev", true},
        {"quilmet-helper.exe", false},
        {"quilmet", false},
        {"com.example.quilmet.agent", false},
        {"", false},
    };
    for (const auto& [id, own] : cases) EXPECT_EQ(is_own_application(id), own) << id;
}

TEST(PointerTargetChanged, FollowsTheKindAndTheWindow) {
    using inject::pointer::Desktop;
    using inject::pointer::FocusedApp;
    using inject::pointer::Other;
    using inject::pointer::Window;
    const inject::PointerTarget a = Window{10, 1};
    // Differs from the first window only in the second number, which is already enough to count as
    // another target.
    const inject::PointerTarget b = Window{10, 2};
    const struct {
        std::optional<inject::PointerTarget> previous;
        inject::PointerTarget next;
        bool changed;
    } cases[] = {
        {std::nullopt, a, true},
        {std::nullopt, Desktop{}, true},
        {a, a, false},
        {a, b, true},
        {a, Desktop{}, true},
        {Desktop{}, Desktop{}, false},
        {Desktop{}, Other{}, true},
        {Other{}, Other{}, false},
        {Other{}, a, true},
        {std::nullopt, FocusedApp{}, false},  // no window was compared before, none is now
        {a, FocusedApp{}, true},
        {Other{}, FocusedApp{}, true},
    };
    // Only the target is compared here; the application under the pointer plays no part.
    for (const auto& c : cases) EXPECT_EQ(pointer_target_changed(c.previous, c.next), c.changed);
}

// A context that defers to the focus counts as no earlier context: what follows it always tells
// the presses, and it tells them only when it follows a compared one.
TEST(ArmedSessionEvents, AContextDeferringToTheFocusComparesNoWindow) {
    using Changed = input::lifecycle_event::PointerTargetChanged;
    Rig rig;
    rig.make();
    const inject::PointerContext deferring{std::nullopt, inject::pointer::FocusedApp{}};
    const inject::PointerContext editor{inject::ForegroundApp{"com.example.editor", "Editor"},
                                        inject::pointer::Window{42, 7}};
    // Traced step by step: nothing compared yet gives 0, the first window gives 1, leaving it for
    // the focus gives 1, returning gives 1 because nothing is remembered across the deferral, and
    // the same window again gives 0.
    const struct {
        inject::PointerContext context;
        std::size_t events;
    } steps[] = {{deferring, 0}, {editor, 1}, {deferring, 1}, {editor, 1}, {editor, 0}};
    for (const auto& step : steps) {
        rig.handle(WatcherEvent{WatcherEvent::Pointer{step.context}});
        // The context is stored at every step, also at those that send no event.
        EXPECT_EQ(rig.shared->state.pointer_context, step.context);
        EXPECT_EQ(count_events<Changed>(rig.buttons.events), step.events);
    }
}

TEST(ArmedSessionEvents, UnidentifiedPointerContextsWaitWhileTheRingIsOpen) {
    Rig rig;
    rig.make();
    const inject::PointerContext editor{inject::ForegroundApp{"com.example.editor", "Editor"},
                                        inject::pointer::Window{42, 7}};
    // Applied before the ring opens, so that there is a context to hold on to.
    rig.handle(WatcherEvent{WatcherEvent::Pointer{editor}});
    EXPECT_EQ(rig.shared->state.pointer_context, editor);
    EXPECT_EQ(count_events<input::lifecycle_event::PointerTargetChanged>(rig.buttons.events), 1u);

    {
        // The ring session is guarded by this mutex. The block ends the lock before any session
        // code looks at the ring.
        std::lock_guard lock(rig.ring->session_mutex);
        orch::RingSession open;
        open.id = 1;
        open.shown_at = rig.clock.now();
        open.slots[ipc::RingSlot::Top] = orch::RingSessionSlot{};
        rig.ring->session = open;
    }
    const inject::PointerContext first{std::nullopt, inject::pointer::Other{}};
    // Names an application and still has to wait: the target Other decides, not whether an app is
    // known.
    const inject::PointerContext second{inject::ForegroundApp{"com.example.float", "Float"},
                                        inject::pointer::Other{}};
    rig.handle(WatcherEvent{WatcherEvent::Pointer{first}});
    rig.handle(WatcherEvent{WatcherEvent::Pointer{second}});
    EXPECT_EQ(rig.logs.count("pointer is over the Ravezer Idoz — keeping the profile that opened it"), 2u);
    // There is a single place for a parked context, and the later one replaces the earlier.
    EXPECT_EQ(rig.session->deferred_pointer_context, second);
    EXPECT_EQ(rig.shared->state.pointer_context, editor) << "the profile stays";

    // While the ring stays open a ring-state change applies nothing.
    rig.drive(handle_ring_state_changed(*rig.session));
    EXPECT_EQ(rig.shared->state.pointer_context, editor);

    {
        std::lock_guard lock(rig.ring->session_mutex);
        rig.ring->session.reset();
    }
    rig.drive(handle_ring_state_changed(*rig.session));
    EXPECT_EQ(rig.shared->state.pointer_context, second) << "only the last parked context";
    // Emptied once applied, so the next ring change cannot apply it again.
    EXPECT_FALSE(rig.session->deferred_pointer_context.has_value());
    EXPECT_EQ(rig.logs.count("Ravezer Idoz closed — applying the pointer context held while it showed"), 1u);
}

TEST(ArmedSessionEvents, IdentifiedPointerContextsApplyAtOnceEvenWithTheRingOpen) {
    Rig rig;
    rig.make();
    {
        std::lock_guard lock(rig.ring->session_mutex);
        orch::RingSession open;
        open.shown_at = rig.clock.now();
        open.slots[ipc::RingSlot::Top] = orch::RingSessionSlot{};
        rig.ring->session = open;
    }
    // Parks a context first, so that there is something for the desktop report to supersede.
    rig.handle(WatcherEvent{WatcherEvent::Pointer{{std::nullopt, inject::pointer::Other{}}}});
    const inject::PointerContext desktop{std::nullopt, inject::pointer::Desktop{}};
    rig.handle(WatcherEvent{WatcherEvent::Pointer{desktop}});
    EXPECT_EQ(rig.shared->state.pointer_context, desktop);
    // A parked context left behind here would replace the newer desktop one as soon as the ring
    // closed.
    EXPECT_FALSE(rig.session->deferred_pointer_context.has_value()) << "superseded";
}

TEST(ArmedSessionEvents, APointerFollowingTheFocusIsStoredWithoutEvents) {
    Rig rig;
    // Profiles follow the focused app under this setting, so a new pointer target must not disturb
    // held buttons.
    rig.shared->state.config.app_settings.mouse_profile_target = core::config::MouseProfileTarget::Focused;
    rig.make();
    const inject::PointerContext editor{inject::ForegroundApp{"com.example.editor", "Editor"},
                                        inject::pointer::Window{42, 7}};
    rig.handle(WatcherEvent{WatcherEvent::Pointer{editor}});
    EXPECT_EQ(rig.shared->state.pointer_context, editor);
    EXPECT_EQ(count_events<input::lifecycle_event::PointerTargetChanged>(rig.buttons.events), 0u);
}

TEST(ArmedSessionEvents, ClosedSourcesFallBackOnce) {
    Rig rig;
    rig.make();
    // Starts from a different target, so that the fallback to Other shows as a change.
    rig.shared->state.pointer_context = inject::PointerContext{std::nullopt, inject::pointer::Desktop{}};
    rig.handle(WatcherEvent{WatcherEvent::Closed{ChangeSource::Inventory}});
    rig.handle(WatcherEvent{WatcherEvent::Closed{ChangeSource::Pointer}});
    rig.handle(WatcherEvent{WatcherEvent::Closed{ChangeSource::App}});
    EXPECT_EQ(
        rig.logs.count("inventory watcher channel closed — marking enumeration unavailable", kSessionTarget),
        1u);
    EXPECT_EQ(rig.status().snapshot.status.inventory_state, ipc::InventoryState::Unavailable);
    EXPECT_EQ(rig.shared->state.pointer_context,
              (inject::PointerContext{std::nullopt, inject::pointer::Other{}}));
    auto closed = rig.logs.find("state watcher channel closed", kSessionTarget);
    // Only the app source logs this general line: the inventory has a message of its own, and the
    // closed pointer source must not add a second one.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(*closed[0].field("source"), "App");
}

// The real Accessibility watcher and the real hook over the stand-in's tap.
TEST(ArmedSessionOnTheStandIn, AnAccessibilityRevokeRemovesTheHookAndAGrantReinstallsIt) {
    testing::ManualClock watcher_clock;  // the watcher's heartbeat; it outlives the rig
    platform::sim::ScopedSimInput sim;
    sim.events->set_slice_length(20ms);
    // Trusted from the outset, so the watcher's first report is what installs the hook.
    sim.accessibility->set_trusted(true);
    {
        // The inner scope destroys the rig before the thread checks at the end, while the
        // simulated platform and the watcher's clock are still alive.
        Rig rig;
        rig.make();
        // Replaced between make() and start(): the ports already sit in the session, but no body
        // is running yet.
        rig.session->ports.bodies.accessibility = [&watcher_clock](runtime::UnboundedSender<bool> tx) {
            watchers::PermissionWatcherDeps deps;
            deps.clock = &watcher_clock;
            watchers::run_accessibility_watcher(std::move(tx), watchers::accessibility_watcher_spec(), deps);
        };
        // Without the fake starter the session falls back to the real input hook.
        rig.session->ports.start_input_hook = nullptr;
        // The hook's watchdogs run on the session's clock and end with the tap only on a real one.
        rig.session->ports.clock = &runtime::real_clock();
        ASSERT_TRUE(rig.start());
        rig.spawn_loop();
        rig.pump([&] { return rig.session->hook.has_value(); });
        ASSERT_TRUE(rig.session->hook.has_value());
        EXPECT_TRUE(rig.logs.contains("accessibility granted — installing OS mouse hook"));

        sim.accessibility->set_trusted(false);
        // The watcher's clock is not advanced in this test, so its heartbeat cannot reveal the
        // change; the notification is what makes it look again.
        sim.accessibility->post_accessibility_api_notification();
        rig.pump([&] { return !rig.session->hook.has_value(); });
        EXPECT_FALSE(rig.session->hook.has_value());
        EXPECT_FALSE(rig.status().snapshot.status.input_hook_installed);

        sim.accessibility->set_trusted(true);
        sim.accessibility->post_accessibility_api_notification();
        rig.pump([&] { return rig.session->hook.has_value(); });
        EXPECT_TRUE(rig.session->hook.has_value());
        EXPECT_TRUE(rig.status().snapshot.status.input_hook_installed);

        (void)rig.signals.first.send(15);
        rig.pump([] { return false; });
        ASSERT_TRUE(rig.exited);
        // Drops the receiving side, without which the watcher thread would go on reporting and
        // never end.
        rig.session.reset();
    }
    // The watcher notices that nobody listens at its next change.
    sim.accessibility->set_trusted(false);
    sim.accessibility->post_accessibility_api_notification();
    // Waits until both kinds of thread are gone, so that none runs on into the simulated
    // platform's destruction or a later test.
    EXPECT_EQ(testing::wait_for_threads_named("quilmet-accessib", 0), 0u);
    EXPECT_EQ(testing::wait_for_threads_named("quilmet-hook", 0), 0u);
}

}  // namespace
}  // namespace quilmet::agent::lifecycle
