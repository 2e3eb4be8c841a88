/*
 * Runs pairing sessions one at a time, taking commands from one queue and answering on a report
 * queue. A start launches the session coroutine with its own control and event queues and a
 * one-shot result; the watcher then waits on the result, the events and further commands together.
 * Progress events are reported as they arrive, while the outcome is held back until the session
 * has ended, so each session that ends by itself closes with a single terminal report. Closing the
 * command queue ends the watcher and abandons a session still running.
 */
#include "quilmet/agent-core/watchers/pairing.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <utility>

#include "quilmet/hidpp/status.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/select.hpp"
#include "quilmet/runtime/task.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent_core::watchers {

namespace {

constexpr std::string_view kEndedWithoutResultText = "pairing session ended without a result";

// Paired and PairingFailed settle a session's outcome; the other alternatives count as progress
// and are passed on at once.
bool is_terminal(const PairingEvent& event) {
    return std::holds_alternative<PairingEvent::Paired>(event.value) ||
           std::holds_alternative<PairingEvent::PairingFailed>(event.value);
}

void send_report(const runtime::UnboundedSender<PairingReport>& reports, PairingSessionId session, PairingEvent event) {
    auto sender = reports;  // send is not const; a closed queue drops the event
    (void)sender.send(PairingReport{std::move(event), session});
}

// Runs the session to its end; its frame, and with it the session's own handle clones, is gone
// before the completion runs. An abandoned session ends at its current wait.
asio::awaitable<std::optional<PairingSessionResult>> drive_session(asio::awaitable<PairingSessionResult> session,
                                                                   PairingDeviceAccess /*held until the end*/) {
    auto result = co_await std::move(session);
    // On an exception co_spawn hands the completion a default-constructed value next to the
    // exception pointer; the optional makes that an empty result instead of asking
    // PairingSessionResult for a default.
    co_return std::optional<PairingSessionResult>(std::move(result));
}

// The watcher's side of one session: the ends of its channels and what has been learnt from it so
// far. It is replaced as a whole for the next session, so nothing carries over between two of
// them.
struct RunningSession {
    PairingSessionId id;
    std::shared_ptr<asio::cancellation_signal> stop;
    runtime::OneshotReceiver<PairingSessionResult> result;
    runtime::UnboundedSender<PairingControl> control;
    runtime::Receiver<PairingEvent> events;
    // Turns false once the session has closed its event queue. The wait loop then leaves that
    // queue out, since a closed queue would be ready on each pass and make the loop spin.
    bool events_open = true;
    // The first terminal event, kept here until end_session reports it.
    std::optional<PairingEvent> terminal;

    // Destroys the session at its current wait, without driving it further.
    void abandon() { stop->emit(asio::cancellation_type::terminal); }
};

// Splits three channels between the two sides: the session gets the control receiver and the event
// sender, the watcher keeps the opposite ends, and the completion handler owns the sender of the
// one-shot result. The start's receiver string is moved into the session; its session id stays
// behind to label reports and match commands.
RunningSession start_session(const asio::any_io_executor& executor, const PairingSessionRunner& run_session,
                             const PairingDeviceAccess& access, PairingCommand::Start start) {
    auto [control_tx, control_rx] = runtime::unbounded_channel<PairingControl>();
    auto [events_tx, events_rx] = runtime::unbounded_channel<PairingEvent>();
    auto [done_tx, done_rx] = runtime::oneshot<PairingSessionResult>();
    auto stop = std::make_shared<asio::cancellation_signal>();
    auto session = run_session(std::move(start.receiver), access.backend, std::move(control_rx), std::move(events_tx));
    // The signal lives as long as the session it can stop; an abandoned session hands over nothing.
    auto done = std::make_shared<runtime::OneshotSender<PairingSessionResult>>(std::move(done_tx));
    // Turns the three ways a session can end into what the watcher sees. A normal end sends the
    // result. A cancelled one sends nothing, so the one-shot closes when the handler is destroyed.
    // With any other exception the panic hook runs and a Hid error goes out, its text starting
    // with "agent panicked: ".
    auto finish = [stop, done](const std::exception_ptr& failure, std::optional<PairingSessionResult> result) {
        if (failure) {
            if (runtime::is_cancellation(failure)) return;
            auto message = runtime::describe_exception(failure);
            runtime::run_panic_hook(failure);
            result.emplace(err(PairingSessionError(PairingSessionError::Hid{"agent panicked: " + message})));
        }
        // Sending consumes the sender, but captures are const inside this lambda; the shared
        // pointer is what lets the sender be moved from here.
        if (result) (void)std::move(*done).send(std::move(*result));
    };
    // Binding the slot to the handler is what connects stop to the coroutine: abandon() emits on
    // this signal, and without the binding the emission would reach nobody.
    asio::co_spawn(executor, drive_session(std::move(session), access),
                   asio::bind_cancellation_slot(stop->slot(), std::move(finish)));
    return RunningSession{start.session, std::move(stop), std::move(done_rx), std::move(control_tx),
                          std::move(events_rx), true, std::nullopt};
}

// Drops a command meant for another session. While session 7 runs, a late Cancel for session 6 is
// ignored here and does not stop 7.
void forward_control(RunningSession& running, PairingSessionId session, PairingControl control) {
    if (session != running.id) return;
    (void)running.control.send(std::move(control));
}

// Closes the books on a session whose result is in: empties its event queue, logs the result, then
// sends the one terminal report. That report comes last, so a reader may treat it as the end of
// the session's reports.
void end_session(RunningSession& running, PairingSessionResult result,
                 const runtime::UnboundedSender<PairingReport>& reports) {
    // The result and the events travel on separate channels, so the result can be picked up while
    // events still wait. Without this drain, late progress would be lost and a queued Paired would
    // be mistaken for a missing terminal event.
    for (;;) {
        auto next = running.events.try_recv();
        if (!next) break;
        check_single_terminal_event(running.id, std::move(next).value(), reports, running.terminal);
    }
    if (result) {
        log::debug(kPairingWatcherTarget, "pairing session ended");
    } else {
        log::debug(kPairingWatcherTarget, "pairing session ended with error", {{"error", display_text(result.error())}});
    }
    // A terminal event the session sent itself takes precedence over its result, which has then
    // only been logged.
    if (running.terminal) {
        send_report(reports, running.id, std::move(*running.terminal));
        return;
    }
    log::warn(kPairingWatcherTarget, "pairing session ended without a terminal event",
              {{"session_id", fmt_pairing_session_id(running.id)}});
    // Without a terminal event the report is a failure even if the result was a success, because
    // success alone carries nothing to build a Paired event from here. A success becomes a Hid
    // error with the fixed text; a failure keeps its own error.
    PairingSessionError error =
        result ? PairingSessionError(PairingSessionError::Hid{std::string(kEndedWithoutResultText)}) : result.error();
    send_report(reports, running.id, PairingEvent{PairingEvent::PairingFailed{std::move(error)}});
}

}  // namespace

