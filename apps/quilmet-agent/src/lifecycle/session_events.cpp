// What the armed session does with each watcher report: the inventory to the orchestrator, the
// camera to the camera-linked lights, the foreground application and the pointer to the profile
// context, Accessibility to the input hook, and the permission state to the published status.

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "quilmet/agent-core/orchestrator/capture_plan.hpp"
#include "quilmet/agent-core/orchestrator/status.hpp"
#include "quilmet/agent-core/runtime/hook_startup.hpp"
#include "quilmet/agent/bundle_ids.hpp"
#include "quilmet/agent/lifecycle/session.hpp"
#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent::lifecycle {

namespace orchestrator = agent_core::orchestrator;
namespace watchers = agent_core::watchers;
namespace input = agent_core::input_runtime;

namespace {

// The lengths are compared first because std::equal with three iterators never checks the end of
// b. The cast to unsigned char is needed since std::tolower is undefined for a negative char,
// which a non-ASCII byte can be.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Call with the shared mutex held and after the state fields have been changed: the plan is built
// from the config, devices, application context and hook flag as they stand at this moment.
void publish_plan(orchestrator::OrchestratorState& state) {
    const auto app = orchestrator::app_context(state);
    const orchestrator::CapturePlanInputs inputs{state.config, state.devices, app, state.hook_active,
                                                 state.capture_generation->load(std::memory_order_relaxed)};
    orchestrator::publish_capture_plan(inputs, state.capture_plan);
}

// Text for the log line only. Unknown prints as "None", as does a value outside the enumeration,
// which falls through to the last return.
std::string camera_text(orchestrator::CameraActivity activity) {
    switch (activity) {
        case orchestrator::CameraActivity::Unknown:
            return "None";
        case orchestrator::CameraActivity::Inactive:
            return "Some(false)";
        case orchestrator::CameraActivity::Active:
            return "Some(true)";
    }
    return "None";
}

// Without a lifecycle the event is dropped, and the submit result is discarded, so callers can't
// learn whether it was accepted.
void submit(const ArmedSession& session, input::ButtonLifecycleEvent event) {
    if (session.lifecycle) (void)input::submit_button_event(*session.lifecycle, std::move(event));
}

// Default way to install the hook, used when the session's ports supply no start function. If the
// context, lifecycle, scroll or actions part is absent it returns nullopt, which
// handle_accessibility then reports as not installed.
std::optional<hook::HookHandle> start_runtime_input_hook(ArmedSession& session) {
    auto& rt = session.runtime;
    if (!rt.context || !session.lifecycle || !session.scroll || !rt.actions) return std::nullopt;
    auto& state = rt.context->state;
    return input::start_input_hook(state.hook_maps, state.keyboard_bindings,
                                   input::ActionHandles{*session.lifecycle, *rt.actions}, *session.scroll,
                                   rt.event_monitor, *session.ports.clock);
}

asio::awaitable<void> handle_inventory(ArmedSession& session, watchers::InventoryUpdate update) {
    auto& shared = *session.runtime.context;
    auto guard = co_await shared.mutex.lock_unless_cancelled();
    // An empty guard means the wait for the mutex was cancelled; the report is then dropped with
    // the shared state untouched. The other handlers follow the same rule.
    if (!guard) co_return;
    auto& state = shared.state;
    if (auto* snapshot = std::get_if<watchers::InventorySnapshot>(&update.value)) {
        orchestrator::apply_device_inventory(state, snapshot->receivers, snapshot->standalone,
                                             snapshot->snapshot_flag);
        // Read before the release, because the countdown belongs to the state the mutex protects.
        // The refresh request then goes out with the mutex free.
        const bool pending = !state.reapply_countdown.empty();
        guard->release();
        // Devices still settling want another pass; a pending one already covers it.
        if (pending && session.refresh_tx) (void)session.refresh_tx->try_send({});
    } else if (std::holds_alternative<watchers::InventoryUpdate::Unavailable>(update.value)) {
        orchestrator::apply_inventory_unavailable(state);
    } else {
        // An update that is neither a snapshot nor Unavailable leaves the devices alone and only
        // marks a replay as pending.
        state.replay_pending = true;
    }
}

asio::awaitable<void> handle_camera(ArmedSession& session, bool in_use) {
    auto& shared = *session.runtime.context;
    auto guard = co_await shared.mutex.lock_unless_cancelled();
    if (!guard) co_return;
    auto& state = shared.state;
    const auto next = in_use ? orchestrator::CameraActivity::Active : orchestrator::CameraActivity::Inactive;
    // Repeated reports stop here, so the lights are written once per change. The first report
    // always passes, even in_use = false, because Unknown equals neither Active nor Inactive.
    if (state.camera_activity == next) co_return;
    const auto previous = std::exchange(state.camera_activity, next);
    state.status->send_if_modified([&](orchestrator::RuntimeStatus& status) {
        // The activity can change while the published flag already has the right value, for
        // example from Unknown to Inactive with the flag false. Returning false then leaves the
        // generation as it was.
        if (status.snapshot.session_flag == in_use) return false;
        status.snapshot.session_flag = in_use;
        ++status.generation;
        return true;
    });
    std::size_t lights = 0;
    for (const auto& entry : state.devices) {
        // A light is written only if its device is online with a route and light capabilities, and
        // its config entry has light settings with auto_camera on.
        if (!entry.online || !entry.route || !entry.light_capabilities) continue;
        const auto* config = orchestrator::config_entry(state.config, entry.config_key);
        if (config == nullptr || !config->light || !config->light->auto_camera) continue;
        // A client's manual power holds only until the camera state next changes.
        state.light_power_overrides.erase(entry.config_key);
        // This is a copy, so forcing enabled to the camera state changes what is sent to the
        // device and not the configured value.
        auto settings = *config->light;
        settings.enabled = in_use;
        state.writes->submit_light_write(state.hardware, *entry.route, settings, *entry.light_capabilities);
        // Counts submitted writes, not writes the hardware has confirmed.
        ++lights;
    }
    log::info(orchestrator::kOrchestratorTarget, "applied camera-linked light state",
              {{"previous", camera_text(previous)}, {"active", in_use}, {"lights", lights}});
}

asio::awaitable<void> handle_app(ArmedSession& session, watchers::ForegroundAppReport app) {
    auto& shared = *session.runtime.context;
    auto guard = co_await shared.mutex.lock_unless_cancelled();
    if (!guard) co_return;
    auto& state = shared.state;
    // The status is updated before the focus check because the two compare different things: the
    // snapshot looks at id and display name, the profile at the id alone. A new name under the
    // same id is published without rebuilding any bindings.
    state.status->send_if_modified([&](orchestrator::RuntimeStatus& status) {
        if (!note_foreground_app(status.snapshot, app)) return false;
        ++status.generation;
        return true;
    });
    // Stays empty when no application is in front, so losing the foreground application also
    // counts as a change of focus.
    std::optional<std::string> id;
    if (app) id = app->id;
    if (id == state.focused_app) co_return;
    // Stored before the rebuilds, which receive only the state and so can learn of the new focus
    // only from there.
    state.focused_app = std::move(id);
    orchestrator::rebuild_hook_maps_for_current_device(state);
    orchestrator::rebuild_bindings_and_dpi_cycle(state);
    guard->release();
    // Presses of the old profile end; the worker looks at the new generation at once.
    if (session.lifecycle) input::invalidate_button_lifecycles(*session.lifecycle);
}

asio::awaitable<void> handle_pointer(ArmedSession& session, inject::PointerContext context) {
    // Only an Other target is held back, and only while the ring has its context locked. A report
    // with a different target is applied even then, and that drops a held one.
    if (std::holds_alternative<inject::pointer::Other>(context.target) && session.runtime.ring &&
        orchestrator::publish_context_locked(*session.runtime.ring)) {
        log::debug(kSessionTarget, "pointer is over the Ravezer Idoz — keeping the profile that opened it");
        // Holds one context at most: a later deferred report replaces the earlier one, and
        // handle_ring_state_changed picks it up.
        session.deferred_pointer_context = std::move(context);
        co_return;
    }
    auto applied = apply_pointer_context(session, std::move(context));
    co_await std::move(applied);
}

// Brings the hook in line with the permission first, then publishes the outcome. A repeated grant
// with a hook already present starts nothing and goes straight to publishing.
asio::awaitable<void> handle_accessibility(ArmedSession& session, bool granted) {
    if (!granted) {
        if (session.hook) {
            hook::shutdown_input_hook(session.hook);
            session.hook.reset();
            // Sent only when a hook was really stopped, and before the CancelAll that follows in
            // either case.
            submit(session, input::lifecycle_event::HookStopped{});
        }
        // Even without a hook: presses in flight can no longer see their release.
        submit(session, input::lifecycle_event::CancelAll{});
        if (session.scroll) {
            // The generation moves before the control is queued, so a reader woken by the control
            // finds the new number in place.
            session.scroll->generation->fetch_add(1);
            input::send_scroll_control(session.scroll->queue);
        }
    } else if (!session.hook) {
        if (session.capture_mouse_events) {
            log::info(kSessionTarget, "accessibility granted — installing OS mouse hook");
            session.hook = session.ports.start_input_hook ? session.ports.start_input_hook(session)
                                                          : start_runtime_input_hook(session);
        } else {
            log::info(
                kSessionTarget,
                "OS mouse hook disabled by app_settings.capture_mouse_events — button remapping is off");
        }
    }
    // Taken from the hook itself and not from granted: with permission given but mouse capture
    // turned off, or after a failed start, this is false while granted is true.
    const bool installed = session.hook.has_value();
    auto& shared = *session.runtime.context;
    auto guard = co_await shared.mutex.lock_unless_cancelled();
    if (!guard) co_return;
    auto& state = shared.state;
    if (state.hook_active != installed) {
        // Set before publish_plan, which reads it. The plan is republished only when the flag
        // flips.
        state.hook_active = installed;
        publish_plan(state);
    }
    // The pointer is copied under the mutex so that publishing can happen after the release.
    auto status = state.status;
    guard->release();
    orchestrator::publish_accessibility_status(*status, granted, installed);
}

asio::awaitable<void> handle_closed(ArmedSession& session, ChangeSource source) {
    switch (source) {
        case ChangeSource::Inventory: {
            log::warn(kSessionTarget, "inventory watcher channel closed — marking enumeration unavailable");
            auto& shared = *session.runtime.context;
            auto guard = co_await shared.mutex.lock_unless_cancelled();
            if (guard) orchestrator::apply_inventory_unavailable(shared.state);
            break;
        }
        case ChangeSource::Camera:
            // The last camera activity and light states stay as they are; nothing is reset.
            log::warn(kSessionTarget, "camera watcher channel closed — disabling camera automation updates");
            break;
        case ChangeSource::Pointer: {
            log::warn(kSessionTarget,
                      "pointer watcher channel closed — using an unidentified pointer context");
            // A default context replaces the last reported one through the normal path, so
            // bindings are rebuilt if needed and a deferred context is discarded.
            auto applied = apply_pointer_context(session, inject::PointerContext{});
            co_await std::move(applied);
            break;
        }
        default:
            log::debug(kSessionTarget, "state watcher channel closed",
                       {{"source", std::string(agent_core::fmt_change_source(source))}});
            break;
    }
}

}  // namespace

