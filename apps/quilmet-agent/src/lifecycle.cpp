/*
 * Decides whether the agent arms and, if it does, hands over to the armed session. `run_lifecycle`
 * starts the input runtime, then asks `await_arming`, which either passes the context straight
 * through or keeps it in a dormant wait until a GUI client connects or something ends the wait. An
 * empty result ends the coroutine before any arming step has run. Otherwise the notice, the
 * record, the overlay supervisor and the accessibility check follow in that order, and the
 * runtime, signals and stop requests move on into the session. A function set in `LifecyclePorts`
 * replaces the real step.
 */
#include "quilmet/agent/lifecycle.hpp"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "quilmet/agent/autostart.hpp"
#include "quilmet/agent/identity.hpp"
#include "quilmet/agent/lifecycle/armed_session.hpp"
#include "quilmet/agent/overlay.hpp"
#include "quilmet/agent/relaunch.hpp"
#include "quilmet/agent/shutdown.hpp"
#include "quilmet/hook/shutdown.hpp"
#include "quilmet/platform/accessibility.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/process_exit.hpp"
#include "quilmet/runtime/select.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent::lifecycle {

namespace {

// Re-arms after every delivery until nobody listens any more.
void listen(std::shared_ptr<asio::signal_set> set, runtime::UnboundedSender<int> sender) {
    // The reference is taken first because the handler's capture moves `set` away. From then on
    // the pointer inside the pending handler is what keeps the signal set alive.
    auto& ref = *set;
    ref.async_wait(
        [set = std::move(set), sender = std::move(sender)](std::error_code ec, int number) mutable {
            // An error, such as a cancelled wait, ends the chain here; the handler's set and
            // sender go with it.
            if (ec) return;
            if (!sender.send(number)) return;
            // An asio wait delivers one signal and is then used up, so without this call a second
            // signal would not reach the channel.
            listen(std::move(set), std::move(sender));
        });
}

// Text for the log. The switch has no default, so a compiler can warn about a new enumerator; the
// return after it covers values outside the enum.
std::string client_text(ipc::ClientKind kind) {
    switch (kind) {
        case ipc::ClientKind::Gui:
            return "Gui";
        case ipc::ClientKind::Cli:
            return "Cli";
        case ipc::ClientKind::Overlay:
            return "Overlay";
    }
    return "Unknown";
}

bool record_matches(const LifecyclePorts& ports) {
    return ports.record_matches ? ports.record_matches() : armed_session::armed_session_record_matches();
}

// One round's outcome of the dormant wait.
enum class Round { Again, Arm, End };

// Gives the context back when the agent should arm and nothing when it should end. The context is
// taken by value, so this frame owns the channels it waits on, while `ports` must outlive the
// wait.
asio::awaitable<std::optional<ArmingContext>> dormant_wait(ArmingContext context,
                                                           const LifecyclePorts& ports) {
    // Fixed once, before the loop: a CLI or overlay client that connects, or a failed relaunch,
    // starts another round but does not push the deadline back.
    const auto deadline = ports.clock->now() + kDormantWindow;
    // Points into `context`, which therefore must not move while the loop still uses it; the one
    // move is in the return for `Round::Arm`.
    auto* declarations =
        context.runtime.client_declarations ? &*context.runtime.client_declarations : nullptr;
    bool declarations_open = declarations != nullptr;
    bool signals_open = true;
    bool stops_open = true;
    for (;;) {
        // Reset for every round, so a handler that leaves it alone asks for another wait.
        Round round = Round::Again;
        runtime::Select select;
        // Closed channels stay closed: leaving them out keeps the wait from spinning.
        if (declarations_open) {
            select.recv(*declarations, [&](std::optional<ipc::ClientKind> kind) {
                if (!kind) {
                    declarations_open = false;
                } else if (*kind == ipc::ClientKind::Gui) {
                    log::info(kLifecycleTarget, "GUI connected — arming");
                    round = Round::Arm;
                } else {
                    log::info(kLifecycleTarget, "served while dormant — not arming",
                              {{"client", client_text(*kind)}});
                }
            });
        }
        // The timer joins every round, so the wait still ends when all the channels have closed.
        select.timer(*ports.clock, deadline, [&] {
            log::info(kLifecycleTarget, "no arming demand — exiting until wanted");
            round = Round::End;
        });
        if (signals_open) {
            select.recv(context.signals, [&](std::optional<int> number) {
                if (!number) {
                    signals_open = false;
                    return;
                }
                log::info(kLifecycleTarget, "shutdown signal while dormant — exiting");
                round = Round::End;
            });
        }
        // The handler just stores the request; it is acted on after the wait has completed, when
        // `round` is decided below.
        std::optional<StopRequest> request;
        if (stops_open) {
            select.recv(context.stop_requests, [&](std::optional<StopRequest> r) {
                if (!r) stops_open = false;
                request = std::move(r);
            });
        }
        // Random order gives no branch precedence by its place above, unlike the armed session's
        // loop, which is biased.
        co_await select.async_wait(runtime::SelectOrder::Random, asio::use_awaitable);
        if (request) {
            if (std::holds_alternative<TrayQuit>(*request)) {
                log::info(kLifecycleTarget, "tray quit while dormant — exiting");
                round = Round::End;  // the reply is released unanswered
            } else if (std::holds_alternative<Uninstalled>(*request)) {
                log::info(kLifecycleTarget, "uninstalled while dormant — exiting");
                round = Round::End;
            } else {
                // The two checks above leave this one alternative. A further type in `StopRequest`
                // needs a branch of its own before this, or `std::get` throws.
                auto& changed = std::get<ExecutableChanged>(*request);
                log::info(kLifecycleTarget, "executable changed while dormant — scheduling relaunch",
                          {{"path", changed.path.string()}});
                auto scheduled = ports.schedule_relaunch ? ports.schedule_relaunch(changed.path)
                                                         : shutdown::schedule_relaunch(changed.path);
                if (scheduled) {
                    round = Round::End;  // `ack` goes with the request, unanswered
                } else {
                    log::warn(
                        kLifecycleTarget,
                        "could not schedule updated agent relaunch — keeping the current image and retrying",
                        {{"error", scheduled.error().message()}});
                    // Answering tells the sender that this request is finished without a
                    // replacement. `round` is still `Again`, so the dormant wait goes on with the
                    // old deadline.
                    if (changed.ack) (void)std::move(*changed.ack).send(std::monostate{});
                }
            }
        }
        if (round == Round::Arm) co_return std::optional<ArmingContext>(std::move(context));
        if (round == Round::End) co_return std::nullopt;
    }
}

// Does nothing where no accessibility implementation is installed. The answer is dropped because
// arming goes on either way.
void prompt_accessibility() {
    if (auto ax = platform::Installed<platform::Accessibility>::get())
        (void)ax->is_process_trusted_with_prompt(true);
}

}  // namespace

