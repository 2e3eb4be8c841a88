#pragma once
// What the core's stop-request channel carries: asks from the tray and the binary-update watch
// for the agent to end or to take a new image. The channel is unbounded, so senders never wait.

#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "quilmet/runtime/channel.hpp"

namespace quilmet::agent::lifecycle {

// A one-shot that carries no data.
using Ack = runtime::OneshotSender<std::monostate>;
using AckReceiver = runtime::OneshotReceiver<std::monostate>;

// The tray's Quit; the core ends the process and leaves `reply` unanswered.
struct TrayQuit {
    Ack reply;
};

// The own executable is gone.
struct Uninstalled {};

// The own executable at `path` holds a new image. Sending back on `ack` means that the core keeps
// the running image for now; dropping it, that the core has taken the change.
struct ExecutableChanged {
    std::filesystem::path path;
    std::optional<Ack> ack;
};

using StopRequest = std::variant<TrayQuit, Uninstalled, ExecutableChanged>;
using StopRequestSender = runtime::UnboundedSender<StopRequest>;
using StopRequestReceiver = runtime::Receiver<StopRequest>;

inline std::pair<StopRequestSender, StopRequestReceiver> make_stop_request_channel() {
    return runtime::unbounded_channel<StopRequest>();
}

}  // namespace quilmet::agent::lifecycle
