/*
 * Checks the text keys that name a device and the routes they are built from. One group parses
 * keys or splits direct ones into prefix and identity; another prints routes and picks one for a
 * device seen through a receiver. The build tests join both directions: a route, slot, serial and
 * unit become a key, the key becomes text, and text reported as stable is parsed again. Case
 * folding happens when serials and receiver uids go into keys, whereas parsing returns its input
 * unchanged.
 */
#include "quilmet/core/hid/route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quilmet/testing/log_capture.hpp"

namespace quilmet::core::hid {
namespace {

struct KeyCase {
    std::string text;
    bool recognised;
};

TEST(ParseRouteKeyTest, RecognisesTheFiveFormsExactly) {
    // Rows come in near pairs, so one changed character decides the result. A slot is a decimal
    // from 0 to 255 with at most one plus sign and any leading zeros, so `+007` passes and `256`
    // does not. Vendor, product and usage parts need exactly four hex digits in either case. A
    // unit needs eight hex digits that are not all zero, and a serial needs at least one
    // character. The fixed words are matched with case.
    const std::vector<KeyCase> cases = {
        // Receiver.
        {"receiver:abc123:slot:3", true},
        {"receiver:abc123:slot:+3", true},
        {"receiver:abc123:slot:003", true},
        {"receiver:abc123:slot:255", true},
        {"receiver:ab:slot:cd:slot:1", true},  // the uid runs to the last ":slot:"
        {"receiver:ABC:slot:0", true},
        {"receiver:abc123:slot:256", false},
        {"receiver:abc123:slot:-1", false},
        {"receiver:abc123:slot:", false},
        {"receiver:abc123:slot:+", false},
        {"receiver:abc123:slot:++3", false},
        {"receiver:abc123:slot:3 ", false},
        {"receiver:abc123:slot: 3", false},
        {"receiver::slot:1", false},
        {"receiver:abc123", false},
        {"receiver:ab:slot:1:slot:x", false},
        {"Receiver:abc:slot:1", false},
        // Direct.
        {"direct:046d:c52b:serial:AbC", true},
        {"direct:046D:C52B:serial:x", true},
        {"direct:046d:c52b:serial:a:b", true},
        {"direct:046d:c52b:unit:0A1B2C3D", true},
        {"direct:46d:c52b:serial:x", false},
        {"direct:0046d:c52b:serial:x", false},
        {"direct:0x46:c52b:serial:x", false},
        {"direct:046d:c52:serial:x", false},
        {"direct:046d:c52b", false},
        {"direct:046d:c52b:", false},
        {"direct:046d:c52b:serial:", false},
        {"direct:046d:c52b:unit:00000000", false},
        {"direct:046d:c52b:unit:1234567", false},
        {"direct:046d:c52b:unit:123456789", false},
        {"direct:046d:c52b:unit:1234567g", false},
        {"direct:046d:c52b:Serial:x", false},
        {"direct:046d:c52b:receiver:u:slot:1", false},
        {"Direct:046d:c52b:serial:x", false},
        // Raw.
        {"raw:046d:c900:ff43:0202:serial:abc", true},
        {"raw:046D:C900:FF43:0202:stable:a:b:c", true},
        {"raw:046d:c900:ff43:0202:serial:x", true},
        {"raw:046d:c900:ff43:0202:serial:", false},
        {"raw:046d:c900:ff43:0202:stable:", false},
        {"raw:046d:c900:ff43:0202:unit:0a1b2c3d", false},
        {"raw:046d:c900:ff43:0202:/dev/hidraw3", false},
        {"raw:046d:c900:ff43:0202", false},
        {"raw:046d:c900:ff43:serial:abc", false},
        {"raw:046d:c900:ff4:0202:serial:abc", false},
        // Unknown slot.
        {"unknown:slot:3:serial:x", true},
        {"unknown:slot:+007:unit:0000000a", true},
        {"unknown:slot::serial:x", false},
        {"unknown:slot:256:serial:x", false},
        {"unknown:slot:3", false},
        {"unknown:slot:3:", false},
        {"unknown:slot:3:unit:00000000", false},
        {"Unknown:slot:3:serial:x", false},
        {"unknown:Slot:3:serial:x", false},
        // A bare identity.
        {"serial:x", true},
        {"serial:a:b", true},
        {"unit:0A1B2C3D", true},
        {"unit:0000000a", true},
        {"serial:", false},
        {"unit:00000000", false},
        {"unit:0a1b2c3d ", false},
        {"Serial:x", false},
        {"UNIT:0a1b2c3d", false},
        {"", false},
        {"hello", false},
    };
    for (const auto& c : cases) {
        auto r = parse_route_key(c.text);
        EXPECT_EQ(r.has_value(), c.recognised) << c.text;
        // A recognised key comes back exactly as given: `+3`, `003` and upper-case hex are not
        // normalised.
        if (r) {
            EXPECT_EQ(*r, c.text);
        }
    }
}

TEST(ParseRouteKeyTest, IdentitySuffixes) {
    // The byte 0xFF can never occur in UTF-8, so a serial is accepted without being valid text.
    EXPECT_TRUE(is_device_identity_suffix("serial:\xff"));
    EXPECT_TRUE(is_device_identity_suffix("unit:ffffffff"));
    EXPECT_FALSE(is_device_identity_suffix("unit:0a1b2c3"));
    // The suffix check takes a bare identity only, not a longer key that ends in one.
    EXPECT_FALSE(is_device_identity_suffix("direct:046d:c52b:serial:x"));
}

TEST(DirectRoutePrefixTest, TakesADirectKeyApart) {
    auto plain = direct_route_prefix("direct:046d:c52b:serial:abc");
    ASSERT_TRUE(plain);
    // The fields are the whole key, the identity and the prefix. The colon between prefix and
    // identity belongs to neither part.
    EXPECT_EQ(*plain, (DirectRoutePrefix{"direct:046d:c52b:serial:abc", "serial:abc", "direct:046d:c52b"}));

    // Any recognised form counts as the identity part, and the pieces are not checked.
    auto nested = direct_route_prefix("direct:046d:c52b:receiver:u:slot:1");
    // `parse_route_key` refuses this same text, so a successful split does not mean that the whole
    // key is recognised.
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->identity, "receiver:u:slot:1");
    auto odd = direct_route_prefix("direct:zz:QQ:unit:0A1B2C3D");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->prefix, "direct:zz:QQ");
    // Two empty pieces follow `direct:`, so the identity is still `serial:abc` and the prefix
    // keeps both colons.
    auto empty_pieces = direct_route_prefix("direct:::serial:abc");
    ASSERT_TRUE(empty_pieces);
    EXPECT_EQ(empty_pieces->prefix, "direct::");

