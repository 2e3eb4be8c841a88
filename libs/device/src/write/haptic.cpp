/*
 * Plays a waveform on a device and makes sure its own haptics are switched on at a nonzero level.
 * Both public operations open the device for writing and resolve its haptic feature through one
 * helper, then make feature calls on the handle it returns. A failing stage ends the operation at
 * once with its error, and failed feature calls are reported under PlayHaptic, config reads and
 * writes included.
 */
#include "quilmet/device/write/haptic.hpp"

#include "quilmet/device/operation_error.hpp"
#include "quilmet/hidpp/feature_ops.hpp"

namespace quilmet::device::write {

namespace {

constexpr std::uint8_t kReadConfigFunction = 1;
constexpr std::uint8_t kWriteConfigFunction = 2;
constexpr std::uint8_t kMaxLevel = 100;

core::CoreError haptic_error(hidpp::FeatureError error) {
    return map_feature_call_error(std::move(error), core::HidppOperation::PlayHaptic, kHapticFeedbackFeatureId);
}

}  // namespace

asio::awaitable<WriteResult<std::shared_ptr<hidpp::feature::HapticFeedback>>> open_haptic_feedback(
    std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t device_index) {
    auto device = co_await open_write_device(std::move(channel), device_index);
    if (!device) co_return err(std::move(device).error());
    co_return co_await resolve_feature<hidpp::feature::HapticFeedback>(*device);
}

asio::awaitable<WriteResult<void>> play_haptic(ResolvedDevice target, std::uint8_t waveform) {
    auto haptics = co_await open_haptic_feedback(std::move(target.channel), target.device_index);
    if (!haptics) co_return err(std::move(haptics).error());
    auto played = co_await hidpp::play_haptic_feedback(*haptics, waveform);
    if (!played) co_return err(haptic_error(std::move(played).error()));
    co_return ok;
}

asio::awaitable<WriteResult<bool>> ensure_firmware_haptics(ResolvedDevice target) {
    auto haptics = co_await open_haptic_feedback(std::move(target.channel), target.device_index);
    if (!haptics) co_return err(std::move(haptics).error());
    const hidpp::FeatureHandle handle = **haptics;
    auto config = co_await hidpp::call_feature_function(handle, kReadConfigFunction, {0, 0, 0});
    if (!config) co_return err(haptic_error(std::move(config).error()));
    const std::uint8_t enabled = config->param(0);
    const std::uint8_t level = config->param(1);
    // The first byte must be 0 or 1 and the second 0 to 100, so a malformed reply fails here and
    // is never copied into the write below.
    if (enabled > 1 || level > kMaxLevel) {
        co_return err(haptic_error(hidpp::FeatureError(hidpp::FeatureError::UnsupportedResponse{})));
    }
    // False tells the caller that nothing had to be written; true is returned only after a
    // successful write.
    if (level != 0 && enabled != 0) co_return false;
    // A nonzero level survives: enabled 0 with level 40 is written as {1, 40, 0}, while level 0
    // takes the default.
    const std::array<std::uint8_t, 3> params{1, level == 0 ? kDefaultHapticLevel : level, 0};
    auto written = co_await hidpp::call_feature_function(handle, kWriteConfigFunction, params);
    if (!written) co_return err(haptic_error(std::move(written).error()));
    co_return true;
}

}  // namespace quilmet::device::write
