#pragma once
// The small records of a pairing session: what Bolt discovery said about one device, the device
// reported to the client, the click form of a passkey, and the listener that feeds the
// receiver's unsolicited reports into the session's queue.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "quilmet/hidpp/listeners.hpp"
#include "quilmet/hidpp/message.hpp"
#include "quilmet/hidpp/pairing_notification.hpp"
#include "quilmet/hidpp/status.hpp"
#include "quilmet/runtime/channel.hpp"

namespace quilmet::device {

using hidpp::DeviceAddress;

// A Bolt device that announced itself, as the client sees it and hands it back to pair.
struct DiscoveredDevice {
    std::string name;
    DeviceAddress address{};
    hidpp::ReceiverDeviceKind kind = hidpp::ReceiverDeviceKind::Unknown;
    std::uint8_t auth = 0;
    friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// What the two parts of one device's discovery announcement said so far (the session's entry
// per discovery id).
struct PairingCandidate {
    std::optional<std::string> name;
    std::optional<std::uint8_t> kind_byte;  // as sent; its low nibble is the kind
    std::optional<std::uint8_t> auth;
    std::optional<DeviceAddress> address;
    bool reported = false;
};

// The record once all four facts are known and it was not reported yet (then marked reported);
// otherwise nothing, and the candidate is left as it was.
std::optional<DiscoveredDevice> discovered_device_from_pairing_info(PairingCandidate& candidate);

using PasskeyClicks = std::array<std::uint8_t, 10>;
// Bits 9 down to 0 of the passkey, one 0 or 1 per byte; higher bits are ignored.
PasskeyClicks passkey_click_sequence(std::uint32_t passkey);

// The session's report listener: every report that did not answer a request goes, copied, into
// the queue; once the session dropped the queue it is discarded. Never blocks. The one-shot form
// lets go of its sender after its first forwarded report, which closes the queue when that was
// the last sender.
class ReceiverMessageForwarder final : public hidpp::EventListener {
public:
    explicit ReceiverMessageForwarder(runtime::UnboundedSender<hidpp::HidppMessage> tx, bool once = false);
    void on_report(const hidpp::HidppMessage& message, bool matched) override;

private:
    std::mutex mutex_;  // the one-shot form's release
    std::optional<runtime::UnboundedSender<hidpp::HidppMessage>> tx_;
    bool once_;
};

void forward_receiver_message(runtime::UnboundedSender<hidpp::HidppMessage>& tx, const hidpp::HidppMessage& message,
                              bool matched);
void forward_receiver_message_once(runtime::UnboundedSender<hidpp::HidppMessage> tx,
                                   const hidpp::HidppMessage& message, bool matched);

}  // namespace quilmet::device