    // In `direct::serial:abc` the two pieces are an empty one and `serial`, which leaves `abc` as
    // the identity, and that is no recognised form.
    for (const char* text : {"direct:046d", "direct:046d:c52b", "direct:046d:c52b:serial:",
                             "direct::serial:abc", "receiver:u:slot:1", "Direct:046d:c52b:serial:abc"})
        EXPECT_FALSE(direct_route_prefix(text)) << text;
}

TEST(DeviceRouteTest, DisplayAndDebugTexts) {
    // The quote inside the uid tells the two styles apart: display text prints it as it is, debug
    // text escapes it.
    const DeviceRoute bolt = DeviceRoute::Bolt{"AB\"C", 2};
    const DeviceRoute unifying = DeviceRoute::Unifying{"ABC", 1};
    const DeviceRoute direct = DeviceRoute::Direct{0x046D, 0xB034};
    const DeviceRoute raw = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:XYZ"};

    EXPECT_EQ(fmt::format("{}", bolt), "slot 2 on receiver AB\"C");
    EXPECT_EQ(fmt_device_route(unifying), "slot 1 on receiver ABC");
    EXPECT_EQ(fmt_device_route(direct), "direct 046d:b034");
    EXPECT_EQ(fmt_device_route(raw), "raw 046d:c900 usage ff43:0202 (serial:XYZ)");

    // Debug text names the variant and its fields, with numbers in decimal: 0x046D prints as 1133.
    // With `x?` they turn to hex without padding, so `46d` here but `046d` in display text.
    EXPECT_EQ(fmt::format("{:?}", bolt), "Bolt { receiver_uid: \"AB\\\"C\", slot: 2 }");
    EXPECT_EQ(fmt::format("{:?}", unifying), "Unifying { receiver_uid: \"ABC\", slot: 1 }");
    EXPECT_EQ(fmt::format("{:?}", direct), "Direct { vendor_id: 1133, product_id: 45108 }");
    EXPECT_EQ(fmt::format("{:x?}", direct), "Direct { vendor_id: 46d, product_id: b034 }");
    // The `#` form puts each field on its own line, indented by four spaces and ended by a comma,
    // the last one included.
    EXPECT_EQ(fmt::format("{:#?}", raw),
              "RawHid {\n"
              "    vendor_id: 1133,\n"
              "    product_id: 51456,\n"
              "    usage_page: 65347,\n"
              "    usage_id: 514,\n"
              "    identity: \"serial:XYZ\",\n"
              "}");
}

