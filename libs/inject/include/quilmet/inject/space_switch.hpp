#pragma once
// Previous and Next Desktop: moves the display under the cursor one Space, as a trackpad swipe would.
// The work runs on a detached "quilmet-spaces" thread, at most one at a time; the caller waits only
// until the gesture is posted or the worker gives up, and at most until 2 s after its request. The
// outcome is logged, never returned.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quilmet/inject/spaces.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::inject {

// Set while a switch is being requested or worked on.
extern std::atomic<bool> SPACE_SWITCH_PENDING;

inline constexpr std::chrono::seconds SPACE_SWITCH_DEADLINE{2};

// Starts a detached thread with that name; the system's error text when it cannot be started.
using DetachedSpawner = std::function<std::optional<std::string>(std::string name, std::function<void()> body)>;

// What the requester hands to the worker. Dropping one that still holds its parts releases the
// answer sender and the handshake and clears the pending flag.
struct SpaceSwitchRequest {
    SpaceSwitchRequest(runtime::UnboundedSender<SwipePosted> answer, std::shared_ptr<SwitchHandshake> handshake,
                       std::atomic<bool>* pending, platform::DisplayId display, SpaceDirection direction,
                       const runtime::Clock& clock);
    SpaceSwitchRequest(SpaceSwitchRequest&& other) noexcept;
    SpaceSwitchRequest& operator=(SpaceSwitchRequest&&) = delete;
    ~SpaceSwitchRequest();

    // Clears the pending flag now (once).
    void clear_pending();

    std::optional<runtime::UnboundedSender<SwipePosted>> answer;
    std::shared_ptr<SwitchHandshake> handshake;
    std::atomic<bool>* pending;
    platform::DisplayId display;
    SpaceDirection direction;
    const runtime::Clock* clock;
};

void request_space_switch(SpaceDirection direction);
// The same with the clock for the deadlines and the thread starter given (tests).
void request_space_switch(SpaceDirection direction, const runtime::Clock& clock, const DetachedSpawner& spawn);

// The body of "quilmet-spaces".
void run_space_switch(SpaceSwitchRequest request);

}  // namespace quilmet::inject