// Accepts two forms of identifier: one of the three bundle identifiers, or an executable name with
// or without a path. Provided strip_dev_suffix leaves it unchanged, "C:\Apps\Quilmet.EXE" is cut
// to "Quilmet.EXE", its extension matches "exe" and its stem matches "quilmet", giving true. A
// bare "quilmet-agent" has no dot and gives false.
bool is_own_application(std::string_view id) {
    const auto stripped = core::config::strip_dev_suffix(id);
    for (auto own : {kAgentBundleIdentifier, kCompanionBundleIdentifier, kOverlayBundleIdentifier}) {
        if (equals_ignoring_ascii_case(stripped, own)) return true;
    }
    auto name = stripped;
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || !equals_ignoring_ascii_case(name.substr(dot + 1), "exe"))
        return false;
    const auto stem = name.substr(0, dot);
    for (std::string_view own : {"quilmet", "quilmet-agent", "quilmet-desktop", "quilmet-overlay"}) {
        if (equals_ignoring_ascii_case(stem, own)) return true;
    }
    return false;
}

// Returns true only when the snapshot changed, which handle_app uses to decide whether to raise
// the generation. With no application the current entry is cleared and the recent list is kept.
bool note_foreground_app(ipc::AgentSnapshot& snapshot, const watchers::ForegroundAppReport& app) {
    std::optional<ipc::TextPair> current;
    if (app) current = ipc::TextPair{app->id, app->display_name};
    if (snapshot.context_entry == current) return false;
    // The program's own applications become the current entry but never enter the recent list.
    if (app && !is_own_application(app->id)) {
        auto& recent = snapshot.context_list;
        // Erasing by id before inserting moves a known application to the front without a
        // duplicate: with A, B, C in the list, B coming forward gives B, A, C. A changed display
        // name is refreshed the same way.
        std::erase_if(recent, [&](const ipc::TextPair& entry) { return entry.first == app->id; });
        recent.insert(recent.begin(), *current);
        // The newest entry is first, so the resize drops the ones seen longest ago.
        if (recent.size() > kRecentAppsLimit) recent.resize(kRecentAppsLimit);
    }
    snapshot.context_entry = std::move(current);
    return true;
}

