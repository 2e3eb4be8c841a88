/*
 * Opens the action ring for a device, or closes the ring that is already open. `open_action_ring`
 * first lets `close_open_ring` settle the current session. If nothing was open, it reads device,
 * configuration and focused app under the orchestrator's lock, builds a `RingSession` from them
 * and publishes it under the ring's session mutex. The orchestrator's lock is taken before the
 * session mutex wherever both are held, and code added here must keep that order.
 */
#include "quilmet/agent/lifecycle/action_ring.hpp"

#include <mutex>
#include <utility>

#include "quilmet/agent-core/orchestrator/devices.hpp"
#include "quilmet/agent/startup.hpp"
#include "quilmet/core/binding/action_ring.hpp"

namespace quilmet::agent::lifecycle {

namespace {

namespace orchestrator = agent_core::orchestrator;
namespace binding = core::binding;
using core::hid::DeviceRoute;

// A ring without one of its own: the built-in layout, with haptics.
binding::ActionRingConfig built_in_ring() {
    binding::ActionRingConfig config;
    config.enabled = true;
    config.haptics = true;
    config.default_layout = binding::default_action_ring();
    // No app gets a layout of its own, so the default applies whatever has the focus.
    config.per_app.clear();
    return config;
}

// The result points into `state.devices`, so it is valid just as long as the caller holds the
// orchestrator's lock. A key must match exactly; an unknown one gives null and does not fall back
// to the current device.
const orchestrator::DeviceEntry* requested_device(const orchestrator::OrchestratorState& state,
                                                  const std::optional<std::string>& key) {
    if (key) {
        for (const auto& entry : state.devices)
            if (entry.config_key == *key) return &entry;
        return nullptr;
    }
    // Also covers an empty list, where index 0 is already past the end.
    if (state.current_device >= state.devices.size()) return nullptr;
    const auto& entry = state.devices[state.current_device];
    // A device with a raw HID route is refused as the current device but can still be opened by
    // its key.
    if (entry.route && entry.route->is<DeviceRoute::RawHid>()) return nullptr;
    return &entry;
}

// No route means a ring without haptics, not a failure: the ring opens all the same.
std::optional<DeviceRoute> haptic_route(const binding::ActionRingConfig& settings,
                                        const orchestrator::DeviceEntry& device) {
    if (!settings.haptics || !device.online || !device.route) return std::nullopt;
    if (!device.capabilities || !device.capabilities->haptic_feedback) return std::nullopt;
    return device.route;
}

// Closes an expired ring and publishes; closes an open ring (and publishes again): true then.
bool close_open_ring(orchestrator::ActionRingRuntime& ring) {
    // Held to the end, so the expiry check, the closing and the publishing are one step for other
    // threads.
    std::lock_guard lock(ring.session_mutex);
    // An expired ring ends up as "not open": the function returns false and the same request goes
    // on to open a new ring.
    if (ring.session && orchestrator::ring_session_expired(*ring.session, ring.clock->now()))
        ring.session.reset();
    orchestrator::publish_context_if_changed(ring, ring.session);
    if (!ring.session || ring.session->slots.empty()) return false;
    ring.session.reset();
    orchestrator::publish_context_if_changed(ring, ring.session);
    return true;
}

}  // namespace

RingHandles ring_handles(const startup::InputRuntime& runtime) {
    return RingHandles{runtime.ring, runtime.pending_haptic_check};
}

asio::awaitable<void> open_action_ring(std::optional<std::string> device_key,
                                       std::shared_ptr<orchestrator::SharedOrchestratorState> shared,
                                       RingHandles handles) {
    if (!handles.ring || !shared) co_return;
    orchestrator::ActionRingRuntime& ring = *handles.ring;
    // The toggle. Its mutex is released on return, so it is not held across the suspension below.
    if (close_open_ring(ring)) co_return;

    auto locking = shared->mutex.lock_unless_cancelled();
    auto guard = co_await std::move(locking);
    if (!guard) co_return;
    // `state`, `device` and `entry` refer to data under the lock, so `guard` has to live until the
    // session is built.
    const orchestrator::OrchestratorState& state = shared->state;

    const orchestrator::DeviceEntry* device = requested_device(state, device_key);
    if (!device) co_return;
    const auto* entry = orchestrator::config_entry(state.config, device->config_key);
    // A device without an entry gets the built-in ring; one whose entry turns the ring off ends at
    // the next line.
    const binding::ActionRingConfig settings = entry ? entry->action_ring : built_in_ring();
    if (!settings.enabled) co_return;
    auto layout = binding::ring_layout_for_app(settings, state.focused_app);
    if (!layout || layout->slots.empty()) co_return;

    auto route = haptic_route(settings, *device);
    if (route && handles.pending_haptic_check) {
        std::lock_guard lock(handles.pending_haptic_check->mutex);
        handles.pending_haptic_check->route = *route;
    }

    orchestrator::RingSession session;
    // `fetch_add` returns the value before the increment: a counter at 7 gives this ring id 7 and
    // the next one 8.
    session.id = ring.next_invocation.fetch_add(1);
    session.device_key = device->config_key;
    session.target_app = state.focused_app.value_or(std::string());
    session.route = std::move(route);
    session.invocation.invocation_id = session.id;
    session.invocation.target_app = state.focused_app;
    // The layout is split in two, both keyed by position: labels and icons go into the published
    // invocation, the actions stay in the session's own slots.
    for (auto& [position, slot] : binding::resolve_ring_slots(*layout)) {
        session.invocation.slots.emplace(
            position, ipc::RingSlotEntry{std::move(slot.label), slot.label_is_custom, slot.icon});
    }
    for (const auto& [position, slot] : layout->slots)
        session.slots.emplace(position, orchestrator::RingSessionSlot{slot.action.action()});

    std::lock_guard lock(ring.session_mutex);
    // Read after the wait for the orchestrator's lock, so that wait does not count towards the
    // time the ring has been shown. The assignment below replaces any session another call stored
    // in the meantime.
    session.shown_at = ring.clock->now();
    ring.session = std::move(session);
    orchestrator::publish_context_if_changed(ring, ring.session);
}

}  // namespace quilmet::agent::lifecycle
