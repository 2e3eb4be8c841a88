/*
 * Decides when device I/O on macOS may run, from three levels: the login session being on the
 * console, the power state, and the agent still starting. The setters and the power-management
 * handler funnel through HostActivity::change_levels, which edits the levels and moves the gate
 * under one mutex, so the gate cannot end up reflecting an older set of levels than the stored
 * one. A subscription seeds the power level, then the handler keeps it current, re-reads the
 * session on each transition and acknowledges it. Without a subscription the power level is pinned
 * to FullWake.
 */
#include "quilmet/agent/activity_macos.hpp"

#include "quilmet/agent/bundle_ids.hpp"
#include "quilmet/platform/core_foundation.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/session.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent::activity_macos {

namespace {

// kIOReturnUnsupported: the answer when no power area is installed.
constexpr platform::IOReturn kUnsupported = static_cast<platform::IOReturn>(0xE00002C7);

// Moves the gate to what `after` decides, and says so. Runs under the levels' mutex.
void reevaluate_device_io(runtime::DeviceIoGateSender& gate, const Levels& before, const Levels& after) {
    // The gate is set on every call, even when the answer is the same as before. The info line
    // appears only when the call returns true, so repeated notifications do not repeat it.
    if (device_io_runs(after)) {
        if (runtime::set_device_io_suspended(gate, false)) {
            log::info(kTarget, "device I/O resumed",
                      {{"power", after.power}, {"on_console", after.on_console}});
        }
        return;
    }
    if (runtime::set_device_io_suspended(gate, true)) {
        log::info(kTarget, "device I/O paused",
                  {{"power", after.power}, {"on_console", after.on_console}, {"starting", after.starting}});
    } else if (before != after) {
        // Reached when the gate call returned false but a level moved. For example, going from
        // Sleep to DarkWake keeps I/O paused, so only this debug line records it.
        log::debug(kTarget, "host activity level changed; device I/O stays paused",
                   {{"before", before}, {"after", after}});
    }
}

}  // namespace

std::string_view power_state_name(PowerState state) {
    switch (state) {
        case PowerState::Sleep:
            return "Sleep";
        case PowerState::DarkWake:
            return "DarkWake";
        case PowerState::FullWake:
            return "FullWake";
    }
    // Reached only if the value matches none of the enumerators, for instance after a cast from an
    // integer.
    return "Sleep";
}

// The CPU bit is tested first, so a mask without it gives Sleep even if the video bit is set. CPU
// without video gives DarkWake, and both together give FullWake. Other bits are ignored.
PowerState power_state_from_capabilities(platform::IOPMCapabilityBits capabilities) {
    if ((capabilities & platform::kIOPMCapabilityCPU) == 0) return PowerState::Sleep;
    if ((capabilities & platform::kIOPMCapabilityVideo) == 0) return PowerState::DarkWake;
    return PowerState::FullWake;
}

// All three conditions must hold. A fully awake Mac with the session on the console still answers
// false while `starting` is set, until clear_activity_starting runs.
bool device_io_runs(const Levels& levels) {
    return levels.on_console && levels.power == PowerState::FullWake && !levels.starting;
}

// Only the address of the gate is kept, so the gate must outlive this object.
HostActivity::HostActivity(runtime::DeviceIoGateSender& gate) : gate_(&gate) {}

Levels HostActivity::levels() const {
    std::lock_guard lock(mutex_);
    return levels_;
}

// The callback runs with the mutex held, so it must not call levels() or another setter on the
// same object, which would lock the mutex again. Keep slow work out of it too. The old levels are
// copied before the edit so that the re-evaluation can tell whether anything moved.
template <class Change>
void HostActivity::change_levels(Change&& change) {
    std::lock_guard lock(mutex_);
    const Levels before = levels_;
    change(levels_);
    reevaluate_device_io(*gate_, before, levels_);
}

