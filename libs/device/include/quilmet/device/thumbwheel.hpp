#pragma once
// The thumb wheel (0x2150): its getInfo reply and its reporting mode. Diverted, the wheel reports
// rotation, taps and touch as notifications instead of scrolling natively.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>

#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::uint16_t kThumbwheelFeatureId = 0x2150;

struct ThumbwheelInfo {
    std::uint16_t native_resolution = 0;
    std::uint16_t diverted_resolution = 0;
    bool default_direction = false;
    bool single_tap = false;
    friend bool operator==(const ThumbwheelInfo&, const ThumbwheelInfo&) = default;
};

// An armed thumb wheel: its handle, and its info when getInfo answered.
struct ThumbwheelCapture {
    hidpp::FeatureHandle handle;
    std::optional<ThumbwheelInfo> info;

    // Diverted reporting is inverted exactly when the info is known and its direction is not the
    // default one.
    bool invert() const { return info.has_value() && !info->default_direction; }
};

using ThumbwheelReply = std::array<std::uint8_t, 16>;

// One long request to the handle's feature; a short reply reads 0 past its third byte.
asio::awaitable<Result<ThumbwheelReply, hidpp::FeatureError>> call_thumbwheel_function(
    hidpp::FeatureHandle thumbwheel, std::uint8_t function, std::array<std::uint8_t, 16> params);

ThumbwheelInfo decode_thumbwheel_info(const ThumbwheelReply& reply);
asio::awaitable<Result<ThumbwheelInfo, hidpp::FeatureError>> get_thumbwheel_info(hidpp::FeatureHandle thumbwheel);
// Diverted reporting, inverted or not.
asio::awaitable<Result<ThumbwheelReply, hidpp::FeatureError>> set_thumbwheel_reporting(
    hidpp::FeatureHandle thumbwheel, bool invert);

}  // namespace quilmet::device
