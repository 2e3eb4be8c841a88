#pragma once
// The pairing watcher: receiver pairing sessions one at a time on "quilmet-pairing-watcher".
// The pairing service sends commands; the watcher starts a session per start (keeping at most one
// further start waiting), forwards pair and cancel to the running session, and puts every event
// of a session on the outbound queue tagged with its id: progress events in order, then exactly
// one terminal event, unless the watcher itself ends while the session runs. It ends when every
// command sender is gone.

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/device/pairing/session.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent_core::watchers {

inline constexpr std::string_view kPairingWatcherTarget = "quilmet_agent_core::watchers::pairing";

// Names one pairing session; the pairing service assigns it.
struct PairingSessionId {
    std::uint64_t value = 0;
    friend bool operator==(const PairingSessionId&, const PairingSessionId&) = default;
};
// "PairingSessionId(7)" (hex digits and the pretty form under the debug flags).
std::string fmt_pairing_session_id(PairingSessionId id, const core::DebugSpec& spec = {});

// A discovered device a pair command asks the session to pair, as the pairing service recorded it.
struct PairingTarget {
    std::string name;
    std::array<std::uint8_t, 6> address{};
    std::uint8_t device_flag = 0;
    std::uint8_t auth_byte = 0;
    friend bool operator==(const PairingTarget&, const PairingTarget&) = default;
};

struct PairingCommand {
    struct Start {
        std::optional<std::string> receiver;
        PairingSessionId session;
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Pair {
        PairingTarget target;
        PairingSessionId session;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct Cancel {
        PairingSessionId session;
        friend bool operator==(const Cancel&, const Cancel&) = default;
    };
    std::variant<Start, Pair, Cancel> value;
    friend bool operator==(const PairingCommand&, const PairingCommand&) = default;
};

// What the watcher sends the running session: the session's own command (pair one discovered
// device, or cancel), read straight from the control queue.
using PairingControl = device::PairingCommand;
// The session's record of a target: the flag's low nibble is the device kind.
device::DiscoveredDevice to_discovered_device(const PairingTarget& target);

using device::PairingEvent;
using device::PairingSessionError;
using PairingSessionResult = Result<void, PairingSessionError>;

// One item of the outbound queue: a session's event and the session that emitted it.
struct PairingReport {
    PairingEvent event;
    PairingSessionId session;
    friend bool operator==(const PairingReport&, const PairingReport&) = default;
};

// What the watcher keeps for its sessions: the backend they pair through, and the device I/O gate
// kept alive beside it.
struct PairingDeviceAccess {
    std::shared_ptr<hid::HidBackend> backend;
    runtime::DeviceIoGateReceiver device_io = runtime::subscribe_device_io_gate();
};

// One session: receiver text, backend, control receiver, event sender.
using PairingSessionRunner = std::function<asio::awaitable<PairingSessionResult>(
    std::optional<std::string>, std::shared_ptr<hid::HidBackend>, runtime::Receiver<PairingControl>,
    runtime::UnboundedSender<PairingEvent>)>;
// The receiver pairing session with its default lock place.
PairingSessionRunner receiver_pairing_session();

struct PairingWatcherEnds {
    runtime::UnboundedSender<PairingCommand> commands;
    runtime::Receiver<PairingReport> reports;
};

struct PairingWatcherOptions {
    PairingSessionRunner run_session;  // empty: receiver_pairing_session()
    RunTimeBuilder build_run_time = build_watcher_run_time;
};

// Makes both queues and starts the detached watcher thread. Never fails outward: on failure it
// warns "could not start the pairing watcher" and the ends come back disconnected.
PairingWatcherEnds start_pairing_watcher(PairingDeviceAccess access, PairingWatcherOptions options = {});

// The thread's body: drives the watcher on `run_time` to its end, then drops the run time.
void run_pairing_watcher_thread(WatcherRunTime run_time, runtime::Receiver<PairingCommand> commands,
                                runtime::UnboundedSender<PairingReport> reports, PairingDeviceAccess access,
                                PairingSessionRunner run_session);

// Completes once the command queue is closed. Sessions run on the awaiting executor, one at a
// time; a session still running then is abandoned at its current wait.
asio::awaitable<void> run_pairing_watcher(runtime::Receiver<PairingCommand> commands,
                                          runtime::UnboundedSender<PairingReport> reports, PairingDeviceAccess access,
                                          PairingSessionRunner run_session = {});

// Routes one event of the running session: progress goes out at once, the first terminal event
// waits in `terminal`, a second one is warned about and dropped.
void check_single_terminal_event(PairingSessionId session, PairingEvent event,
                                 const runtime::UnboundedSender<PairingReport>& reports,
                                 std::optional<PairingEvent>& terminal);

}  // namespace quilmet::agent_core::watchers

template <>
struct fmt::formatter<quilmet::agent_core::watchers::PairingSessionId> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::agent_core::watchers::PairingSessionId& id, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", quilmet::agent_core::watchers::fmt_pairing_session_id(id, spec));
    }
};
