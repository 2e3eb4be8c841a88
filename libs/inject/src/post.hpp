#pragma once
// The last steps every injected event shares: the agent's marker, then the post at the HID tap.

#include "quilmet/hook/event.hpp"
#include "quilmet/platform/events.hpp"

namespace quilmet::inject::detail {

inline void mark_and_post(platform::Events& events, platform::EventRef event) {
    events.event_set_integer_field(event, platform::kCGEventSourceUserData, hook::INJECTED_EVENT_MARKER);
    events.post(platform::kCGHIDEventTap, event);
    events.release(event);
}

}  // namespace quilmet::inject::detail