TEST(ReceiverRouteTest, KnownReceiversAndTheUnknownFallback) {
    struct Case {
        std::optional<std::string> uid;
        std::uint16_t product_id;
        std::uint8_t index;
        std::optional<DeviceRoute> route;
        bool logged;
    };
    // With a uid, the product id picks the variant, and an unlisted one such as 0xC53C falls back
    // to Bolt with a log event. Without a uid no receiver route can be formed: the row with index
    // 0xFF gives a direct route, the one with index 1 gives none.
    const std::vector<Case> cases = {
        {"AbC", 0xC548, 2, DeviceRoute::Bolt{"AbC", 2}, false},
        {"AbC", 0xC52B, 1, DeviceRoute::Unifying{"AbC", 1}, false},
        {"AbC", 0xC54D, 6, DeviceRoute::Unifying{"AbC", 6}, false},
        {"AbC", 0xC53C, 3, DeviceRoute::Bolt{"AbC", 3}, true},
        {std::nullopt, 0xC548, 0xFF, DeviceRoute::Direct{0x046D, 0xC548}, false},
        {std::nullopt, 0xB034, 1, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Created inside the loop and before the call, so it is listening when the route is chosen
        // and lives for one row only.
        quilmet::testing::LogCapture capture;
        EXPECT_EQ(route_for_receiver_device(c.uid, 0x046D, c.product_id, c.index), c.route) << c.product_id;
        auto events = capture.find("unknown receiver PID — routing as Bolt", "quilmet_core::hid::route");
        // This has to be an ASSERT, since the lines below index the first event.
        ASSERT_EQ(events.size(), c.logged ? 1u : 0u) << c.product_id;
        if (c.logged) {
            EXPECT_EQ(events[0].level, log::Level::Debug);
            ASSERT_TRUE(events[0].field("pid"));
            // The product id is logged as lower-case hex without a `0x`.
            EXPECT_EQ(*events[0].field("pid"), "c53c");
        }
    }

    // Only the Bolt receiver is outside the Unifying family.
    for (const auto& row : KNOWN_RECEIVERS) {
        EXPECT_EQ(row.vendor_id, LOGITECH_VENDOR_ID);
        EXPECT_EQ(row.unifying, row.product_id != 0xC548) << row.product_id;
        // Comparing addresses shows that the lookup returns the table's own row. It would also
        // fail if two rows shared a product id, since only one of them could be found.
        EXPECT_EQ(find_known_receiver(row.product_id), &row);
    }
    EXPECT_EQ(find_known_receiver(0xC52C), nullptr);
}

TEST(RouteKeyTest, BuildPrintAndStability) {
    using Unit = std::array<std::uint8_t, 4>;
    // `slot`, `serial` and `unit` are the inputs besides the route, `text` is the printed key, and
    // `stable` tells whether `stable_route_key_text` should return it.
    struct Case {
        std::optional<DeviceRoute> route;
        std::uint8_t slot;
        std::optional<std::string> serial;
        Unit unit;
        std::string text;
        bool stable;
    };
    const DeviceRoute direct = DeviceRoute::Direct{0x046D, 0xB034};
    auto raw = [](std::string identity) {
        return DeviceRoute(DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, std::move(identity)});
    };
    // For direct and routeless keys a non-empty serial wins over the unit and is lower-cased; an
    // empty or absent one falls back to the unit, so {0, 0, 0, 5} prints as `unit:00000005`. An
    // all-zero unit still prints but is not stable. A raw route brings its own identity, so the
    // serial `S` is ignored; it is stable with text after `serial:` or `stable:`, but not as a
    // device path.
    const std::vector<Case> cases = {
        // A receiver key takes the route's slot; the slot argument and the identity are unused.
        {DeviceRoute::Bolt{"ABC-Def", 3}, 9, "X", {}, "receiver:abc-def:slot:3", true},
        {DeviceRoute::Unifying{"u1", 0}, 9, std::nullopt, {}, "receiver:u1:slot:0", true},
        {direct, 0, "AbC-9", {1, 2, 3, 4}, "direct:046d:b034:serial:abc-9", true},
        {direct, 0, "", {0, 0, 0, 5}, "direct:046d:b034:unit:00000005", true},
        {direct, 0, std::nullopt, {0x1A, 0x2B, 0x3C, 0x4D}, "direct:046d:b034:unit:1a2b3c4d", true},
        {direct, 0, std::nullopt, {0, 0, 0, 0}, "direct:046d:b034:unit:00000000", false},
        {raw("Serial:ABC"), 0, std::nullopt, {}, "raw:046d:c900:ff43:0202:serial:abc", true},
        {raw("serial:x"), 0, std::nullopt, {}, "raw:046d:c900:ff43:0202:serial:x", true},
        {raw("stable:x"), 0, std::nullopt, {}, "raw:046d:c900:ff43:0202:stable:x", true},
        {raw("serial:"), 0, std::nullopt, {}, "raw:046d:c900:ff43:0202:serial:", false},
        {raw("/dev/hidraw3"), 0, "S", {}, "raw:046d:c900:ff43:0202:/dev/hidraw3", false},
        {std::nullopt, 4, "Q", {}, "unknown:slot:4:serial:q", true},
        {std::nullopt, 255, std::nullopt, {0, 0, 1, 0}, "unknown:slot:255:unit:00000100", true},
        {std::nullopt, 4, "", {0, 0, 0, 0}, "unknown:slot:4:unit:00000000", false},
    };
    for (const auto& c : cases) {
        const RouteKey key = build_route_key(c.route, c.slot, c.serial, c.unit);
        EXPECT_EQ(fmt_route_key(key), c.text);
        EXPECT_EQ(fmt::format("{}", key), c.text);
        // Printing works for any of these keys, while this call returns nothing when the identity
        // cannot single out a device. Callers that store a key have to handle the empty result.
        auto stable = stable_route_key_text(key);
        EXPECT_EQ(stable.has_value(), c.stable) << c.text;
        // Every stable text names a device when read back.
        if (stable) {
            EXPECT_EQ(parse_route_key(*stable), c.text);
        }
    }

    // The one exception to the round trip: a receiver without a uid.
    const RouteKey no_uid = RouteKey::Receiver{"", 1};
    EXPECT_EQ(stable_route_key_text(no_uid), "receiver::slot:1");
    // The parser wants at least one character between `receiver:` and `:slot:`, so this text
    // cannot be read back.
    EXPECT_FALSE(parse_route_key("receiver::slot:1"));
}

