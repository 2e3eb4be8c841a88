/*
 * Helpers for the pairing session: they assemble a found device from its parts, turn a passkey
 * into clicks and pass receiver messages from the listener into the session's queue.
 */
#include "quilmet/device/pairing/records.hpp"

namespace quilmet::device {

// The parts may arrive in either order, so this is tried after each one and yields a device once
// everything is there. Setting `reported` keeps repeated parts from announcing it again.
std::optional<DiscoveredDevice> discovered_device_from_pairing_info(PairingCandidate& candidate) {
    if (candidate.reported) return std::nullopt;
    if (!candidate.kind_byte || !candidate.address || !candidate.auth) return std::nullopt;
    if (!candidate.name) return std::nullopt;
    candidate.reported = true;
    return DiscoveredDevice{*candidate.name, *candidate.address,
                            hidpp::receiver_device_kind_from_nibble(*candidate.kind_byte), *candidate.auth};
}

PasskeyClicks passkey_click_sequence(std::uint32_t passkey) {
    PasskeyClicks clicks{};
    // Reads the low ten bits from the highest down: passkey 5 is 0000000101, which sets clicks[7]
    // and clicks[9].
    for (std::size_t i = 0; i < clicks.size(); ++i) clicks[i] = static_cast<std::uint8_t>(passkey >> (9 - i) & 1U);
    return clicks;
}

void forward_receiver_message(runtime::UnboundedSender<hidpp::HidppMessage>& tx, const hidpp::HidppMessage& message,
                              bool matched) {
    if (matched) return;
    (void)tx.send(message);  // refused once the session has gone: dropped
}

void forward_receiver_message_once(runtime::UnboundedSender<hidpp::HidppMessage> tx,
                                   const hidpp::HidppMessage& message, bool matched) {
    forward_receiver_message(tx, message, matched);
}

ReceiverMessageForwarder::ReceiverMessageForwarder(runtime::UnboundedSender<hidpp::HidppMessage> tx, bool once)
    : tx_(std::move(tx)), once_(once) {}

void ReceiverMessageForwarder::on_report(const hidpp::HidppMessage& message, bool matched) {
    if (matched) return;
    std::optional<runtime::UnboundedSender<hidpp::HidppMessage>> released;  // closes unlocked
    std::lock_guard lock(mutex_);
    if (!tx_) return;
    if (!once_) {
        forward_receiver_message(*tx_, message, matched);
        return;
    }
    // In once mode the sender is taken out under the mutex, so a later report finds tx_ empty and
    // stops above.
    released.swap(tx_);
    forward_receiver_message_once(std::move(*released), message, matched);
}

}  // namespace quilmet::device