// Every failure answers false: no session or CoreFoundation area, no session dictionary, a missing
// key, or a value that is not a Boolean. An unknown session therefore counts as off the console
// and keeps device I/O paused.
bool read_session_on_console() {
    auto session = platform::Installed<platform::Session>::get();
    auto cf = platform::Installed<platform::CoreFoundation>::get();
    if (!session || !cf) return false;
    // A copied dictionary is owned here and must be released on each path after the null check.
    // The value looked up below belongs to it, so it has to be read before that release.
    const platform::CFDictionaryRef dictionary = session->copy_current_session_dictionary();
    if (dictionary == 0) return false;
    bool on_console = false;
    const std::string key(platform::kCGSSessionOnConsoleKey);
    if (const platform::CFStringRef key_ref = cf->string_create_with_utf8(key.c_str()); key_ref != 0) {
        const platform::CFTypeRef value = cf->dictionary_get_value(dictionary, key_ref);  // borrowed
        // The kind is checked before the value is read as a Boolean, because a CFDictionary can
        // hold values of any type.
        on_console =
            value != 0 && cf->get_kind(value) == platform::CFKind::Boolean && cf->boolean_get_value(value);
        cf->release(key_ref);
    }
    cf->release(dictionary);
    return on_console;
}

void set_console_activity(HostActivity& state, bool on_console) {
    state.change_levels([&](Levels& l) { l.on_console = on_console; });
}

void set_power_activity(HostActivity& state, PowerState power) {
    state.change_levels([&](Levels& l) { l.power = power; });
}

void clear_activity_starting(HostActivity& state) {
    state.change_levels([](Levels& l) { l.starting = false; });
}

// On success the returned subscription owns a reference to the state, the queue and the
// connection. On failure the caller gets nullopt, and the power level has been forced to FullWake.
std::optional<PowerSubscription> subscribe_power_events(const std::shared_ptr<HostActivity>& state) {
    auto held = state;  // the subscription's own reference
    auto power = platform::Installed<platform::Power>::get();
    platform::IOReturn status = kUnsupported;
    platform::IOPMConnection connection = 0;
    if (power) {
        status = power->connection_create(std::string(kPowerConnectionName), kPowerInterests, connection);
        if (status == 0 && connection != 0) {
            // The subscription keeps the state alive for as long as the handler can run.
            HostActivity* context = held.get();
            // The handler captures a raw pointer. It stays valid when `held` is moved into the
            // subscription, because moving a shared_ptr leaves the pointed-to object where it is.
            status = power->connection_set_notification(
                connection, [context](platform::IOPMConnection c, platform::IOPMConnectionMessageToken token,
                                      platform::IOPMCapabilityBits capabilities) {
                    handle_power_transition(*context, c, token, capabilities);
                });
            if (status == 0) {
                // Seeds the level with the current capabilities, since the handler reports only
                // later transitions. This comes before the queue is attached, so that a transition
                // delivered there is not overwritten by this older reading.
                set_power_activity(*held, power_state_from_capabilities(power->get_system_capabilities()));
                auto dispatch = platform::Installed<platform::Dispatch>::get();
                auto queue =
                    dispatch ? dispatch->create_serial_queue(fmt::format("{}.power", kAgentBundleIdentifier))
                             : nullptr;
                (void)power->connection_set_dispatch_queue(connection, queue);
                return PowerSubscription{std::move(held), std::move(queue), connection};
            }
            (void)power->connection_release(connection);
        }
    }
    held.reset();
    log::error(
        kTarget,
        "could not subscribe to power management — device I/O will follow the login session only, and a "
        "DarkWake will not pause it",
        {{"status", status}});
    // With no handler to update it, any other power level would keep the gate shut for good.
    // FullWake leaves the decision to the console and starting levels.
    set_power_activity(*state, PowerState::FullWake);
    return std::nullopt;
}

void handle_power_transition(HostActivity& state, platform::IOPMConnection connection,
                             platform::IOPMConnectionMessageToken token,
                             platform::IOPMCapabilityBits capabilities) {
    const PowerState power = power_state_from_capabilities(capabilities);
    log::debug(kTarget, "power transition",
               {{"capabilities", fmt::format("{:#x}", capabilities)}, {"power", power}});
    const bool on_console = read_session_on_console();  // before the lock
    // Both levels change in one step, so the gate is judged once on the final pair and never on a
    // new power state with an old session state.
    state.change_levels([&](Levels& l) {
        l.power = power;
        l.on_console = on_console;
    });
    auto pm = platform::Installed<platform::Power>::get();
    // Acknowledged only after the gate has been moved, so a transition to sleep asks for the I/O
    // pause before telling power management that it may go on.
    const platform::IOReturn status = pm ? pm->connection_acknowledge_event(connection, token) : kUnsupported;
    if (status != 0) {
        log::warn(kTarget,
                  "could not acknowledge the power transition — power management continues after its timeout",
                  {{"status", status}});
    }
}

}  // namespace quilmet::agent::activity_macos
