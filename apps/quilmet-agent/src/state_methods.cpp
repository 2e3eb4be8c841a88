/*
 * Answers requests about the agent's state: status readings, config reload, the accessibility
 * prompt, the event-monitor poll and identity. state_method picks a handler by request type and
 * wraps a plain result with ready or a coroutine with answer; an empty optional means the request
 * was not taken. The status readings all borrow from one watched value, so each sees what was
 * published last. A reload parses first, swaps the config under the context mutex, and then brings
 * buttons, launch agents, tray icon, language and menu into line.
 */
#include "quilmet/agent/state_methods.hpp"

#include <fmt/format.h>

#include <asio/use_awaitable.hpp>

#include "method_reply.hpp"
#include "quilmet/agent-core/event_monitor.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent/autostart.hpp"
#include "quilmet/agent/identity.hpp"
#include "quilmet/agent/tray.hpp"
#include "quilmet/catalog/ui_language.hpp"
#include "quilmet/core/config.hpp"
#include "quilmet/platform/accessibility.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/select.hpp"

namespace quilmet::agent::server {

namespace {


using detail::answer;
using detail::ready;

rs::Observe observed(const agent_core::orchestrator::RuntimeStatus& status) {
    return rs::Observe{status.generation, status.snapshot};
}

// A null pointer in the handles selects the process-wide environment; a set one replaces it for
// reload and legacy clean-up alike.
const core::config::Environment& environment_of(const ServerHandles& h) {
    return h.environment ? *h.environment : core::config::process_environment();
}
const core::config::UserDatabase& users_of(const ServerHandles& h) {
    return h.users ? *h.users : core::config::system_user_database();
}

}  // namespace

// Needs handles.status to be set; state_method tests it before calling this or the other status
// readers.
rs::Status handle_status(const ServerHandles& handles) {
    return rs::Status{handles.status->borrow()->snapshot.status};
}

rs::Inventory handle_inventory(const ServerHandles& handles) {
    return rs::Inventory{handles.status->borrow()->snapshot.receivers};
}

rs::Snapshot handle_snapshot(const ServerHandles& handles) {
    return rs::Snapshot{handles.status->borrow()->snapshot};
}

// Long poll. The caller sends the generation it last saw: with 7 sent and 7 current the call
// waits, and a publish of 8 ends the wait. On timeout the reply carries 7 again, so the caller
// must compare generations to learn whether anything changed. Both parameters are taken by value
// because the coroutine needs them after it suspends.
asio::awaitable<rs::Observe> handle_observe(ServerHandles handles, rq::Observe request) {
    const runtime::Clock& clock = handles.clock ? *handles.clock : runtime::real_clock();
    // Fixed once before the loop, so a wake-up that brings no new generation does not extend the
    // wait.
    const auto deadline = clock.now() + OBSERVE_WAIT;
    auto rx = handles.status->subscribe();
    for (;;) {
        {
            // The inner scope ends the borrow before the coroutine suspends below.
            auto current = rx.borrow_and_update();
            // Any difference counts, not just a higher number: a caller holding 9 against a
            // current 3 is answered at once.
            if (current->generation != request.number) co_return observed(*current);
        }
        bool closed = false;
        bool timed_out = false;
        runtime::Select select;
        select.changed(rx, [&](bool changed) { closed = !changed; });
        select.timer(clock, deadline, [&] { timed_out = true; });
        co_await select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
        if (closed || timed_out) break;
    }
    co_return observed(*rx.borrow());
}

asio::awaitable<rs::ReloadConfig> handle_reload_config(ServerHandles handles) {
    auto loaded = handles.profile ? core::config::load_config_detailed(
                                        *handles.profile, environment_of(handles), users_of(handles))
                                  : core::config::load_config_detailed();
    if (!loaded) {
        std::string text;
        core::config::fmt_config_error(loaded.error(), text);
        log::warn(kServerTarget, "reload_config: parse failed; keeping current config",
                  {log::Field("error", text)});
        co_return rs::ReloadConfig{err(std::move(text))};
    }
    core::config::Config config = std::move(loaded->config);
    // Copied out now because config is moved into the shared state below.
    const std::optional<std::string> language = config.app_settings.language;
    const core::config::AppIcon app_icon = config.app_settings.app_icon;

    if (handles.context) {
        // A request dropped in this wait leaves the line here and changes nothing.
        auto locking = handles.context->mutex.lock();
        // The guard ends with this block, so the clean-up and tray steps run without the mutex.
        const auto guard = co_await std::move(locking);
        agent_core::orchestrator::apply_reloaded_config(handles.context->state, std::move(config));
    }
    // Presses begun under the old bindings must not complete under the new ones.
    if (handles.buttons) agent_core::input_runtime::invalidate_button_lifecycles(*handles.buttons);
    autostart::remove_legacy_launch_agents(environment_of(handles), users_of(handles));
    // The language is in force before the menu job is queued; the main queue runs the icon job first.
    (void)tray::post_set_status_icon(app_icon);
    catalog::apply_ui_language(language ? std::optional<std::string_view>(*language) : std::nullopt);
    (void)tray::post_rebuild_status_menu();
    co_return rs::ReloadConfig{ok};
}

rs::RequestAccessibilityPrompt handle_request_accessibility_prompt() {
    if (auto accessibility = platform::Installed<platform::Accessibility>::get())
        (void)accessibility->is_process_trusted_with_prompt(true);
    return rs::RequestAccessibilityPrompt{};
}

// Without a monitor the reply is simply empty.
rs::PollEventMonitor handle_poll_event_monitor(const ServerHandles& handles) {
    if (!handles.event_monitor) return rs::PollEventMonitor{};
    return rs::PollEventMonitor{agent_core::drain_monitor_events(*handles.event_monitor)};
}

rs::Identity handle_identity() {
    return rs::Identity{ipc::AgentIdentity{agent_run_id(), ipc::AGENT_PROTOCOL_VERSION}};
}

std::optional<asio::awaitable<std::optional<ipc::AgentResponse>>> state_method(
    const ServerHandles& h, const ipc::AgentRequest& request) {
    if (request.get_if<rq::ReloadConfig>()) return answer(handle_reload_config(h));
    if (request.get_if<rq::RequestAccessibilityPrompt>()) return ready(handle_request_accessibility_prompt());
    if (request.get_if<rq::PollEventMonitor>()) return ready(handle_poll_event_monitor(h));
    if (request.get_if<rq::Identity>()) return ready(handle_identity());
    // The four requests above work without a status channel. Those below dereference it, so a new
    // status reader belongs after this test.
    if (!h.status) return std::nullopt;
    if (request.get_if<rq::Status>()) return ready(handle_status(h));
    if (request.get_if<rq::Inventory>()) return ready(handle_inventory(h));
    if (request.get_if<rq::Snapshot>()) return ready(handle_snapshot(h));
    if (const auto* r = request.get_if<rq::Observe>()) return answer(handle_observe(h, *r));
    return std::nullopt;
}

}  // namespace quilmet::agent::server
