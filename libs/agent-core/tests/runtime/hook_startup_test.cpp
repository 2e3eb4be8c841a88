// Installing the input hook against the simulated event tap, with the thread spawner's failure
// switch for each of its three threads, and the action queue's consumer on its own.

#include "quilmet/agent-core/runtime/hook_startup.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/agent-core/orchestrator/status.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/runtime/joinable_thread.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/live_threads.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent_core::input_runtime {
namespace {

using namespace std::chrono_literals;
using core::binding::Action;
using core::binding::ActionKind;

// The fixture binds this code alone, so kBoundKey + 1 (41) serves as a key the hook must let
// through.
constexpr std::uint16_t kBoundKey = 40;
// Set-up failures after the first grant check use this text, with the cause in the record's
// "error" field. A refused first check uses kNotGranted instead, so a test can tell from the text
// which stage gave up.
constexpr std::string_view kNotInstalled = "could not install OS input hook — events will not be captured";
constexpr std::string_view kNotGranted =
    "Accessibility not granted — events will not be captured. Open System Settings → Privacy & Security → "
    "Accessibility.";
// The thread spawner's failure, as the system's error shows it.
constexpr std::string_view kSpawnError = "failed to spawn thread: Resource temporarily unavailable";

// The threads a start-up may leave: the action thread and the hook's (the system keeps 15 bytes of
// a name, so "quilmet-hook" covers both watchdogs too).
std::size_t input_threads() { return testing::threads_named("quilmet-hook") + testing::threads_named(kActionThread); }
// input_threads counts at once, while this first gives each name time to reach zero. A result
// above 0 means that a thread outlived the wait.
std::size_t wait_for_no_input_thread() {
    return testing::wait_for_threads_named("quilmet-hook", 0) + testing::wait_for_threads_named(kActionThread, 0);
}

// The injector and the ring trigger of the action context, recording what reached them.
struct ActionRecorder {
    // The port lambda keeps a pointer to this object, so the recorder must stay in place and
    // outlive any action thread that holds its context.
    ActionRecorder() {
        auto p = std::make_shared<ActionPorts>();
        p->window_owner_under_cursor = [] { return inject::PointerContext{std::nullopt, inject::pointer::Other{}}; };
        p->focused_window_of_frontmost_app = [](const inject::PointerTarget&) { return false; };
        // This runs on the action thread while the test thread waits, hence the lock. Both vectors
        // grow under the same lock, so threads[i] names the thread that ran injected[i].
        p->inject_action = [this](const Action& action) {
            std::lock_guard lock(mutex);
            injected.push_back(action);
            threads.emplace_back(runtime::current_thread_name());
            changed.notify_all();
        };
        p->run_browser_navigation = [](const Action&, const inject::ResolvedActionTarget&) {};
        ports = std::move(p);
    }
    // Each context shares ports with the recorder, which raises its use count.
    // HookStartup::arguments_released relies on that to see whether a context is still alive.
    ActionContext context() const { return {std::make_shared<DpiCycleCell>(), {}, ring.first, ports}; }
    // Waits for at least count actions and returns a copy of all recorded so far. After 10 seconds
    // it returns what there is, so a missing action shows up as a failed comparison in the caller
    // and not as a hang.
    std::vector<Action> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return injected.size() >= count; });
        return injected;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Action> injected;
    std::vector<std::string> threads;  // where each ran
    std::shared_ptr<const ActionPorts> ports;
    // The context gets the sender and the test reads the receiver. Each message is itself an
    // optional device key, so an empty message is a trigger without a device, which differs from
    // having no message.
    std::pair<RingTriggerSender, runtime::Receiver<std::optional<std::string>>> ring =
        runtime::unbounded_channel<std::optional<std::string>>();
};

platform::sim::SimEvent key_down(std::uint16_t code) {
    platform::sim::SimEvent event;
    event.type = platform::kCGEventKeyDown;
    event.integer_fields[platform::kCGKeyboardEventKeycode] = code;
    return event;
}

