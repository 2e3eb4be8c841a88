#pragma once
// What a simulated receiver does with the pairing and unpair register writes, driven by a
// script: Bolt device discovery and pairing with an optional passkey request, the Unifying
// pairing lock, and how it ends (paired, a receiver error, the lock timing out, or nothing).
//
//   Unifying 0xB2 := 01 00 T  ack, 0x4A lock open, then by `end`: 0x41 from the new slot and
//                             0x4A lock closed | 0x4A with the error | 0x4A closed after T s
//   Unifying 0xB2 := 02 00 00 ack, 0x4A lock closed
//   Bolt 0xC0 := 1E 01 00     ack, 0x53 discovery on, each device's two 0x4F parts (or 0x53
//                             with `discovery_error`)
//   Bolt 0xC0 := 1E 02 00     ack, 0x53 discovery off
//   Bolt 0xC1 := 01 00 <address> ...  ack; for the scripted device of that address its 0x4D,
//                             then by `end`: 0x54 status 2 with the slot and 0x41 | 0x54 with the
//                             error (with `passkey_entry`: only once the passkey is entered,
//                             after a 0x4E for the start, each digit and the end)
//   Bolt 0xC1 := 02 ...       ack
//   0xB2 := 03 n 00, 0xC1 := 03 n ...  ack, slot n unpaired
// Each notification after a write comes `spacing` after the one before it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quilmet/platform/sim/hidpp/device_model.hpp"
#include "quilmet/platform/sim/hidpp/frame.hpp"

namespace quilmet::platform::sim::hidpp {

struct ReceiverSpec;

struct PairingDevice {
    std::uint16_t discovery_id = 1;  // Bolt: shared by the two parts of its announcement
    std::uint8_t kind_byte = 2;      // Bolt: byte 7 of part 0 (the device type nibble)
    std::uint16_t product_id = 0;
    std::array<std::uint8_t, 6> address{};
    std::uint8_t auth = 0;
    Bytes name;                               // Bolt part 1; at most 13 bytes are sent
    std::optional<std::uint8_t> name_length;  // the reported length; nullopt: the name's size
    bool name_first = false;                  // part 1 before part 0
    std::optional<Bytes> passkey;  // Bolt: the 0x4D digit bytes (up to 6, as sent) after the pair write
    // Bolt: the pairing waits for the user to type the passkey on the device (passkey_entered).
    bool passkey_entry = false;
    std::optional<DeviceSpec> device;  // the model the slot holds once paired
};

enum class PairingEnd : std::uint8_t {
    Pair,         // the device (Unifying: the first scripted one) is paired into `slot`
    Error,        // the receiver reports `error_code`
    LockTimeout,  // Unifying: the lock closes without an error once its open time has passed
    Silence,      // nothing more happens
};

struct PairingScript {
    std::vector<PairingDevice> devices;
    PairingEnd end = PairingEnd::Pair;
    std::uint8_t error_code = 0;
    std::optional<std::uint8_t> discovery_error;  // Bolt: discovery stops at once with this error
    std::uint8_t slot = 0;                        // where a paired device lands; 0: the first free slot
    std::chrono::nanoseconds spacing{0};
};

// What one pairing register write did.
struct PairingStep {
    std::vector<Emission> emissions;                             // the answer first
    std::optional<std::pair<std::uint8_t, std::size_t>> paired;  // (slot, index of the scripted device)
    std::optional<std::uint8_t> unpaired_slot;
    // The pairing waits for the passkey: (slot, index of the scripted device).
    std::optional<std::pair<std::uint8_t, std::size_t>> awaiting_passkey;
};

// Nothing when the request is no pairing register write of the receiver's family.
std::optional<PairingStep> pairing_register_write(const ReceiverSpec& receiver, const Frame& request);

// The passkey typed on the scripted device `device` whose pairing waits for it: a 0x4E for the
// start, one per digit and one for the end, then the pairing ends as the script says.
PairingStep passkey_entered(const ReceiverSpec& receiver, std::uint8_t slot, std::size_t device,
                            std::string_view digits);

}  // namespace quilmet::platform::sim::hidpp
