/*
 * Turns receiver messages into typed pairing notifications. NotificationBytes reads fields by
 * report offset, and the parser picks a layout from the sub-id at offset 2; unknown sub-ids and
 * malformed contents give nullopt.
 */
#include "quilmet/hidpp/pairing_notification.hpp"

#include <algorithm>
#include <string_view>

#include "quilmet/runtime/utf8.hpp"

namespace quilmet::hidpp {

// Offsets count from the report id, which the message does not store, so offset 1 is the first
// stored byte. Offset 0 and offsets past the end read as 0, which lets the parser apply long
// layouts to short messages without bounds checks.
std::uint8_t NotificationBytes::operator[](std::size_t k) const {
    auto b = message_.bytes();
    return k >= 1 && k - 1 < b.size() ? b[k - 1] : 0;
}

// Low byte first: 0x34 followed by 0x12 gives 0x1234.
std::uint16_t NotificationBytes::le16(std::size_t k) const {
    return static_cast<std::uint16_t>((*this)[k] | (*this)[k + 1] << 8);
}

DeviceAddress NotificationBytes::address(std::size_t from) const {
    DeviceAddress a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = (*this)[from + i];
    return a;
}

std::string NotificationBytes::text(std::size_t from, std::size_t len) const {
    std::string s;
    for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>((*this)[from + i]));
    return s;
}

std::string NotificationBytes::passkey_digits() const {
    std::size_t len = 0;
    while (len < 6 && (*this)[4 + len] != 0) ++len;
    return text(4, len);
}

std::string NotificationBytes::discovered_name_lossy() const {
    // Clamps an excessive length and repairs bad UTF-8, where the parser below rejects both.
    return runtime::lossy_utf8(text(7, std::min<std::size_t>((*this)[6], kMaxDiscoveredNameLength)));
}

std::optional<ReceiverPairingNotification> parse_receiver_pairing_notification(const HidppMessage& message) {
    using N = ReceiverPairingNotification;
    const NotificationBytes r{message};
    const std::uint8_t sub_id = r[2];
    if (sub_id == 0x41) {
        const std::uint8_t flags = r[4];
        // Bit 0x40 is inverted: flags 0x61 give true for the 0x20 test and false for the last
        // field.
        return N{N::DeviceConnected{r[1], r.le16(5), receiver_device_kind_from_nibble(flags), (flags & 0x20) != 0,
                                    (flags & 0x40) == 0}};
    }
    if (sub_id != 0x4D && sub_id != 0x4E && sub_id != 0x4F && sub_id != 0x53) return std::nullopt;
    if (r[1] != 0xFF) return std::nullopt;
    switch (sub_id) {
        case 0x53:
            return N{N::DiscoveryStatus{r[3] == 0}};
        case 0x4F:
            if (r[5] == 0)
                return N{N::DeviceDiscovered{r.le16(3), r.le16(8), receiver_device_kind_from_nibble(r[7]),
                                             r.address(10), r[18]}};
            if (r[5] == 1) {
                const std::size_t len = r[6];
                if (len > kMaxDiscoveredNameLength) return std::nullopt;
                std::string name = r.text(7, len);
                if (!runtime::is_valid_utf8(name)) return std::nullopt;
                return N{N::DiscoveredName{r.le16(3), std::move(name)}};
            }
            return std::nullopt;
        case 0x4D: {
            std::string digits = r.passkey_digits();
            if (!runtime::is_valid_utf8(digits)) return std::nullopt;
            return N{N::PasskeyRequest{r.address(10), std::move(digits)}};
        }
        default: {  // 0x4E
            const std::uint8_t code = r[3];
            // Codes other than 0, 1 and 4 collapse to 5, with the raw byte kept beside it: 2 gives
            // press 5 and code 2.
            const std::uint8_t press = code == 0 || code == 1 || code == 4 ? code : 5;
            return N{N::PasskeyPressed{r.address(4), press, code}};
        }
    }
}

}  // namespace quilmet::hidpp
