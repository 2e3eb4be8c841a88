#pragma once
// The stand-in's control channel: what a test does to the simulated machine from outside the
// agent's process (press a diverted control, unplug a node, offer a device for pairing and type
// its passkey, sleep and wake, switch the console, grant or revoke a permission) and what it reads
// back (a node's request log, the posted input events). It listens on the Unix socket named by
// QUILMET_SIM_CONTROL, and only then; the agent's own code never sees it.
//
// One connection is served at a time (the next waits until it closes); only this user may connect.
// One command per line, words split by spaces, numbers decimal or 0x hexadecimal. Each answer is
// zero or more data lines, then "ok[ <text>]" or "err <reason>":
//   nodes                                 node <id> <receiver|device|light|list> <product id> <product>
//   press <id> <dev> <cid>                ok sent | ok quiet (no notification went out)
//   release <id> <dev> <cid>
//   key <down|up> <key code> [flags]      a keyboard event into the event tap
//   unplug <id> | plug <id>               the node leaves the bus, or comes back under its id
//   slot <id> <slot> <online|offline>     a paired device's link, announced
//   offer <id> <address> <product id> <mouse|keyboard> <name> [passkey]
//                                         a device the receiver discovers; with a passkey the
//                                         pairing waits for it to be typed
//   passkey <id> <digits>                 typed on the device being paired
//   feature <id> <dev> <feature id>       ok <its feature index on that device>
//   sleep | dark-wake | wake              a power transition (ok <handlers that ran>)
//   console <on|off>                      the login session gains or loses the console
//   grant|revoke <accessibility|input-monitoring>
//   requests <id>                         one line per request written, hex bytes
//   clear-requests <id>
//   posted                                one line per posted event, key=value words
//   clear-posted
//   light <id>                            the light's state, key=value words

#include <memory>
#include <string>
#include <string_view>

namespace quilmet::platform::sim::hidpp {

class SimHardware;

inline constexpr std::string_view kControlSocketVariable = "QUILMET_SIM_CONTROL";

class ControlChannel {
  public:
    // Listens on `path`; nothing when it cannot (a live channel already answers there, or the
    // socket cannot be bound), with the reason in `error`.
    static std::unique_ptr<ControlChannel> listen(const std::string& path, SimHardware& hardware,
                                                  std::string* error = nullptr);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // One command line's answer, as the socket sends it (every line ends with a newline).
    std::string handle(std::string_view line);

  private:
    struct State;
    explicit ControlChannel(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The channel on the socket QUILMET_SIM_CONTROL names; nothing when it is unset or empty.
std::unique_ptr<ControlChannel> start_control_channel_from_environment(SimHardware& hardware);

}  // namespace quilmet::platform::sim::hidpp