// The fixture keeps one shared pointer to everything it passes to a start-up, which lets it find
// leftovers by use count. Members are destroyed in reverse order, so the log capture and the
// simulated platform outlive the recorder and the shared handles.
class HookStartup : public ::testing::Test {
protected:
    HookStartup() {
        sim.events->set_slice_length(20ms);
        key_bindings->write()->emplace(core::config::KeyTrigger{.key_code = kBoundKey}, Action::type_text("bound"));
    }

    // Can be called repeatedly in one test: each call makes a new scroll channel and replaces the
    // receiver kept from the previous one. Only the button lifecycle's handle is passed on; the
    // rest of that temporary is gone when the statement ends, so no worker reads button events
    // here.
    std::optional<HookHandle> start() {
        auto [scroll, inputs] = make_scroll_worker(scroll_preferences);
        scroll_inputs.emplace(std::move(inputs));  // the worker's side stays open: shaped scrolls are taken
        return start_input_hook(hook_maps, key_bindings, {make_button_lifecycle().handle, actions.context()},
                                std::move(scroll), monitor);
    }

    // Whether anything of a start-up still holds the caller's handles.
    bool arguments_released() const {
        // A count of 1 is the fixture's own pointer. A thread, handler or context that still holds
        // a copy makes it 2 or more.
        return hook_maps.use_count() == 1 && key_bindings.use_count() == 1 && monitor.use_count() == 1 &&
               actions.ports.use_count() == 1;
    }
    // Once the action thread let go of its context (a thread that has not named itself yet is not
    // seen by its name), no thread of the start-up may be left.
    void expect_all_ended() const {
        // Polls for at least 2000 × 5 ms, about 10 seconds, before giving up. The use counts come
        // first because they also catch a thread that has no name yet; the name check then covers
        // threads that released their arguments but have not ended.
        for (int i = 0; i < 2000 && !arguments_released(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(arguments_released());
        EXPECT_EQ(wait_for_no_input_thread(), 0u);
    }

    testing::LogCapture logs{"debug"};
    platform::sim::ScopedSimInput sim;
    ActionRecorder actions;
    std::shared_ptr<orchestrator::HookMapsCell> hook_maps = std::make_shared<orchestrator::HookMapsCell>();
    std::shared_ptr<orchestrator::KeyboardBindingsCell> key_bindings =
        std::make_shared<orchestrator::KeyboardBindingsCell>();
    std::shared_ptr<EventMonitor> monitor = std::make_shared<EventMonitor>();
    std::shared_ptr<orchestrator::ScrollPreferences> scroll_preferences =
        std::make_shared<orchestrator::ScrollPreferences>();
    std::optional<ScrollWorkerInputs> scroll_inputs;
};

// Counts warnings from every log target, so a test that expects one also fails on an unrelated
// second warning.
std::size_t warnings(const testing::LogCapture& logs) {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.level == log::Level::Warn ? 1 : 0;
    return n;
}

TEST_F(HookStartup, LiveHookCarriesBoundKeysToTheActionThreadUntilItIsStopped) {
    auto hook = start();
    ASSERT_TRUE(hook);
    EXPECT_EQ(logs.find("OS input hook installed", kHookTarget).size(), 1u);
    EXPECT_EQ(warnings(logs), 0u);

    // The bound key is withheld from the system because its action takes its place, while code 41
    // has no binding and goes through.
    EXPECT_EQ(sim.events->deliver_and_wait(key_down(kBoundKey)), platform::sim::DeliveryOutcome::Dropped);
    EXPECT_EQ(sim.events->deliver_and_wait(key_down(kBoundKey + 1)), platform::sim::DeliveryOutcome::Passed);
    // The delivery outcome only tells what the tap decided. The action runs later on another
    // thread, so the test has to wait for it.
    const auto injected = actions.wait_for(1);
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0], Action::type_text("bound"));
    // The name was stored under the same lock as the action, so it is present once wait_for has
    // returned one.
    EXPECT_EQ(actions.threads[0], kActionThread);

