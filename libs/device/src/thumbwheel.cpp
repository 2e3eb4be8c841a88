/*
 * Calls the thumb wheel feature and decodes its answers. Both the info query and the reporting
 * write go through one helper that sends the request and copies the answer into a fixed-size
 * array, so errors take the same path.
 */
#include "quilmet/device/thumbwheel.hpp"

#include "quilmet/device/wire.hpp"

namespace quilmet::device {

asio::awaitable<Result<ThumbwheelReply, hidpp::FeatureError>> call_thumbwheel_function(
    hidpp::FeatureHandle thumbwheel, std::uint8_t function, std::array<std::uint8_t, 16> params) {
    auto reply = co_await hidpp::send_feature_request(std::move(thumbwheel), function, params);
    if (!reply) co_return err(std::move(reply).error());
    ThumbwheelReply out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = reply->param(i);
    co_return out;
}

ThumbwheelInfo decode_thumbwheel_info(const ThumbwheelReply& reply) {
    // The flags are single bits and the other bits are ignored: a byte 5 of 0x0A sets the last
    // flag, because 0x0A & 0x08 is 0x08.
    return ThumbwheelInfo{read_be16(reply, 0), read_be16(reply, 2), (reply[4] & 0x01) != 0, (reply[5] & 0x08) != 0};
}

asio::awaitable<Result<ThumbwheelInfo, hidpp::FeatureError>> get_thumbwheel_info(hidpp::FeatureHandle thumbwheel) {
    auto reply = co_await call_thumbwheel_function(std::move(thumbwheel), 0, {});
    if (!reply) co_return err(std::move(reply).error());
    co_return decode_thumbwheel_info(*reply);
}

asio::awaitable<Result<ThumbwheelReply, hidpp::FeatureError>> set_thumbwheel_reporting(
    hidpp::FeatureHandle thumbwheel, bool invert) {
    std::array<std::uint8_t, 16> params{};
    // Byte 0 is 1 whether or not the direction is inverted; only byte 1 follows the argument.
    params[0] = 1;
    params[1] = invert ? 1 : 0;
    co_return co_await call_thumbwheel_function(std::move(thumbwheel), 2, params);
}

}  // namespace quilmet::device