bool pointer_target_changed(const std::optional<inject::PointerTarget>& previous,
                            const inject::PointerTarget& next) {
    // Deferring to the focus after a context that compared no window: the presses stay.
    if (!previous) return !std::holds_alternative<inject::pointer::FocusedApp>(next);
    // Past this point both targets are of the same kind, so the std::get below can't throw. Two
    // Window targets are compared by value; any other matching kind counts as unchanged.
    if (previous->index() != next.index()) return true;
    const auto* before = std::get_if<inject::pointer::Window>(&*previous);
    return before != nullptr && !(*before == std::get<inject::pointer::Window>(next));
}

asio::awaitable<void> apply_pointer_context(ArmedSession& session, inject::PointerContext context) {
    // Any context that arrives here supersedes a held one, even if it turns out equal to the
    // current context.
    session.deferred_pointer_context.reset();
    auto& shared = *session.runtime.context;
    auto guard = co_await shared.mutex.lock_unless_cancelled();
    if (!guard) co_return;
    auto& state = shared.state;
    if (state.pointer_context == context) co_return;
    const bool follows_focus =
        state.config.app_settings.mouse_profile_target == core::config::MouseProfileTarget::Focused;
    // None where no window was compared: the profile followed the focus, or the context deferred to it.
    std::optional<inject::PointerTarget> previous;
    // Must be worked out before the new context overwrites the stored one, since the old target is
    // needed for the comparison at the end.
    if (!follows_focus && state.pointer_context &&
        !std::holds_alternative<inject::pointer::FocusedApp>(state.pointer_context->target))
        previous = state.pointer_context->target;
    state.pointer_context = context;
    // Stored for a later switch of the profile target, but the focus decides the profile now.
    if (follows_focus) co_return;
    orchestrator::rebuild_hook_maps_for_current_device(state);
    publish_plan(state);
    // Checked after the rebuild, so the hook maps already belong to the new context when the event
    // is submitted.
    if (pointer_target_changed(previous, context.target)) {
        submit(session, input::lifecycle_event::PointerTargetChanged{context.target});
    }
}

