#pragma once
// A simulated receiver: a Bolt receiver or one of the Unifying family, answering HID++ 1.0
// register requests at device index 0xFF and forwarding HID++ 2.0 requests for slots 1-6 to the
// paired device models.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quilmet/platform/sim/hidpp/device_model.hpp"
#include "quilmet/platform/sim/hidpp/frame.hpp"
#include "quilmet/platform/sim/hidpp/pairing_model.hpp"

namespace quilmet::platform::sim::hidpp {

enum class ReceiverFamily : std::uint8_t { Bolt, Unifying };

// How a receiver answers a HID++ 2.0 request for an offline or empty slot.
enum class OfflineAnswer : std::uint8_t { ErrorFrame, Silence };

struct SlotSpec {
    std::uint8_t kind = 0;  // device type nibble as the receiver reports it
    bool encrypted = true;
    bool online = true;  // the link is established
    std::uint32_t unit_id = 0;
    std::uint16_t wpid = 0;
    Bytes name;                               // Bolt name or Unifying codename (any bytes)
    std::optional<std::uint8_t> name_length;  // the reported length; nullopt: the name's size
    std::optional<DeviceSpec> device;         // the paired device's model
};

struct ReceiverSpec {
    ReceiverFamily family = ReceiverFamily::Bolt;
    Bytes uid;  // Bolt: 16 bytes (ASCII and NULs, or any bytes); Unifying: 4 bytes
    std::array<std::optional<SlotSpec>, 6> slots;      // slots 1..6
    std::optional<std::uint8_t> pairing_count;         // nullopt: the number of paired slots
    std::array<std::uint8_t, 3> notification_flags{};  // register 0x00; bit 0 of byte 1: enabled
    // Spacing of the announcements after a device-arrival trigger (the first one comes this long
    // after the ack, each next one this long after the previous).
    std::chrono::nanoseconds arrival_spacing = std::chrono::milliseconds(100);
    // Announce nothing on a trigger until notifications are enabled (register 0x00 bit 0).
    bool announce_only_when_enabled = false;
    // The announcements come first and the trigger's acknowledgement right after the last one,
    // as some receivers answer.
    bool arrival_before_ack = false;
    // A HID++ 2.0 request for a device the receiver cannot reach is answered by a 0x8F frame
    // echoing its feature index and function/software-id byte: a paired slot that is offline
    // (or has no model) with `offline_error` (kErrConnectFail on some receivers), an empty slot
    // with `empty_error`. Neither may be 1, which the stack reads as "HID++ 1.0 only".
    OfflineAnswer offline_answer = OfflineAnswer::ErrorFrame;
    std::uint8_t offline_error = kErrResourceError;
    std::uint8_t empty_error = kErrUnknownDevice;
    // What pairing on this receiver brings (pairing_model.hpp).
    PairingScript pairing;
};

class ReceiverModel {
  public:
    explicit ReceiverModel(ReceiverSpec spec);

    std::vector<Emission> handle(const Frame& request);
    // The 0x41 connection notification of a paired slot, from its current state.
    std::optional<Frame> connection(std::uint8_t slot) const;

    ReceiverSpec& spec() { return spec_; }
    const ReceiverSpec& spec() const { return spec_; }
    // The paired device model of a slot (1..6), if any.
    DeviceModel* device(std::uint8_t slot);
    // Pairs (or replaces) a slot; nullopt unpairs it.
    void set_slot(std::uint8_t slot, std::optional<SlotSpec> spec);
    // The user types the passkey of the pairing that waits for it; nothing when none waits.
    std::optional<std::vector<Emission>> enter_passkey(std::string_view digits);

  private:
    std::vector<Emission> registers(const Frame& request);
    std::optional<Frame> read_long(const Frame& request) const;
    std::uint8_t slot_info(const SlotSpec& slot) const;
    void apply_pairing(const PairingStep& step);

    ReceiverSpec spec_;
    std::array<std::unique_ptr<DeviceModel>, 6> devices_;
    std::optional<std::pair<std::uint8_t, std::size_t>> awaiting_passkey_;
};

}  // namespace quilmet::platform::sim::hidpp
