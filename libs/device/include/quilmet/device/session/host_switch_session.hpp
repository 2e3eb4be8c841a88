#pragma once
// The host-switch session of one keyboard: take over its Easy-Switch keys, wait for a press, and
// give the keys back before telling the caller which host was picked. It changes no host itself.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/session/host_switch.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/device_io.hpp"

namespace quilmet::device {

struct HostSwitchOutcome {
    // Ended, every key given back. `host` means something only when `pressed`.
    struct Ended {
        bool pressed = false;
        std::uint8_t host = 0;
    };
    // Ended, the give-back still to do.
    struct RestorePending {
        HostSwitchRestore restore;
        bool pressed = false;
        std::uint8_t host = 0;
    };
    // Ended before watching; `restore` when keys were changed and not all given back.
    struct Failed {
        HostSwitchError error;
        std::optional<HostSwitchRestore> restore;
    };
    std::variant<Ended, RestorePending, Failed> value;
};

// The watcher sends 0 to stop; any other value, or a dropped sender, ends the session as lost.
using HostSwitchStopSender = runtime::OneshotSender<std::uint8_t>;
using HostSwitchStopReceiver = runtime::OneshotReceiver<std::uint8_t>;

asio::awaitable<HostSwitchOutcome> run_host_switch_session(core::hid::DeviceRoute route,
                                                           std::shared_ptr<const ChannelRouteTable> inventory,
                                                           runtime::DeviceIoGateReceiver io_gate,
                                                           HostSwitchStopReceiver stop);

}  // namespace quilmet::device
