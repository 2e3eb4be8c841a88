#pragma once
// The body of the event tap's callback: stamps its entry for the callback watchdog, notes the OS's
// disable notices, lets the agent's own events pass, classifies the rest into HookEvents with their
// source device, and answers what the handler answers. Nothing it or the handler throws escapes:
// the event then passes.

#include <cstdint>
#include <memory>
#include <utility>

#include "quilmet/hook/event.hpp"
#include "quilmet/hook/lifecycle.hpp"
#include "quilmet/platform/events.hpp"

namespace quilmet::hook {

struct TapCallbackContext {
    ReenableRequestedCell reenable_requested;
    CallbackEnteredCell callback_entered_ms;
    std::shared_ptr<HookLifecycle> lifecycle;
    HookEventHandler handler;
    // The event area the tap belongs to; the installed one when null.
    std::shared_ptr<platform::Events> events;
};

// The tap's answer for one event.
TapDecision handle_tap_event(TapCallbackContext& context, platform::EventTapProxy proxy, std::uint32_t event_type,
                             platform::EventRef event) noexcept;

// The device behind a HID sender id and whether it is a trackpad; cached per thread (misses too).
std::pair<EventSourceDevice, bool> lookup_event_source_device(std::uint64_t sender_id);
// The device that sent an event, when a HID event lies behind it.
std::optional<EventSourceDevice> event_source_device(platform::EventRef event);

// Whether the event carries the agent's marker.
bool is_injected_event(platform::Events& events, platform::EventRef event);

}  // namespace quilmet::hook