// Works on a copy of the spec with debug forced on, so the caller's other settings still apply
// while the id is written in debug form.
std::string fmt_pairing_session_id(PairingSessionId id, const core::DebugSpec& spec) {
    core::DebugSpec debug = spec;
    debug.debug = true;
    return core::DebugWriter(debug, "PairingSessionId").item(id.value).finish();
}

// Only the device kind is computed, from the target's device_flag; name, address and auth byte
// pass through unchanged.
device::DiscoveredDevice to_discovered_device(const PairingTarget& target) {
    return device::DiscoveredDevice{target.name, target.address,
                                    hidpp::receiver_device_kind_from_nibble(target.device_flag), target.auth_byte};
}

// The runner used when the caller supplies none. It captures nothing, so the same runner serves
// any number of sessions.
PairingSessionRunner receiver_pairing_session() {
    return [](std::optional<std::string> receiver, std::shared_ptr<hid::HidBackend> backend,
              runtime::Receiver<PairingControl> control, runtime::UnboundedSender<PairingEvent> events) {
        return device::run_pairing_session(std::move(receiver), std::move(backend), std::move(control),
                                           std::move(events));
    };
}

// Sorts one event. For the sequence progress, Paired, PairingFailed, the progress is reported at
// once, Paired is stored in terminal, and PairingFailed is only logged. Progress that arrives
// after Paired still goes out before it, since the stored event waits for end_session.
void check_single_terminal_event(PairingSessionId session, PairingEvent event,
                                 const runtime::UnboundedSender<PairingReport>& reports,
                                 std::optional<PairingEvent>& terminal) {
    if (!is_terminal(event)) {
        send_report(reports, session, std::move(event));
        return;
    }
    if (!terminal) {
        terminal = std::move(event);
        return;
    }
    log::warn(kPairingWatcherTarget, "pairing session emitted more than one terminal event",
              {{"session", fmt_pairing_session_id(session)}});
}