// The default set: SIGTERM and SIGINT end up on the same channel, told apart by their number.
TerminationSignals install_signal_handlers(const asio::any_io_executor& executor) {
    constexpr int kTermination[] = {SIGTERM, SIGINT};
    return install_signal_handlers(executor, kTermination);
}

// Gives every number a signal set of its own, so one that cannot be added does not affect the
// others. Each listening chain holds a copy of the sender, and the local one dies on return. If no
// handler could be installed, the receiver therefore reports a closed channel, which the waits
// treat as "leave this branch out" and not as a signal.
TerminationSignals install_signal_handlers(const asio::any_io_executor& executor, std::span<const int> numbers) {
    auto [tx, rx] = runtime::unbounded_channel<int>();
    for (int number : numbers) {
        auto set = std::make_shared<asio::signal_set>(executor);
        std::error_code ec;
        set->add(number, ec);
        if (ec) {
            log::warn(shutdown::kShutdownTarget, "could not install signal handler",
                      {{"error", ec.message()}, {"kind", number}});
            continue;
        }
        listen(std::move(set), tx);
    }
    // `rx` is a structured binding, which a plain return would try to copy; the explicit move is
    // needed.
    return std::move(rx);
}

// Arms at once when the setting asks for it or when the record names this login; otherwise the
// answer comes from `dormant_wait`. With the setting off, an agent that crashed while armed
// re-arms, while one that ended by tray quit has cleared its record and stays dormant.
asio::awaitable<std::optional<ArmingContext>> await_arming(ArmingContext context,
                                                           const LifecyclePorts& ports) {
    if (context.launch_at_login) co_return std::optional<ArmingContext>(std::move(context));
    if (record_matches(ports)) {
        log::info(kLifecycleTarget,
                  "launch_at_login is off, but this login armed an agent that did not quit — re-arming");
        co_return std::optional<ArmingContext>(std::move(context));
    }
    log::info(kLifecycleTarget, "launch_at_login is off — dormant until a client demands arming");
    auto waiting = dormant_wait(std::move(context), ports);
    co_return co_await std::move(waiting);
}