    // The tap thread drops the handler as it ends, which closes the queue and ends the action thread.
    hook::shutdown_input_hook(hook);
    expect_all_ended();
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

// Gesture and momentum scrolling of a known mouse carries its phase from the tapped event to the
// handler, which leaves it to the system; the same notch without a phase is shaped.
TEST_F(HookStartup, APhasedLineScrollFromAKnownMousePassesUntouched) {
    scroll_preferences->store(orchestrator::ScrollPreferences::encode(false, 28));
    // The returned id goes into each event's hid_sender_id, which is what ties a scroll to this
    // mouse.
    const auto mouse = sim.hid->add_registry_entry(
        {0, {{"Product", std::string("MX Master 3S")}, {"VendorID", platform::PropertyNumber{0x046D}}}, 0});
    // Builds the same one-line scroll each time, so the optional phase field is the only thing
    // that can change the outcome.
    auto notch = [&](std::optional<std::uint32_t> phase_field) {
        platform::sim::SimEvent event;
        event.type = platform::kCGEventScrollWheel;
        event.integer_fields[platform::kCGScrollWheelEventDeltaAxis1] = 1;
        if (phase_field) event.integer_fields[*phase_field] = 1;
        event.hid_sender_id = mouse;
        return event;
    };
    auto hook = start();
    ASSERT_TRUE(hook);
    for (auto field :
         {platform::kCGScrollWheelEventScrollPhase, platform::kCGScrollWheelEventMomentumPhase}) {
        SCOPED_TRACE(field);
        EXPECT_EQ(sim.events->deliver_and_wait(notch(field)), platform::sim::DeliveryOutcome::Passed);
        // Passing the event on is not enough: if it were also queued for the worker, the same
        // notch would scroll twice.
        EXPECT_FALSE(scroll_inputs->queue.try_recv());
    }
    // This is the control case. It shows that shaping is active for this mouse, so the two passes
    // above come from the phase and not from a setting or an unrecognised device. The original is
    // dropped because the worker now has the notch in its queue.
    EXPECT_EQ(sim.events->deliver_and_wait(notch(std::nullopt)), platform::sim::DeliveryOutcome::Dropped);
    EXPECT_TRUE(scroll_inputs->queue.try_recv());
    hook::shutdown_input_hook(hook);
    expect_all_ended();
}

TEST_F(HookStartup, ADroppedHandleLeavesTheHookRunningAndReleasesItsRunLoop) {
    auto hook = start();
    ASSERT_TRUE(hook);
    // Once the handle is gone these copies are the test's only means of stopping the hook, so they
    // must be taken before the reset.
    auto lifecycle = hook->lifecycle;
    auto parker = hook->lifecycle_watchdog_parker;
    // This raw pointer holds no reference. It is used below only while the tap thread is still
    // running its loop.
    const auto run_loop = hook->run_loop.get();
    // Taken just before the reset, so the difference of one is the handle's own reference to the
    // run loop.
    const auto releases = sim.events->calls().count("CFRelease");
    hook.reset();
    EXPECT_EQ(sim.events->calls().count("CFRelease"), releases + 1);

    // A key still has to travel from the tap through the queue to the injector, which shows that
    // all of the path survived the handle and not just the tap.
    EXPECT_EQ(sim.events->deliver_and_wait(key_down(kBoundKey)), platform::sim::DeliveryOutcome::Dropped);
    EXPECT_EQ(actions.wait_for(1).size(), 1u);
    EXPECT_EQ(lifecycle->load_phase(), hook::TapPhase::Armed);

    // Stopped the way shutdown_input_hook does, without the handle.
    lifecycle->stop_requested.store(true, std::memory_order_release);
    sim.events->run_loop_stop(run_loop);
    parker->unpark();
    expect_all_ended();
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

TEST_F(HookStartup, WithoutTheGrantOnlyTheAccessibilityWarningAndNoThread) {
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to plain function pointers and
        // get the simulation as an argument.
        void (*refuse)(platform::sim::ScopedSimInput&);
    };
    const Case cases[] = {
        {"not trusted", [](platform::sim::ScopedSimInput& s) { s.accessibility->set_trusted(false); }},
        {"trial tap refused", [](platform::sim::ScopedSimInput& s) { s.events->calls().fail("CGEventTapCreate", 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        c.refuse(sim);
        // A thread start of any of the three would log a warning of its own.
        runtime::ScopedSpawnFailure no_action{std::string(kActionThread)};
        runtime::ScopedSpawnFailure no_watchdog{std::string(kHookLifecycleWatchdogThread)};
        runtime::ScopedSpawnFailure no_tap{std::string(kHookThread)};
        EXPECT_FALSE(start());
        EXPECT_EQ(warnings(logs), 1u);
        EXPECT_EQ(logs.find(kNotGranted, kHookTarget).size(), 1u);
        EXPECT_EQ(input_threads(), 0u);
        // Checked at once, without the polling of expect_all_ended: no thread was started, so
        // nothing may hold the arguments after start returns.
        EXPECT_TRUE(arguments_released());
        // Restores what the first case took away. Otherwise the second case would be refused for
        // lack of trust and never show that the trial tap matters.
        sim.accessibility->set_trusted(true);
    }
}

TEST_F(HookStartup, EachFailureIsOneWarningAndLeavesNothingRunning) {
    struct Case {
        const char* name;
        std::optional<std::string_view> failing_thread;
        const char* failing_call;  // in the tap thread
        std::string error;
    };
    // The error text depends on where the failure is seen. Spawn failures of the first three
    // threads reach the caller with the system's error. In the last two cases the tap thread
    // itself gives up, and the caller learns only that it ended early, so both expect the same
    // text.
    const std::vector<Case> cases = {
        {"action thread", kActionThread, nullptr, fmt::format("could not spawn action thread: {}", kSpawnError)},
        {"lifecycle watchdog", kHookLifecycleWatchdogThread, nullptr,
         fmt::format("CGEventTap setup failed: could not spawn tap watchdog: {}", kSpawnError)},
        {"tap thread", kHookThread, nullptr, fmt::format("CGEventTap setup failed: {}", kSpawnError)},
        {"tap thread ends before its run loop", std::nullopt, "CFMachPortCreateRunLoopSource",
         fmt::format("CGEventTap setup failed: {}", hook::TAP_THREAD_EXITED_EARLY)},
        {"callback watchdog", "quilmet-hook-watchdog", nullptr,
         fmt::format("CGEventTap setup failed: {}", hook::TAP_THREAD_EXITED_EARLY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Held in an optional because one case fails a platform call and no thread. It lives to
        // the end of the iteration, so the switch is still on during start and off again for the
        // next case.
        std::optional<runtime::ScopedSpawnFailure> failing;
        if (c.failing_thread) failing.emplace(std::string(*c.failing_thread));
        if (c.failing_call) sim.events->calls().fail(c.failing_call, 0);

        EXPECT_FALSE(start());
        const auto warned = logs.find(kNotInstalled, kHookTarget);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(*warned[0].field("error"), c.error);
        EXPECT_EQ(warnings(logs), 1u);
        EXPECT_EQ(logs.count("OS input hook installed"), 0u);
        // A refused spawn or platform call must come back as an ordinary error; these two messages
        // would mean that a hook thread ended by an exception instead.
        EXPECT_EQ(logs.count("hook thread panicked during startup"), 0u);
        EXPECT_EQ(logs.count("hook lifecycle watchdog panicked during startup"), 0u);
        // The hook's threads were joined; the action thread ends on its closed queue.
        expect_all_ended();
        EXPECT_EQ(sim.events->live_objects(), 0u);
        EXPECT_EQ(sim.events->live_taps(), 0u);
    }
}

// The first check has already passed, so the refusal is reported as a set-up error under
// kNotInstalled and not as the kNotGranted warning.
TEST_F(HookStartup, GrantLostBetweenTheTwoChecks) {
    // The first check's trial tap succeeds, the second's is refused.
    sim.events->calls().fail("CGEventTapCreate", 0, 1, 1);
    EXPECT_FALSE(start());
    const auto warned = logs.find(kNotInstalled, kHookTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"),
              "macOS Accessibility permission is required to capture mouse events; grant it in System Settings → "
              "Privacy & Security → Accessibility");
    // One call for each check and none after them: the tap that would have carried events was
    // never attempted.
    EXPECT_EQ(sim.events->calls().count("CGEventTapCreate"), 2u);
    expect_all_ended();
}

TEST(ActionQueue, JobsQueuedBeforeItClosesRunInOrderWithoutADeviceKey) {
    ActionRecorder recorder;
    // No consumer runs until the queue is full, so the number of accepted jobs is exactly the
    // capacity.
    auto queue = make_action_queue();
    std::vector<Action> expected;
    for (std::size_t i = 0; i < kActionQueueCapacity; ++i) {
        // Job 10 goes to the ring and not to the injector, so it is left out of expected: of 64
        // jobs, 63 must be injected, in their original order.
        Action action = i == 10 ? Action(ActionKind::ShowActionsRing) : Action::type_text(std::to_string(i));
        if (i != 10) expected.push_back(action);
        ASSERT_TRUE(queue.sender.try_send(ActionJob{action, ActionTarget{}, {}})) << i;
    }
    // The 65th offer comes back at once.
    auto refused = queue.sender.try_send(ActionJob{Action::type_text("65"), ActionTarget{}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, runtime::TrySendErrorKind::Full);

    auto thread = runtime::spawn_joinable_thread(std::string(kActionThread),
                                                 [jobs = std::move(queue.receiver), context = recorder.context()] {
                                                     action_thread_main(jobs, context);
                                                 });
    { auto closing = std::move(queue.sender); }
    // The block above moves the sender into a local that ends at its brace, which closes the
    // queue. Joining while the sender was still open would wait forever, as the consumer would
    // keep waiting for jobs.
    EXPECT_EQ(thread.join(), nullptr);  // ends once closed and drained
    // Comparing the whole vector checks the order as well, and that the refused "65" never ran.
    EXPECT_EQ(recorder.wait_for(expected.size()), expected);
    auto trigger = recorder.ring.second.try_recv();
    ASSERT_TRUE(trigger);
    // The outer optional says that a trigger arrived; the inner one is empty because the job
    // carried no device key.
    EXPECT_FALSE(trigger->has_value());
}

TEST(StatusPublication, OnlyAChangeRaisesTheRevisionAndWakesReceivers) {
    orchestrator::RuntimeStatusSender status(orchestrator::initial_runtime_status(false, false));
    auto receiver = status.subscribe();
    struct Step {
        const char* name;
        void (*publish)(orchestrator::RuntimeStatusSender&);
        bool wakes;
    };
    // The steps share one status, so each is judged against what the one before it left. The
    // generic lambdas still convert to function pointers, with auto deduced from the type of
    // publish.
    const Step steps[] = {
        {"granted, no hook", [](auto& s) { orchestrator::publish_accessibility_status(s, true, false); }, true},
        {"the same again", [](auto& s) { orchestrator::publish_accessibility_status(s, true, false); }, false},
        {"hook installed", [](auto& s) { orchestrator::publish_accessibility_status(s, true, true); }, true},
        {"input monitoring unchanged", [](auto& s) { orchestrator::publish_input_monitoring_status(s, false); }, false},
        {"input monitoring granted", [](auto& s) { orchestrator::publish_input_monitoring_status(s, true); }, true},
        {"and again", [](auto& s) { orchestrator::publish_input_monitoring_status(s, true); }, false},
    };
    // Read from the status and not assumed, so the test depends only on how far the revision
    // moves.
    std::uint64_t revision = status.borrow()->generation;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.publish(status);
        // Must come before borrow_and_update, which marks the value as seen and would clear the
        // change.
        EXPECT_EQ(receiver.has_changed(), step.wakes);
        revision += step.wakes ? 1 : 0;
        // Checked for silent steps too, where the revision must stay put. Three of the six steps
        // wake the receiver, so the last revision is the first plus 3.
        EXPECT_EQ(receiver.borrow_and_update()->generation, revision);
    }
    // The input monitoring steps must leave the two accessibility fields as they were, so all
    // three are true at the end.
    const auto final_status = status.borrow()->snapshot.status;
    EXPECT_TRUE(final_status.accessibility_granted);
    EXPECT_TRUE(final_status.input_hook_installed);
    EXPECT_TRUE(final_status.input_monitoring_granted);
}

}  // namespace
}  // namespace quilmet::agent_core::input_runtime
