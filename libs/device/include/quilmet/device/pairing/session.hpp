#pragma once
// One pairing attempt on one receiver: the receiver is located and its host lock held for the
// whole session, its notifications turned on and pairing opened (Bolt: device discovery; the
// Unifying family: the pairing lock), then the session reports what happens until a device is
// paired, the client cancels, the receiver reports an error or leaves the bus, or 90 s pass. An
// error end takes the receiver out of pairing mode again; every end turns its notifications off.
//
// Events and commands travel on unbounded channels, so neither side waits to send. Abandoning the
// session at an await releases the listener, the channel and the lock at once, without the
// closing writes and without PairingFailed.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/device/host_lock.hpp"
#include "quilmet/device/pairing/error.hpp"
#include "quilmet/device/pairing/lookup.hpp"
#include "quilmet/device/pairing/records.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::string_view kPairingTarget = "quilmet_device::pairing";
inline constexpr runtime::Duration kPairingSessionTimeout = std::chrono::seconds(90);
inline constexpr std::string_view kReceiverChannelClosedText = "receiver channel closed";
// How often a waiting session looks whether its receiver left the bus. A gone node's reports
// just stop (its reader waits on, and the session's own reference keeps the report feed open),
// so only its transport tells.
inline constexpr runtime::Duration kReceiverCheckInterval = std::chrono::milliseconds(250);

struct PairingCommand {
    // Pair this discovered device (Bolt).
    struct Pair {
        DiscoveredDevice device;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct Cancel {
        friend bool operator==(const Cancel&, const Cancel&) = default;
    };
    std::variant<Pair, Cancel> value;
    friend bool operator==(const PairingCommand&, const PairingCommand&) = default;
};

// How the user enters the passkey.
struct PasskeyEntry {
    struct KeyboardPasskey {
        std::string digits;
        friend bool operator==(const KeyboardPasskey&, const KeyboardPasskey&) = default;
    };
    struct MousePasskey {
        std::string digits;
        PasskeyClicks clicks{};  // bits 9..0 of the passkey's value
        friend bool operator==(const MousePasskey&, const MousePasskey&) = default;
    };
    std::variant<KeyboardPasskey, MousePasskey> value;
    friend bool operator==(const PasskeyEntry&, const PasskeyEntry&) = default;
};

// In wire order. Paired and PairingFailed are terminal: exactly one of them comes, last.
struct PairingEvent {
    struct Started {
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct DeviceFound {
        DiscoveredDevice device;
        friend bool operator==(const DeviceFound&, const DeviceFound&) = default;
    };
    struct PasskeyRequested {
        PasskeyEntry entry;
        friend bool operator==(const PasskeyRequested&, const PasskeyRequested&) = default;
    };
    struct Paired {
        std::uint8_t slot = 0;
        friend bool operator==(const Paired&, const Paired&) = default;
    };
    struct PairingFailed {
        PairingSessionError error;
        friend bool operator==(const PairingFailed&, const PairingFailed&) = default;
    };
    std::variant<Started, DeviceFound, PasskeyRequested, Paired, PairingFailed> value;
    friend bool operator==(const PairingEvent&, const PairingEvent&) = default;
};

enum class PairingPhase : std::uint8_t { BoltDiscovery, BoltPairing, UnifyingPairing };
// "Bolt discovery", "Bolt pairing", "Unifying pairing": the `phase` field of the log.
std::string_view pairing_phase_text(PairingPhase phase);

// Success once Paired was sent; every error was also sent as PairingFailed. `place` names the
// host lock folder and the clock of the lock's waits and of the 90 s deadline.
asio::awaitable<Result<void, PairingSessionError>> run_pairing_session(
    std::optional<std::string> receiver_uid, std::shared_ptr<hid::HidBackend> backend,
    runtime::Receiver<PairingCommand> commands, runtime::UnboundedSender<PairingEvent> events,
    HostLockPlace place = {});

// The session after the lookup, on a receiver already located and locked.
asio::awaitable<Result<void, PairingSessionError>> run_pairing_session_on(LocatedReceiver receiver,
                                                                          runtime::Receiver<PairingCommand> commands,
                                                                          runtime::UnboundedSender<PairingEvent> events,
                                                                          const runtime::Clock& clock);

}  // namespace quilmet::device