// The order of the candidates is their priority: the first regular file wins. The `error_code`
// overload makes a path that cannot be examined count as no match instead of throwing. An empty
// list gives nothing.
std::optional<std::filesystem::path> choose_overlay_helper(
    const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

void start_overlay_supervisor() {
    start_overlay_supervisor(find_overlay_helper());
}

// Every failure here ends in a warning and a return, since a missing overlay must not keep the
// agent from arming.
void start_overlay_supervisor(const std::vector<std::filesystem::path>& candidates) {
    auto helper = choose_overlay_helper(candidates);
    if (!helper) {
        log::warn(kOverlayTarget, "Ravezer Idoz overlay binary not found — overlay disabled");
        return;
    }
    auto dir = current_config_dir();
    if (!dir) {
        log::warn(kOverlayTarget, "could not resolve the config directory — overlay disabled");
        return;
    }
    OverlaySupervisor supervisor;
    supervisor.helper = std::move(*helper);
    supervisor.role = overlay_role_paths(std::move(*dir));
    supervisor.own_run = agent_run_id();
    supervisor.run = supervisor.own_run;  // what the helper is told, so that its claim reads as ours
    // Creating a thread throws `std::system_error` when the system has none to give. Caught here,
    // it costs the overlay and not the armed session.
    try {
        // The thread outlives this call, so the closure owns the supervisor; `mutable` lets the
        // body move it out again.
        runtime::spawn_detached_thread(std::string(kOverlaySupervisorThread),
                                       [supervisor = std::move(supervisor)]() mutable {
                                           run_overlay_supervisor(std::move(supervisor));
                                       });
    } catch (const std::system_error& e) {
        log::warn(kOverlayTarget, "could not start the Ravezer Idoz overlay supervisor",
                  {{"error", e.what()}});
    }
}

asio::awaitable<void> run_lifecycle(ArmingSender arming, core::config::Config settings,
                                    StopRequestReceiver stop_requests, LifecyclePorts ports) {
    if (ports.remove_legacy_launch_agents) {
        ports.remove_legacy_launch_agents();
    } else {
        autostart::remove_legacy_launch_agents();
    }
    // Both flags are copied now because `settings` is moved into the runtime's start below.
    const bool launch_at_login = settings.app_settings.launch_at_login;
    const bool capture = settings.app_settings.capture_mouse_events;
    // Every argument of an awaited call is a named object: g++ 12 can destroy a temporary built
    // inside a co_await expression while the callee still holds it.
    auto started = startup::start_input_runtime(std::move(settings), ports.startup, ports.tasks);
    auto runtime = co_await std::move(started);
    // No runtime, no agent: the coroutine ends before signal handlers are installed or a record is
    // written.
    if (!runtime) co_return;
    const auto executor = co_await asio::this_coro::executor;
    // Installed before the decision to arm, so a signal during the dormant wait is seen there. The
    // same receiver later moves into the armed session, and a signal still queued goes with it.
    auto signals = ports.signals ? ports.signals(executor) : install_signal_handlers(executor);

    ArmingContext decided{std::move(*runtime), std::move(arming), std::move(stop_requests),
                          std::move(signals),  capture,           launch_at_login};
    // Moving the value out leaves the optional engaged; this drops the emptied runtime before a
    // wait that may be long.
    runtime.reset();
    auto deciding = await_arming(std::move(decided), ports);
    auto context = co_await std::move(deciding);
    if (!context) co_return;

    // Arming: none of these steps can stop it.
    (void)context->arming.send(ArmingNotice{});
    // Written before the session runs, so that a crash inside it leaves a record for
    // `await_arming` to find at the next start.
    if (ports.write_record) {
        ports.write_record();
    } else {
        armed_session::write_armed_session_record();
    }
    if (ports.start_overlay_supervisor) {
        ports.start_overlay_supervisor();
    } else {
        start_overlay_supervisor();
    }
    // Without mouse capture no event tap is needed, so the user is not asked. With it, the prompt
    // appears just when a tap cannot be created.
    if (context->capture_mouse_events) {
        const bool tap =
            ports.can_create_event_tap ? ports.can_create_event_tap() : hook::can_create_event_tap();
        if (!tap) {
            if (ports.prompt_accessibility) {
                ports.prompt_accessibility();
            } else {
                prompt_accessibility();
            }
        }
    }
    // A later declaration goes into a closed channel, which its handler ignores.
    context->runtime.client_declarations.reset();
    { auto done = std::move(context->arming); }
    // The empty second field hands in no role watchers; the session spawns its own at its start.
    ArmedSessionInputs inputs{std::move(context->runtime), std::nullopt, std::move(context->stop_requests),
                              std::move(context->signals), context->capture_mouse_events};
    context.reset();
    auto session =
        ports.armed_session ? ports.armed_session(std::move(inputs)) : run_armed_session(std::move(inputs));
    co_await std::move(session);
}

}  // namespace quilmet::agent::lifecycle