TEST(RouteKeyTest, IdentityKeys) {
    // The factory lower-cases the serial, so it equals a `Serial` built directly from lower-case
    // text. The non-ASCII letter passes through intact.
    EXPECT_EQ(DeviceIdentityKey::serial("AbZ-9é"), DeviceIdentityKey(DeviceIdentityKey::Serial{"abz-9é"}));
    EXPECT_TRUE(DeviceIdentityKey::serial("x").is_usable());
    EXPECT_FALSE(DeviceIdentityKey::serial("").is_usable());
    EXPECT_TRUE(DeviceIdentityKey::unit({0, 0, 0, 1}).is_usable());
    // A unit is unusable only when its four bytes are all zero; a single non-zero byte, as in the
    // line above, is enough.
    EXPECT_FALSE(DeviceIdentityKey::unit({0, 0, 0, 0}).is_usable());
    // Each byte prints as two lower-case hex digits, so 0x0C becomes `0c` and zero bytes keep
    // their place.
    EXPECT_EQ(fmt_device_identity_suffix(DeviceIdentityKey::unit({0xAB, 0, 0x0C, 0xFF})), "unit:ab000cff");
    // A colon inside the serial is kept as it is, which the parser allows for, as `serial:a:b` is
    // a recognised key.
    EXPECT_EQ(fmt_device_identity_suffix(DeviceIdentityKey::serial("SN:1")), "serial:sn:1");
}

}  // namespace
}  // namespace quilmet::core::hid
