/*
 * Builds the agent's input runtime step by step: status, shared orchestrator state, hardware
 * handles, the button and scroll workers, then the InputRuntime that owns them. Between the later
 * steps it calls optional seams, which attach tasks to the runtime as filled so far, so their
 * order matters. Ports replace system defaults such as the permission probes, backend and
 * environment. If either worker thread cannot start, the result is empty.
 */
#include "quilmet/agent/startup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <system_error>
#include <utility>

#include "quilmet/agent-core/orchestrator/status.hpp"
#include "quilmet/agent-core/runtime/button_worker.hpp"
#include "quilmet/agent-core/runtime/lifecycle_dispatcher.hpp"
#include "quilmet/agent-core/runtime/scroll_worker.hpp"
#include "quilmet/agent-core/watchers/poll.hpp"
#include "quilmet/hook/shutdown.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/take_once.hpp"

namespace quilmet::agent::startup {

namespace orchestrator = agent_core::orchestrator;
namespace watchers = agent_core::watchers;

namespace {

// Each call probes again. start_input_runtime calls it twice, so a permission that changes between
// the initial status and the first publication is picked up.
bool probe_accessibility(const StartupPorts& ports) {
    return ports.accessibility_granted ? ports.accessibility_granted() : hook::can_create_event_tap();
}

bool probe_input_monitoring(const StartupPorts& ports) {
    return ports.input_monitoring_granted ? ports.input_monitoring_granted()
                                          : agent_core::watchers::input_monitoring_granted();
}

namespace ir = agent_core::input_runtime;
using ButtonOwner = ir::WorkerOwner<ir::ButtonLifecycle>;
using ScrollOwner = ir::WorkerOwner<ir::ScrollWorker>;

// Starts a worker thread that takes `inputs` out when it begins (the thread wants a copyable body).
template <class Inputs, class Body>
runtime::JoinableThread spawn_worker(std::string_view name, Inputs inputs, Body body) {
    // The body dereferences what take() returns, so it counts on being run once per thread.
    return runtime::spawn_joinable_thread(std::string(name),
                                          [carried = runtime::TakeOnce(std::move(inputs)),
                                           body = std::move(body)]() mutable { body(*carried.take()); });
}

// Starts "quilmet-buttons"; none (after the warning) when the thread cannot be made.
std::unique_ptr<ButtonOwner> start_button_worker(const ir::ActionContext& actions,
                                                 const runtime::Clock& clock) {
    auto queue = ir::make_button_lifecycle(clock);
    auto [stop_tx, stop_rx] = runtime::unbounded_channel<ir::ButtonWorkerStop>();
    struct Inputs {
        ir::ButtonWorkerInputs worker;
        ir::ActionContext actions;
    };
    try {
        // The worker's inputs are drawn from `queue` here, before its handle is moved into the
        // owner below. The clock is captured by reference and must outlive the thread.
        auto thread = spawn_worker(
            ir::kButtonWorkerThread,
            Inputs{{std::move(queue.events), std::move(stop_rx), queue.handle.generation}, actions},
            [&clock](Inputs inputs) {
                // Lives on the worker's own stack, so it exists for as long as the worker's main
                // function runs.
                ir::LifecycleDispatcher dispatcher(std::move(inputs.actions));
                ir::button_worker_thread_main(std::move(inputs.worker), dispatcher, clock);
            });
        return std::make_unique<ButtonOwner>(std::move(queue.handle), std::move(stop_tx), std::move(thread),
                                             clock);
    } catch (const std::system_error& e) {
        log::warn(kStartupTarget, "could not start button lifecycle worker — agent exiting",
                  {{"error", e.what()}});
        // A null owner is the only sign of failure; start_input_runtime turns it into an empty
        // result.
        return nullptr;
    }
}

// Starts "quilmet-scroll"; none (after the warning) when the thread cannot be made.
std::unique_ptr<ScrollOwner> start_scroll_worker(ir::ScrollPreferencesCell preferences,
                                                 const runtime::Clock& clock) {
    auto [worker, inputs] = ir::make_scroll_worker(std::move(preferences));
    try {
        auto thread =
            spawn_worker(ir::kScrollWorkerThread, std::move(inputs), [&clock](ir::ScrollWorkerInputs mine) {
                // The poster is obtained on the scroll thread itself, not on the thread that
                // starts it.
                ir::scroll_worker_thread_main(std::move(mine), clock, ir::system_scroll_poster());
            });
        // Copied out first, because the owner needs the control as well as the worker that
        // contains it, and the worker is moved in the same call.
        auto control = worker.control;
        return std::make_unique<ScrollOwner>(std::move(worker), std::move(control), std::move(thread), clock);
    } catch (const std::system_error& e) {
        log::warn(kStartupTarget, "could not start smooth-scroll worker — agent exiting",
                  {{"error", e.what()}});
        return nullptr;
    }
}

// A seam runs to its end before the next step, so later steps see what it changed. The runtime it
// gets is a local that start_input_runtime moves out at the end, so a task must copy or take what
// it needs instead of keeping the reference.
void run_seam(const TaskSeam& seam, const asio::any_io_executor& executor, InputRuntime& runtime,
              const StartupPorts& ports) {
    if (seam) seam(executor, runtime, ports);
}

}  // namespace

void StartupTasks::spawn_event_monitor(const asio::any_io_executor& executor, InputRuntime& runtime,
                                       const StartupPorts& ports) {
    // The coroutine gets the monitor itself, not the runtime. The monitor must already be set, and
    // the clock, reached by dereferencing the port, must outlive the task.
    asio::co_spawn(executor, agent_core::run_event_monitor(runtime.event_monitor, *ports.clock),
                   asio::detached);
}

// Each missing port falls back on its own: with only an environment given, the profile is the
// build's and the user database the system's.
std::shared_ptr<const hid::ProbeCacheStore> probe_cache_store(const StartupPorts& ports) {
    const auto& env = ports.environment ? *ports.environment : core::config::process_environment();
    const auto& users = ports.users ? *ports.users : core::config::system_user_database();
    return hid::open_probe_cache_store(ports.profile.value_or(core::config::build_profile()), env, users);
}

// ports.clock must be set and outlive the runtime, as the workers and the ring are given the clock
// it points to.
asio::awaitable<std::optional<InputRuntime>> start_input_runtime(core::config::Config config,
                                                                 StartupPorts ports, StartupTasks tasks) {
    const auto executor = co_await asio::this_coro::executor;

    // Status: the first answers make the initial value, the second go through the publishers.
    auto status = std::make_shared<orchestrator::RuntimeStatusSender>(
        orchestrator::initial_runtime_status(probe_accessibility(ports), probe_input_monitoring(ports)));
    orchestrator::publish_accessibility_status(*status, probe_accessibility(ports), false);
    orchestrator::publish_input_monitoring_status(*status, probe_input_monitoring(ports));

    auto probe_cache = probe_cache_store(ports);

    auto backend = ports.backend ? ports.backend : hid::HidBackend::shared();
    auto device_io = runtime::subscribe_device_io_gate();

    // The context: every cell and watch empty, the scroll byte from the configuration, and the
    // input tables from the configuration alone, since no device is known yet.
    const bool launch_at_login = config.app_settings.launch_at_login;
    // A null starter table would be dereferenced by the first inventory or reload.
    auto starters = ports.write_starters ? ports.write_starters : orchestrator::background_write_starters();
    // config is moved into the state here, which is why launch_at_login is read beforehand.
    auto shared =
        std::shared_ptr<orchestrator::SharedOrchestratorState>(new orchestrator::SharedOrchestratorState{
            runtime::FifoLock(), orchestrator::OrchestratorState(std::move(config), std::move(starters))});
    // Used without the mutex, since the state is still local to this coroutine; no seam sees it
    // until runtime.context is set.
    auto& state = shared->state;
    state.status = status;
    // Light commands reach their node through this backend; the copy below must carry it.
    state.hardware.hid_backend = backend;
    orchestrator::rebuild_hook_maps_for_current_device(state);
    orchestrator::rebuild_bindings_and_dpi_cycle(state);
    orchestrator::publish_launch_at_login_flag(*status, launch_at_login);

    agent_core::hardware::HardwareContext handles;
    {
        auto locking = shared->mutex.lock();
        const auto guard = co_await std::move(locking);
        handles = shared->state.hardware;
    }

    // The workers' handles, with the ring trigger whose receiving end stays with the runtime.
    auto [ring_tx, ring_rx] = runtime::unbounded_channel<std::optional<std::string>>();
    // start_button_worker copies this context and runtime.actions later takes the original, so
    // both can trigger the ring that ring_rx listens to.
    agent_core::input_runtime::ActionContext actions{state.dpi_cycle, handles, std::move(ring_tx), nullptr};

    auto buttons = start_button_worker(actions, *ports.clock);
    if (!buttons) co_return std::nullopt;
    auto scroll = start_scroll_worker(state.scroll_preferences, *ports.clock);
    if (!scroll) {
        // Not stopped and joined: once its queue closes with the handle, the button worker ends.
        buttons->thread->detach();
        buttons->thread.reset();
        co_return std::nullopt;
    }

    InputRuntime runtime;
    runtime.buttons = std::move(buttons);
    runtime.scroll = std::move(scroll);
    runtime.context = shared;
    // actions already holds its own copy of the handles, so the original can be moved.
    runtime.handles = std::move(handles);
    runtime.status = status;
    runtime.backend = backend;
    runtime.device_io = device_io;
    runtime.probe_cache = std::move(probe_cache);
    runtime.actions.emplace(std::move(actions));
    runtime.ring_triggers.emplace(std::move(ring_rx));
    runtime.event_monitor = std::make_shared<agent_core::EventMonitor>();
    runtime.ring = std::make_shared<orchestrator::ActionRingRuntime>(*ports.clock);

    // Runs once the monitor and the ring exist, but before the pairing, haptic and declaration
    // channels do.
    run_seam(tasks.event_monitor, executor, runtime, ports);

    auto pairing =
        watchers::start_pairing_watcher(watchers::PairingDeviceAccess{backend, device_io}, ports.pairing);
    runtime.pairing_commands.emplace(std::move(pairing.commands));
    runtime.pairing_reports.emplace(std::move(pairing.reports));

    // runtime.pairing is not assigned in this function. Unless a seam sets it before the
    // rpc_server step, the server gets no coordinator and declines pairing requests.
    run_seam(tasks.pairing_session, executor, runtime, ports);
    auto [haptic_tx, haptic_rx] = haptic_request_channel();
    runtime.haptic_requests = std::move(haptic_tx);
    runtime.haptic_receiver.emplace(std::move(haptic_rx));
    runtime.pending_haptic_check = std::make_shared<PendingHapticCheck>();
    run_seam(tasks.haptic, executor, runtime, ports);
    // The haptic seam has to take the receiver during its call. One left behind is dropped here,
    // so requests do not pile up in a queue that nobody reads.
    runtime.haptic_receiver.reset();
    auto [declarations_tx, declarations_rx] = runtime::unbounded_channel<ipc::ClientKind>();
    runtime.client_declarations.emplace(std::move(declarations_rx));
    runtime.client_declaration_sender.emplace(std::move(declarations_tx));
    // Last of the seams, so that server_handles finds the ring, the haptic sender and the
    // declaration sender in place.
    run_seam(tasks.rpc_server, executor, runtime, ports);
    // Leaves only the copies made by the server, so the runtime itself does not keep the
    // declaration channel open once they are gone.
    runtime.client_declaration_sender.reset();
    co_return std::optional<InputRuntime>(std::move(runtime));
}

}  // namespace quilmet::agent::startup
