/*
 * Reads the backlight state of a device with two calls, one for the configuration and one for the
 * current info, and merges them into a single reading. A failure in either call ends the read, so
 * no partly filled reading is returned.
 */
#include "quilmet/device/write/backlight.hpp"

#include "quilmet/device/operation_error.hpp"
#include "quilmet/hidpp/feature_call.hpp"

namespace quilmet::device::write {

namespace {
constexpr std::uint8_t kConfigFunction = 0;
constexpr std::uint8_t kInfoFunction = 2;
}  // namespace

asio::awaitable<WriteResult<BacklightReading>> read_backlight_state(ResolvedDevice target) {
    using Op = core::HidppOperation;
    const std::uint8_t index = target.device_index;
    auto device = co_await open_write_device(std::move(target.channel), index);
    if (!device) co_return err(std::move(device).error());
    auto feature = co_await resolve_feature<hidpp::feature::Backlight2>(*device);
    if (!feature) co_return err(std::move(feature).error());
    const hidpp::FeatureHandle handle = (*feature)->handle();

    auto config_call = hidpp::call_feature_function(handle, kConfigFunction, {0, 0, 0});
    auto config = co_await std::move(config_call);
    if (!config)
        co_return err(
            map_feature_call_error(std::move(config).error(), Op::ReadBacklight, kBacklightFeatureId));
    auto info_call = hidpp::call_feature_function(handle, kInfoFunction, {0, 0, 0});
    auto info = co_await std::move(info_call);
    if (!info)
        co_return err(
            map_feature_call_error(std::move(info).error(), Op::ReadBacklight, kBacklightFeatureId));

    // Out-of-range values are rejected before the reading is built. Byte 3 is checked only in a
    // long answer, so a short one is judged by byte 2 alone.
    if (info->param(2) > kBacklightStatusMax || (info->is_long() && info->param(3) > kBacklightS3Max)) {
        co_return err(
            core::CoreError(core::CoreError::UnsupportedResponse{Op::ReadBacklight, kBacklightFeatureId}));
    }
    // The second field is bits 3 and 4 of config byte 1: 0x10 >> 3 gives 2. The last three fields
    // take the info bytes in descending order, 2, 1, 0.
    co_return BacklightReading{
        (config->param(0) & 0x01) != 0,
        static_cast<std::uint8_t>((config->param(1) >> 3) & 0x03),
        info->param(2),
        info->param(1),
        info->param(0),
    };
}

}  // namespace quilmet::device::write
