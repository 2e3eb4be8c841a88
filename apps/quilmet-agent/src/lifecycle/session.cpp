#include "quilmet/agent/lifecycle/session.hpp"

#include <asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "quilmet/agent/lifecycle/armed_session.hpp"
#include "quilmet/agent/relaunch.hpp"
#include "quilmet/agent/shutdown.hpp"
#include "quilmet/runtime/select.hpp"

namespace quilmet::agent::lifecycle {

// The watchers and the input hook are not started here yet: the session waits for a termination
// signal or a stop request and ends the process the way the full session does.
asio::awaitable<void> run_armed_session(ArmedSessionInputs inputs) {
    bool signals_open = true;
    bool stops_open = true;
    for (;;) {
        bool signalled = false;
        std::optional<StopRequest> request;
        runtime::Select select;
        if (signals_open) {
            select.recv(inputs.signals, [&](std::optional<int> number) {
                signals_open = number.has_value();
                signalled = signals_open;
            });
        }
        if (stops_open) {
            select.recv(inputs.stop_requests, [&](std::optional<StopRequest> r) {
                stops_open = r.has_value();
                request = std::move(r);
            });
        }
        if (!signals_open && !stops_open) co_return;  // nothing can end the session any more
        co_await select.async_wait(runtime::SelectOrder::Random, asio::use_awaitable);
        if (signalled) {
            armed_session::clear_armed_session_record();
            shutdown::release_hook_and_exit(std::nullopt, inputs.runtime, "shutdown signal");
        }
        if (!request) continue;
        if (std::holds_alternative<TrayQuit>(*request)) {
            armed_session::clear_armed_session_record();
            shutdown::release_hook_and_exit(std::nullopt, inputs.runtime, "tray quit");
        }
        if (std::holds_alternative<Uninstalled>(*request)) {
            armed_session::clear_armed_session_record();
            shutdown::release_hook_and_exit(std::nullopt, inputs.runtime, "the app was uninstalled");
        }
        auto& changed = std::get<ExecutableChanged>(*request);
        if (shutdown::schedule_relaunch(changed.path))
            shutdown::exit_for_binary_update(std::nullopt, inputs.runtime);
        // The running image stays; the watch reports the change again.
        if (changed.ack) (void)std::move(*changed.ack).send(std::monostate{});
    }
}

}  // namespace quilmet::agent::lifecycle
