#pragma once
// The capture loop: keeps one armed capture session alive. It publishes the session's channel,
// registers the session's report listener, and until it ends watches, in this order, the device
// I/O gate, the channel table, the stop signal, the device's reconnection broadcasts, the flow of
// reports and a liveness deadline. A reconnection re-diverts the controls; 20 s of silence probes
// the device, and two failed probes in a row end the loop. Every exit ends with the restore.
//
// A stop that arrives while device I/O is suspended is only seen once I/O resumes (or the gate
// closes): while suspended the loop waits for the gate alone.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/session/arm.hpp"
#include "quilmet/device/session/capture_input.hpp"
#include "quilmet/device/session/capture_state.hpp"
#include "quilmet/device/session/restore.hpp"
#include "quilmet/hidpp/listeners.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::string_view kCaptureTarget = "quilmet_device::session::capture";
inline constexpr std::string_view kGestureSessionTarget = "quilmet_device::session::gesture";

inline constexpr std::chrono::seconds kCaptureLivenessWindow{20};
inline constexpr std::chrono::milliseconds kReconnectionPause{200};
inline constexpr std::uint8_t kCapturePingByte = 0x5A;

// Sending a value or dropping the sender both stop the session.
using CaptureStopSender = runtime::OneshotSender<std::monostate>;
using CaptureStopReceiver = runtime::OneshotReceiver<std::monostate>;

// What a capture session shares with its loop.
struct CaptureResources {
    std::shared_ptr<ActiveCapture> active_capture;
    std::shared_ptr<const ChannelRouteTable> channels;
    runtime::DeviceIoGateReceiver gate;
    CaptureStopReceiver stop;
};

// A session that failed before its loop: the error, and what the restore that followed left.
struct CaptureSessionFailure {
    CaptureError error;
    std::optional<CaptureRestore> pending;
};

// On a normal end, what the loop's final restore left pending.
using CaptureSessionResult = Result<std::optional<CaptureRestore>, CaptureSessionFailure>;

// The route's channel now; NoMatchingDevice when none serves it, Hid("host device I/O is
// suspended") while device I/O is suspended. Never waits.
Result<CaptureTarget, CaptureError> resolve_capture_channel(const CaptureResources& resources,
                                                            const core::hid::DeviceRoute& route);

// A liveness ping's outcome: any answer, even an error code, is alive; silence is a strike; a
// channel that cannot carry the ping is dead.
enum class CaptureProbe { Alive, Strike, Dead };
CaptureProbe classify_probe(const Result<std::uint8_t, hidpp::FeatureError>& ping);

// What varies between the capture sessions that share the loop.
struct CaptureLoopParams {
    std::string_view label;  // the `capture` log field
    bool liveness = false;
    // Logs the session's "... capture active" line; `wake_rearm` tells whether 0x1D4B was found.
    std::function<void(bool wake_rearm)> log_active;
    // The report listener, given the delivery counter (null without liveness).
    std::function<std::shared_ptr<hidpp::EventListener>(std::shared_ptr<DeliveryCounter>)> make_listener;
    // Run before the pause that follows a reconnection broadcast.
    std::function<void()> before_reconnection_pause;
    // Diverts again after the pause (device I/O running).
    std::function<asio::awaitable<void>()> redivert;
    // The restore request built at the end.
    std::function<std::optional<CaptureRestore>()> restore_request;
};

// The loop both capture sessions run; resolves to what the final restore left pending.
asio::awaitable<std::optional<CaptureRestore>> run_capture_loop(CaptureLoopParams params, CaptureTarget target,
                                                                CaptureInputSender inputs,
                                                                CaptureResources resources);

// The control capture: the capture forwarder, liveness on, the control re-divert.
asio::awaitable<std::optional<CaptureRestore>> run_control_capture_loop(ArmedControls armed, CaptureTarget target,
                                                                        CaptureInputSender inputs,
                                                                        CaptureResources resources);

// The re-divert after a reconnection: every recorded control, then the thumb wheel; each failure
// is logged and the rest still written.
asio::awaitable<void> redivert_armed_controls(const ArmedControls& armed);

// Diverts each recorded control again, in order, with its recorded remap and the raw XY flag
// `raw_xy` gives it; a failed write goes to `failed` and the rest are still written.
asio::awaitable<void> redivert_records(hidpp::FeatureHandle handle, const std::vector<CaptureRestoreRecord>& records,
                                       const std::function<bool(std::uint16_t cid)>& raw_xy,
                                       const std::function<void(std::uint16_t cid, const hidpp::FeatureError&)>& failed);

}  // namespace quilmet::device
