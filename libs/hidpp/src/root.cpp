/*
 * Asks a device about its features, by id through the root feature or by position through the
 * feature set, and pings it. Each function makes one feature call, returns a failed call's error
 * unchanged, and otherwise unpacks the reply bytes.
 */
#include "quilmet/hidpp/root.hpp"

namespace quilmet::hidpp {

asio::awaitable<Result<std::optional<FeatureLookup>, FeatureError>> root_get_feature(FeatureHandle root,
                                                                                     std::uint16_t feature_id) {
    // The id goes out high byte first: 0x1234 is sent as 0x12, 0x34.
    auto reply = co_await call_feature_function(
        std::move(root), 0,
        {static_cast<std::uint8_t>(feature_id >> 8), static_cast<std::uint8_t>(feature_id & 0xFF), 0x00});
    if (!reply) co_return err(std::move(reply).error());
    // A zero first byte means the device lacks the feature. That is a successful answer with an
    // empty value, so callers must check both the result and the optional.
    if (reply->param(0) == 0) co_return std::optional<FeatureLookup>();
    co_return std::optional<FeatureLookup>(FeatureLookup{reply->param(0), reply->param(1), reply->param(2)});
}

asio::awaitable<Result<std::uint8_t, FeatureError>> ping_protocol_version(FeatureHandle root, std::uint8_t ping) {
    auto reply = co_await call_feature_function(std::move(root), 1, {0x00, 0x00, ping});
    if (!reply) co_return err(std::move(reply).error());
    co_return reply->param(2);
}

asio::awaitable<Result<FeatureTableEntry, FeatureError>> get_feature_id_at(FeatureHandle feature_set,
                                                                           std::uint8_t index) {
    auto reply = co_await call_feature_function(std::move(feature_set), 1, {index, 0x00, 0x00}, true);
    if (!reply) co_return err(std::move(reply).error());
    // The id comes back high byte first, so bytes 0x12 and 0x34 give 0x1234.
    co_return FeatureTableEntry{static_cast<std::uint16_t>(reply->param(0) << 8 | reply->param(1)), reply->param(2),
                                reply->param(3)};
}

}  // namespace quilmet::hidpp