// Runs one handler to completion per event. The check for a runtime context comes first because
// the handlers dereference it without testing it again.
asio::awaitable<void> handle_watcher_event(ArmedSession& session, WatcherEvent event) {
    if (!session.runtime.context) co_return;
    if (auto* inventory = std::get_if<WatcherEvent::Inventory>(&event.value)) {
        auto handled = handle_inventory(session, std::move(inventory->update));
        co_await std::move(handled);
    } else if (auto* camera = std::get_if<WatcherEvent::Camera>(&event.value)) {
        auto handled = handle_camera(session, camera->in_use);
        co_await std::move(handled);
    } else if (auto* app = std::get_if<WatcherEvent::App>(&event.value)) {
        auto handled = handle_app(session, std::move(app->app));
        co_await std::move(handled);
    } else if (auto* pointer = std::get_if<WatcherEvent::Pointer>(&event.value)) {
        auto handled = handle_pointer(session, std::move(pointer->context));
        co_await std::move(handled);
    } else if (auto* accessibility = std::get_if<WatcherEvent::Accessibility>(&event.value)) {
        auto handled = handle_accessibility(session, accessibility->granted);
        co_await std::move(handled);
    } else if (auto* monitoring = std::get_if<WatcherEvent::InputMonitoring>(&event.value)) {
        auto status = session.runtime.context->state.status;
        orchestrator::publish_input_monitoring_status(*status, monitoring->granted);
    } else if (auto* closed = std::get_if<WatcherEvent::Closed>(&event.value)) {
        auto handled = handle_closed(session, closed->source);
        co_await std::move(handled);
    }
}

// To be called after the ring changes state. It does nothing when no context is held, and keeps
// holding it while the ring is still locked.
asio::awaitable<void> handle_ring_state_changed(ArmedSession& session) {
    if (!session.deferred_pointer_context) co_return;
    if (session.runtime.ring && orchestrator::publish_context_locked(*session.runtime.ring)) co_return;
    auto context = std::move(*session.deferred_pointer_context);
    // Moving the value out leaves the optional engaged, so it has to be emptied explicitly.
    session.deferred_pointer_context.reset();
    log::debug(kSessionTarget, "Ravezer Idoz closed — applying the pointer context held while it showed");
    auto applied = apply_pointer_context(session, std::move(context));
    co_await std::move(applied);
}

}  // namespace quilmet::agent::lifecycle
