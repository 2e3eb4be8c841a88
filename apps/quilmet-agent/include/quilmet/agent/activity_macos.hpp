#pragma once
// Host activity: whether the login session is on the console, the system's power state, and
// whether the agent is still starting. Device I/O runs only while the session is on the console,
// the machine is fully awake and start-up is over; every change of a level moves the device I/O
// gate accordingly, under one mutex, so the gate always ends in the state of the last change.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "quilmet/platform/dispatch.hpp"
#include "quilmet/platform/power.hpp"
#include "quilmet/runtime/device_io.hpp"

namespace quilmet::agent::activity_macos {

inline constexpr std::string_view kTarget = "quilmet_agent::activity_macos";
inline constexpr std::string_view kPowerConnectionName = "quilmet-agent";
// CPU, graphics, audio, network and disk.
inline constexpr platform::IOPMCapabilityBits kPowerInterests = 0x1f;

enum class PowerState : std::uint8_t { Sleep = 0, DarkWake = 1, FullWake = 2 };

std::string_view power_state_name(PowerState state);

// Bit 0 (CPU) clear: Sleep; bit 0 without bit 1 (graphics): DarkWake; both: FullWake.
PowerState power_state_from_capabilities(platform::IOPMCapabilityBits capabilities);

struct Levels {
    bool on_console = false;
    PowerState power = PowerState::Sleep;
    bool starting = true;
    friend bool operator==(const Levels&, const Levels&) = default;
};

// Whether these levels let device I/O run.
bool device_io_runs(const Levels& levels);

// The levels and the gate they decide. Shared by the AppKit loop, the session target and the
// power subscription.
class HostActivity {
  public:
    // `gate` must outlive this; the process-wide gate by default.
    explicit HostActivity(runtime::DeviceIoGateSender& gate = runtime::device_io_gate_sender());
    HostActivity(const HostActivity&) = delete;
    HostActivity& operator=(const HostActivity&) = delete;

    Levels levels() const;

  private:
    friend void set_console_activity(HostActivity& state, bool on_console);
    friend void set_power_activity(HostActivity& state, PowerState power);
    friend void clear_activity_starting(HostActivity& state);
    friend void handle_power_transition(HostActivity& state, platform::IOPMConnection connection,
                                        platform::IOPMConnectionMessageToken token,
                                        platform::IOPMCapabilityBits capabilities);
    template <class Change>
    void change_levels(Change&& change);

    runtime::DeviceIoGateSender* gate_;
    mutable std::mutex mutex_;
    Levels levels_;
};

// Whether the current session dictionary says, with a true boolean, that the session is on the
// console. No dictionary, no key or a value of another type: false.
bool read_session_on_console();

void set_console_activity(HostActivity& state, bool on_console);
void set_power_activity(HostActivity& state, PowerState power);
void clear_activity_starting(HostActivity& state);

// Kept until the process ends. The handler reaches the state through this subscription's
// reference, so a release lets go of the connection first, then waits for the queue, then drops
// the state.
struct PowerSubscription {
    std::shared_ptr<HostActivity> state;
    std::shared_ptr<platform::DispatchQueue> queue;
    platform::IOPMConnection connection = 0;
};

// Subscribes to power transitions and applies the current power state first. On failure logs
// the error, sets FullWake (so only the console and start-up levels count) and returns nothing.
std::optional<PowerSubscription> subscribe_power_events(const std::shared_ptr<HostActivity>& state);

// The power notification handler, on the subscription's queue: applies the transition with the
// console state read afresh, then acknowledges it.
void handle_power_transition(HostActivity& state, platform::IOPMConnection connection,
                             platform::IOPMConnectionMessageToken token,
                             platform::IOPMCapabilityBits capabilities);

}  // namespace quilmet::agent::activity_macos

template <>
struct fmt::formatter<quilmet::agent::activity_macos::PowerState> : fmt::formatter<std::string_view> {
    auto format(quilmet::agent::activity_macos::PowerState state, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            quilmet::agent::activity_macos::power_state_name(state), ctx);
    }
};

// The debug form: "Levels { on_console: true, power: FullWake, starting: false }".
template <>
struct fmt::formatter<quilmet::agent::activity_macos::Levels> : fmt::formatter<std::string_view> {
    auto format(const quilmet::agent::activity_macos::Levels& l, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Levels {{ on_console: {}, power: {}, starting: {} }}", l.on_console,
                              l.power, l.starting);
    }
};
