/*
 * Translates between ControlReporting values and the parameter bytes of the HID++
 * reprogrammable-controls feature, and runs its read (function 2) and write (function 3) calls.
 * Both directions walk the kFlagBits table, so a flag added there is encoded and decoded alike. A
 * read reply is taken as complete, while a write echo fills in just the flags it marks as valid.
 */
#include "quilmet/device/reprog_controls.hpp"

#include "quilmet/device/wire.hpp"

namespace quilmet::device {

namespace {

// One flag: its byte (2 or 5 of the parameters) and value bit; the valid bit is the next one up.
struct FlagBit {
    std::optional<bool> ControlReporting::*flag;
    std::size_t byte;
    std::uint8_t value;
};

constexpr std::array<FlagBit, 6> kFlagBits{{
    {&ControlReporting::divert, 2, 0x01},
    {&ControlReporting::persist, 2, 0x04},
    {&ControlReporting::raw_xy, 2, 0x10},
    {&ControlReporting::force_raw_xy, 2, 0x40},
    {&ControlReporting::analytics_key_events, 5, 0x01},
    {&ControlReporting::raw_wheel, 5, 0x04},
}};

// With valid_bits set, a flag whose valid bit is clear stays empty instead of becoming false. For
// divert, byte 2 equal to 0x03 gives true, 0x02 gives false and 0x01 leaves it unset; without
// valid_bits, 0x01 gives true.
ControlReporting decode_reporting(const hidpp::V20Message& m, bool valid_bits) {
    const std::array<std::uint8_t, 6> p{m.param(0), m.param(1), m.param(2), m.param(3), m.param(4), m.param(5)};
    ControlReporting r;
    r.cid = read_be16(p, 0);
    // Zero means no remap and stays empty, which mirrors the encoder writing 0 for an empty remap.
    if (const auto remap = read_be16(p, 3); remap != 0) r.remap = remap;
    for (const auto& f : kFlagBits) {
        if (valid_bits && (p[f.byte] & f.value << 1) == 0) continue;
        r.*f.flag = (p[f.byte] & f.value) != 0;
    }
    return r;
}

}  // namespace

std::array<std::uint8_t, 3> encode_control_reporting_read(std::uint16_t cid) {
    std::array<std::uint8_t, 3> p{};
    write_be16(p, 0, cid);
    return p;
}

std::array<std::uint8_t, 16> encode_control_reporting_write(const ControlReporting& reporting) {
    std::array<std::uint8_t, 16> p{};
    write_be16(p, 0, reporting.cid);
    write_be16(p, 3, reporting.remap.value_or(0));
    for (const auto& f : kFlagBits) {
        const auto& flag = reporting.*f.flag;
        if (!flag) continue;
        // An engaged flag sets its valid bit even when it is false; an empty one sets neither bit.
        // With divert true and raw_xy false, byte 2 becomes 0x03 | 0x20 = 0x23.
        p[f.byte] |= static_cast<std::uint8_t>(f.value << 1 | (*flag ? f.value : 0));
    }
    return p;
}

ControlReporting decode_control_reporting(const hidpp::V20Message& reply) { return decode_reporting(reply, false); }

ControlReporting decode_control_reporting_echo(const hidpp::V20Message& echo) { return decode_reporting(echo, true); }

asio::awaitable<Result<ControlReporting, hidpp::FeatureError>> reprog_get_control_reporting(
    hidpp::FeatureHandle reprog_controls, std::uint16_t cid) {
    auto reply = co_await hidpp::call_feature_function(std::move(reprog_controls), 2,
                                                       encode_control_reporting_read(cid));
    if (!reply) co_return err(std::move(reply).error());
    co_return decode_control_reporting(*reply);
}

asio::awaitable<Result<ControlReporting, hidpp::FeatureError>> reprog_set_control_reporting(
    hidpp::FeatureHandle reprog_controls, ControlReporting reporting) {
    auto echo = co_await hidpp::send_feature_request(std::move(reprog_controls), 3,
                                                     encode_control_reporting_write(reporting));
    if (!echo) co_return err(std::move(echo).error());
    co_return decode_control_reporting_echo(*echo);
}

CaptureError capture_error_from_feature(hidpp::FeatureError error) {
    return CaptureError::Hidpp{hidpp::debug_text(error)};
}

}  // namespace quilmet::device
