// The receiver pairing notification parser.

#include <gtest/gtest.h>

#include <vector>

#include "quilmet/hidpp/pairing_notification.hpp"

namespace quilmet::hidpp {
namespace {

using N = ReceiverPairingNotification;

// Report bytes 1.. (device index, sub id, byte 3, ...); a long report unless `short_form`.
HidppMessage report(std::vector<std::uint8_t> from_byte1, bool short_form = false) {
    // The report id is not part of the input. Bytes a test leaves out become zero, and the tests
    // below count on that for empty fields.
    from_byte1.resize(short_form ? kShortMessageLen : kLongMessageLen, 0);
    if (short_form) {
        std::array<std::uint8_t, kShortMessageLen> b{};
        std::copy(from_byte1.begin(), from_byte1.end(), b.begin());
        return HidppMessage::make_short(b);
    }
    std::array<std::uint8_t, kLongMessageLen> b{};
    std::copy(from_byte1.begin(), from_byte1.end(), b.begin());
    return HidppMessage::make_long(b);
}

TEST(PairingNotification, DeviceConnection) {
    // In 0x22 the low nibble 2 is the kind, Mouse. The next check sets bit 0x40 as well (0x62),
    // which turns the last field false. The product id comes low byte first: 4B 40 is 0x404B.
    EXPECT_EQ(parse_receiver_pairing_notification(report({2, 0x41, 0x04, 0x22, 0x4B, 0x40})),
              (N{N::DeviceConnected{2, 0x404B, ReceiverDeviceKind::Mouse, true, true}}));
    EXPECT_EQ(parse_receiver_pairing_notification(report({2, 0x41, 0x04, 0x62, 0x4B, 0x40})),
              (N{N::DeviceConnected{2, 0x404B, ReceiverDeviceKind::Mouse, true, false}}));
    for (std::uint8_t nibble : {0, 5, 6, 14, 15}) {
        auto n = parse_receiver_pairing_notification(report({1, 0x41, 0, nibble}));
        EXPECT_EQ(n->get_if<N::DeviceConnected>()->kind, ReceiverDeviceKind::Unknown) << int{nibble};
    }
    EXPECT_EQ(parse_receiver_pairing_notification(report({1, 0x41, 0, 7}))->get_if<N::DeviceConnected>()->kind,
              ReceiverDeviceKind::Remote);
    // Device connection is accepted from any index tried here, 0xFF included, unlike the sub ids
    // in the next test, which need 0xFF.
    EXPECT_EQ(parse_receiver_pairing_notification(report({0xFF, 0x41}))->get_if<N::DeviceConnected>()->device_index,
              0xFF);
}

TEST(PairingNotification, ReceiverOnlyNotificationsAndOtherSubIds) {
    for (std::uint8_t sub : {0x4D, 0x4E, 0x4F, 0x53})
        EXPECT_FALSE(parse_receiver_pairing_notification(report({1, sub}))) << int{sub};
    for (std::uint8_t sub : {0x4A, 0x54, 0x40})
        EXPECT_FALSE(parse_receiver_pairing_notification(report({0xFF, sub}))) << int{sub};
    // A 1 right after the sub id does not mean that discovery is on; a 1 in the byte after that
    // does.
    EXPECT_EQ(parse_receiver_pairing_notification(report({0xFF, 0x53, 1})), (N{N::DiscoveryStatus{false}}));
    EXPECT_EQ(parse_receiver_pairing_notification(report({0xFF, 0x53, 0, 1})), (N{N::DiscoveryStatus{true}}));
}

TEST(PairingNotification, DeviceDiscovered) {
    // The counter 34 12 and the product id 8A 40 are both low byte first. The fifth byte picks the
    // part: 0 is the device, 1 its name, and the 2 tried last gives no notification.
    std::vector<std::uint8_t> b{0xFF, 0x4F, 0x34, 0x12, 0, 0, 0x02, 0x8A, 0x40, 1, 2, 3, 4, 5, 6, 0, 0, 0x5A};
    EXPECT_EQ(parse_receiver_pairing_notification(report(b)),
              (N{N::DeviceDiscovered{0x1234, 0x408A, ReceiverDeviceKind::Mouse, {1, 2, 3, 4, 5, 6}, 0x5A}}));
    // A short report ends before the kind, product id and address, which then read as zero instead
    // of making the parse fail.
    EXPECT_EQ(parse_receiver_pairing_notification(report({0xFF, 0x4F, 0x01, 0x00, 0, 0}, true)),
              (N{N::DeviceDiscovered{1, 0, ReceiverDeviceKind::Unknown, {}, 0}}));
    EXPECT_FALSE(parse_receiver_pairing_notification(report({0xFF, 0x4F, 1, 0, 2})));
}

TEST(PairingNotification, DiscoveredName) {
    // Six bytes come before the name in the 19 that follow the report id, which leaves room for
    // 13. A length of 14 is therefore refused, as is 0xFF, which is not valid UTF-8. With length 0
    // the fill bytes are ignored.
    auto named = [](std::uint8_t len, std::uint8_t fill) {
        std::vector<std::uint8_t> b{0xFF, 0x4F, 0x01, 0x00, 1, len};
        for (int i = 0; i < 13; ++i) b.push_back(fill);
        return report(b);
    };
    auto thirteen = parse_receiver_pairing_notification(named(13, 'M'));
    ASSERT_TRUE(thirteen);
    EXPECT_EQ(thirteen->get_if<N::DiscoveredName>()->name, std::string(13, 'M'));
    EXPECT_FALSE(parse_receiver_pairing_notification(named(14, 'M')));
    EXPECT_FALSE(parse_receiver_pairing_notification(named(3, 0xFF)));
    EXPECT_EQ(parse_receiver_pairing_notification(named(0, 'M')), (N{N::DiscoveredName{1, ""}}));
}

TEST(PairingNotification, Passkey) {
    std::vector<std::uint8_t> six{0xFF, 0x4D, 0, '1', '2', '3', '4', '5', '6', 9, 8, 7, 6, 5, 4};
    EXPECT_EQ(parse_receiver_pairing_notification(report(six)), (N{N::PasskeyRequest{{9, 8, 7, 6, 5, 4}, "123456"}}));
    EXPECT_EQ(parse_receiver_pairing_notification(report({0xFF, 0x4D, 0, 0}))->get_if<N::PasskeyRequest>()->digits, "");
    // The digits end at the first zero byte, so the 0x33 after it is dropped. They are not checked
    // to be decimal: 0x61 comes through as "a".
    EXPECT_EQ(parse_receiver_pairing_notification(report({0xFF, 0x4D, 0, 0x31, 0x32, 0x61, 0, 0x33}))
                  ->get_if<N::PasskeyRequest>()
                  ->digits,
              "12a");
    // 0xC3 opens a two-byte UTF-8 sequence, and the zero after it cannot complete one, so the
    // whole notification is refused.
    EXPECT_FALSE(parse_receiver_pairing_notification(report({0xFF, 0x4D, 0, 0xC3})));
    for (std::uint8_t code : {2, 3, 9}) {
        auto n = parse_receiver_pairing_notification(report({0xFF, 0x4E, code, 1, 2, 3, 4, 5, 6}));
        // The press code is passed on as received, and 9 is not turned away.
        EXPECT_EQ(n, (N{N::PasskeyPressed{{1, 2, 3, 4, 5, 6}, 5, code}}));
    }
    EXPECT_EQ(parse_receiver_pairing_notification(report({0xFF, 0x4E, 4}))->get_if<N::PasskeyPressed>()->press, 4);
}

TEST(PairingNotification, TheSessionsOwnReadingOfNamesAndDigits) {
    struct Case {
        std::uint8_t len;
        std::vector<std::uint8_t> name;
        std::string expected;
    };
    // The lenient counterpart of the parser: a length of 20 is cut to the 13 bytes there are, and
    // a bad byte becomes U+FFFD, where parse_receiver_pairing_notification() gives nothing for a
    // length of 14 or a name of 0xFF bytes.
    const Case cases[] = {
        {20, std::vector<std::uint8_t>(13, 'M'), std::string(13, 'M')},  // cut to 13
        {4, {'M', 0xFF, 'X', 'Y'}, "M\xEF\xBF\xBDXY"},                 // U+FFFD
        {2, {0xC3, 0xA9}, "\xC3\xA9"},
        {0, {'M'}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> b{0xFF, 0x4F, 0x01, 0x00, 1, c.len};
        b.insert(b.end(), c.name.begin(), c.name.end());
        const auto m = report(b);
        EXPECT_EQ(NotificationBytes(m).discovered_name_lossy(), c.expected) << int{c.len};
    }
    // The zero byte ends the digits here too, so the 3 behind it is not read.
    const auto digits = report({0xFF, 0x4D, 0, '1', '2', 0, '3'});
    EXPECT_EQ(NotificationBytes(digits).passkey_digits(), "12");
}

}  // namespace
}  // namespace quilmet::hidpp