// Alternates between idling and running one session until the command queue closes. The parameters
// are taken by value because the coroutine outlives the call that created it.
asio::awaitable<void> run_pairing_watcher(runtime::Receiver<PairingCommand> commands,
                                          runtime::UnboundedSender<PairingReport> reports, PairingDeviceAccess access,
                                          PairingSessionRunner run_session) {
    if (!run_session) run_session = receiver_pairing_session();
    const auto executor = co_await asio::this_coro::executor;
    // A start that arrives during a session waits in queued; next_start holds the one about to be
    // launched. Keeping them apart leaves the queue slot free again as soon as the next session
    // begins.
    std::optional<PairingCommand::Start> queued;
    std::optional<PairingCommand::Start> next_start;
    for (;;) {
        if (!next_start) {
            // Idle: only a start leaves it.
            for (;;) {
                // Pair and Cancel read here are discarded, as there is no session they could
                // belong to.
                auto command = co_await commands.async_recv(asio::use_awaitable);
                if (!command) co_return;
                if (auto* start = std::get_if<PairingCommand::Start>(&command->value)) {
                    next_start = std::move(*start);
                    break;
                }
            }
        }
        RunningSession running = start_session(executor, run_session, access, std::move(*next_start));
        // Moving the value out leaves the optional engaged, so it is emptied explicitly.
        next_start.reset();

        std::optional<PairingSessionResult> finished;
        bool commands_closed = false;
        while (!finished && !commands_closed) {
            // Built anew on each pass, which allows the set of branches to change once the event
            // queue has closed.
            runtime::Select select;
            select.recv(running.result, [&](std::optional<PairingSessionResult> result) {
                // Closed unsent only when the session was stopped from outside; count it as a failure.
                finished = result ? std::move(*result)
                                  : PairingSessionResult(err(PairingSessionError(
                                        PairingSessionError::Hid{std::string(kEndedWithoutResultText)})));
            });
            if (running.events_open) {
                select.recv(running.events, [&](std::optional<PairingEvent> event) {
                    if (!event) {
                        running.events_open = false;
                        return;
                    }
                    check_single_terminal_event(running.id, std::move(*event), reports, running.terminal);
                });
            }
            select.recv(commands, [&](std::optional<PairingCommand> command) {
                if (!command) {
                    commands_closed = true;
                    return;
                }
                std::visit(
                    [&](auto& c) {
                        using C = std::decay_t<decltype(c)>;
                        if constexpr (std::is_same_v<C, PairingCommand::Start>) {
                            // There is room for a single waiting start. With session 1 running, a
                            // start for 2 is queued and a start for 3 is logged and dropped,
                            // without a report for 3.
                            if (!queued) {
                                queued = std::move(c);
                            } else {
                                log::warn(kPairingWatcherTarget, "pairing start received while another start is queued",
                                          {{"session", fmt_pairing_session_id(c.session)}});
                            }
                        } else if constexpr (std::is_same_v<C, PairingCommand::Pair>) {
                            forward_control(running, c.session,
                                            PairingControl{PairingControl::Pair{to_discovered_device(c.target)}});
                        } else {
                            forward_control(running, c.session, PairingControl{PairingControl::Cancel{}});
                        }
                    },
                    command->value);
            });
            // With a random order, a steady stream of events cannot win each time over a result or
            // a command that is ready too.
            co_await select.async_wait(runtime::SelectOrder::Random, asio::use_awaitable);
        }
        if (commands_closed) {
            running.abandon();  // no terminal event for it; what it still sends is never read
            co_return;
        }
        // Must come before the next session is launched, so that the old session's terminal report
        // precedes any report of the new one.
        end_session(running, std::move(*finished), reports);
        // The exchange also empties queued. A plain move would leave it engaged, and later starts
        // would be refused as if one were still waiting.
        next_start = std::exchange(queued, std::nullopt);
    }
}

// Blocks the calling thread until the watcher coroutine is done. The completion refers to this
// frame's locals, which works because the context runs and is destroyed within it. A failure is
// rethrown only after the run time is gone.
void run_pairing_watcher_thread(WatcherRunTime run_time, runtime::Receiver<PairingCommand> commands,
                                runtime::UnboundedSender<PairingReport> reports, PairingDeviceAccess access,
                                PairingSessionRunner run_session) {
    asio::io_context& context = *run_time;
    std::exception_ptr failure;
    asio::co_spawn(context,
                   run_pairing_watcher(std::move(commands), std::move(reports), std::move(access), std::move(run_session)),
                   [&](std::exception_ptr e) {
                       context.stop();  // an abandoned session must not keep the thread
                       failure = e;
                   });
    context.run();
    run_time.reset();  // drops an abandoned session with everything it holds
    if (failure) std::rethrow_exception(failure);
}

// Returns both queue ends even if the thread could not be started. The watcher's ends are then
// destroyed with the start body, so the caller finds the queues closed and needs no separate error
// path.
PairingWatcherEnds start_pairing_watcher(PairingDeviceAccess access, PairingWatcherOptions options) {
    auto [commands_tx, commands_rx] = runtime::unbounded_channel<PairingCommand>();
    auto [reports_tx, reports_rx] = runtime::unbounded_channel<PairingReport>();
    WatcherStart start = [commands = std::move(commands_rx), reports = std::move(reports_tx), access = std::move(access),
                          run_session = std::move(options.run_session)](WatcherRunTime run_time) mutable {
        run_pairing_watcher_thread(std::move(run_time), std::move(commands), std::move(reports), std::move(access),
                                   std::move(run_session));
    };
    auto started = spawn_watcher_thread(std::string(kPairingWatcherThread), std::move(start), options.build_run_time);
    if (!started) {
        log::warn(kPairingWatcherTarget, "could not start the pairing watcher", {{"error", started.error()}});
    }
    return PairingWatcherEnds{std::move(commands_tx), std::move(reports_rx)};
}

}  // namespace quilmet::agent_core::watchers
