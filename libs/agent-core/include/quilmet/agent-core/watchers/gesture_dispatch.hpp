#pragma once
// The gesture watcher's dispatch: what its capture sessions report becomes button lifecycle
// events (presses, releases, pulses, gesture completions), scrolls or stepped actions; a session's
// end updates its slot. Everything runs on the watcher's one task, one event at a time, and never
// waits: submissions are try-sends, the only lock is the one of the shared direction table.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quilmet/agent-core/runtime/action.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/runtime/scroll.hpp"
#include "quilmet/agent-core/runtime/scroll_worker.hpp"
#include "quilmet/agent-core/watchers/gesture_sessions.hpp"
#include "quilmet/agent-core/watchers/thumbwheel.hpp"
#include "quilmet/device/session/capture_input.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/rw_cell.hpp"

namespace quilmet::agent_core::watchers {

inline constexpr std::string_view kGestureDispatchTarget = "quilmet_agent_core::watchers::gesture::dispatch";

using input_runtime::SessionKey;

// Hashes a session by its text's bytes and its epoch, as SessionKey compares.
struct SessionKeyHash {
    std::size_t operator()(const SessionKey& key) const;
};

// A tracked press: the session and the control it belongs to.
struct ActivePressKey {
    SessionKey session;
    input_runtime::LifecycleControl control;
    friend bool operator==(const ActivePressKey&, const ActivePressKey&) = default;
};
struct ActivePressKeyHash {
    std::size_t operator()(const ActivePressKey& key) const;
};

using ThumbwheelStateTable = std::unordered_map<SessionKey, ThumbwheelStates, SessionKeyHash>;
using ActivePressTable = std::unordered_map<ActivePressKey, input_runtime::PressHandle, ActivePressKeyHash>;
// A session's device text to the direction flag its wheel last reported; read elsewhere in the
// input runtime.
using ThumbwheelDirections = runtime::RwCell<std::unordered_map<std::string, bool>>;

// The dispatch state; the watcher owns it and passes it by reference, so it takes no lock.
struct GestureDispatch {
    input_runtime::ButtonLifecycle lifecycle;
    input_runtime::ActionContext actions;
    input_runtime::ScrollWorker scroll;
    std::shared_ptr<ThumbwheelDirections> thumbwheel_directions = std::make_shared<ThumbwheelDirections>();
    ThumbwheelStateTable thumbwheel_states{};
    ActivePressTable active_presses{};
    GestureSessions sessions{};
    // Reads the instants of session ends and wheel steps.
    const runtime::Clock* clock = &runtime::real_clock();
    // Where direct line scrolls go; the system's unless a test swaps it.
    input_runtime::ScrollPoster* poster = &input_runtime::system_scroll_poster();
};

// Hands one event of a session to its slot or its input to the lifecycle, the scroll worker or
// the wheel's steps. `io_resumed` is the device I/O gate as read now; the two receivers are only
// borrowed, nothing is marked seen. True only for the end of a device's current session: the
// caller reconciles then.
bool dispatch_capture_input(GestureDispatch& dispatch, CaptureEvent event, bool io_resumed,
                            const ClaimCountsReceiver& claims, const CapturePlanReceiver& plan);

// Brings a running slot in line with its plan entry (none: the device left the plan). A changed
// capture part stops the session; changed dispatch settings alone are copied in, the session's
// input state is reset and its key gets a fresh copy of the route text, epoch kept.
void refresh_dispatch_settings(GestureSessionSlot& slot, const orchestrator::CapturePlanEntry* entry,
                               GestureDispatch& dispatch);

// Drops the tracked press of this session's control, if there is one.
void forget_active_press(ActivePressTable& presses, const SessionKey& session,
                         const input_runtime::LifecycleControl& control);

// Ends the session's lifecycles, makes the scroll worker forget its stream, and drops the
// session's wheel states and tracked presses.
void reset_gesture_input_state(GestureDispatch& dispatch, const SessionKey& session);

// What a wheel report of a current session reads of its settings.
struct ThumbwheelSettings {
    const orchestrator::BindingMap& bindings;
    std::uint8_t sensitivity = 0;
    const std::optional<inject::PointerTarget>& target;
    const std::string& device_key;  // the route-key text its actions are given
};

// Scrolls or steps by one rotation report (kind ThumbWheel) of `session`, read at `now`.
void dispatch_thumbwheel_rotation(GestureDispatch& dispatch, const ThumbwheelSettings& settings,
                                  const SessionKey& session, device::CaptureInput input,
                                  runtime::Instant now);

}  // namespace quilmet::agent_core::watchers
