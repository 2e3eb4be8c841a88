/*
 * Reads, compares and writes a wheel's mode, auto-disengage setting and torque through one of two
 * HID++ features, preferring the enhanced one. A toggle reads the state, flips the mode and writes
 * the whole state back; applying a config reads first and skips the write when the device already
 * matches. Both retry at most once, after a pause, when the error counts as transient, and look
 * the feature up again for that attempt. A cancelled pause ends the operation with the error that
 * led to it.
 */
#include "quilmet/device/write/smartshift.hpp"

#include "quilmet/device/operation_error.hpp"
#include "quilmet/hidpp/clock.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device::write {

namespace {

constexpr std::string_view kLogTarget = "quilmet_device::write::smartshift";
// Byte values shared by the read and the write: the first two are the mode in byte 0, and
// kPermanent in byte 1 stands for no threshold. A read therefore takes 1 to 254 as thresholds.
constexpr std::uint8_t kModeFree = 1;
constexpr std::uint8_t kModeRatchet = 2;
constexpr std::uint8_t kPermanent = 0xFF;

using core::SmartShiftStatus;
using core::SmartShiftWheelMode;
using Op = core::HidppOperation;

core::CoreError unsupported(Op op, const SmartShiftFeature& feature) {
    return core::CoreError::UnsupportedResponse{op, feature.feature_id()};
}

std::string status_text(const SmartShiftStatus& status) { return fmt::format("{:?}", status); }

core::hid::SmartShiftMode config_mode(SmartShiftWheelMode mode) {
    return mode == SmartShiftWheelMode::Free ? core::hid::SmartShiftMode::Free : core::hid::SmartShiftMode::Ratchet;
}

// Flips the mode alone. The disengage setting and torque keep the values just read, because a
// write sends all three and would otherwise overwrite them.
SmartShiftStatus toggled(SmartShiftStatus status) {
    status.mode = status.mode == SmartShiftWheelMode::Free ? SmartShiftWheelMode::Ratchet : SmartShiftWheelMode::Free;
    return status;
}

// Logs the transient error and pauses 50 ms; false when the pause was cancelled.
asio::awaitable<bool> before_retry(const hidpp::Device& device, std::string_view message, std::uint8_t index,
                                   const core::CoreError& error) {
    // message and error are references into the caller, so this coroutine has to be awaited at
    // once, as the callers here do.
    log::debug(kLogTarget, message, {{"index", unsigned{index}}, {"error", fmt::format("{:?}", error)}});
    const auto& clock = device.channel()->clock();
    const bool resumed = co_await hidpp::sleep_until(clock, clock.now() + kSmartShiftRetryDelay);
    co_return resumed;
}

// Resolves the feature and writes `next`, logging the toggle's success.
asio::awaitable<WriteResult<core::hid::SmartShiftMode>> write_toggled(hidpp::Device& device, std::uint8_t index,
                                                                      SmartShiftStatus next) {
    // Looks the feature up again instead of taking plan_toggle's handle, so a retry does not
    // depend on an earlier lookup.
    auto feature = co_await resolve_smartshift_feature(device);
    if (!feature) co_return err(std::move(feature).error());
    auto written = co_await write_smartshift_config(*feature, next);
    if (!written) co_return err(std::move(written).error());
    log::debug(kLogTarget, "wrote SmartShift mode", {{"index", unsigned{index}}, {"next", next.mode}});
    // Reports the mode that was sent; the write hands back no state read from the device.
    co_return config_mode(next.mode);
}

// The toggle's state to write, from a fresh read.
asio::awaitable<WriteResult<SmartShiftStatus>> plan_toggle(hidpp::Device& device) {
    auto feature = co_await resolve_smartshift_feature(device);
    if (!feature) co_return err(std::move(feature).error());
    auto state = co_await read_smartshift_state(*feature);
    if (!state) co_return err(std::move(state).error());
    // Nothing has been written up to here, so an error from this function leaves the device's
    // state as it was.
    co_return toggled(*state);
}

// Resolves and writes the target, logging the configured write's success.
asio::awaitable<WriteResult<void>> write_configured(hidpp::Device& device, std::uint8_t index,
                                                   const SmartShiftStatus& target) {
    // Writes without reading or comparing first. It serves as the second attempt of
    // apply_smartshift_config, which has already decided that a write is needed.
    auto feature = co_await resolve_smartshift_feature(device);
    if (!feature) co_return err(std::move(feature).error());
    auto written = co_await write_smartshift_config(*feature, target);
    if (!written) co_return err(std::move(written).error());
    log::debug(kLogTarget, "wrote SmartShift config", {{"index", unsigned{index}}, {"status", status_text(target)}});
    co_return ok;
}

}  // namespace

// Any mode other than Free becomes Ratchet, here and in the reverse conversion below; the other
// two fields pass through unchanged.
SmartShiftStatus smartshift_status_from_config(const core::hid::SmartShift& config) {
    return SmartShiftStatus{config.mode == core::hid::SmartShiftMode::Free ? SmartShiftWheelMode::Free
                                                                           : SmartShiftWheelMode::Ratchet,
                            config.auto_disengage, config.tunable_torque};
}

core::hid::SmartShift smartshift_config_from_status(const SmartShiftStatus& status) {
    return core::hid::SmartShift{status.mode == SmartShiftWheelMode::Free
                                     ? core::hid::SmartShiftMode::Free
                                     : core::hid::SmartShiftMode::Ratchet,
                                 status.auto_disengage, status.tunable_torque};
}

// The comparison is not symmetric: a target without torque accepts any torque, but a target with
// one needs the device to report the same value. With threshold 20 on both sides, device torque 40
// matches an unset target, while an unset device torque does not match target 40. A read through
// the basic feature leaves torque unset, so such a target then leads to a write.
bool smartshift_matches(const SmartShiftStatus& device, const SmartShiftStatus& target) {
    if (device.mode != target.mode) return false;
    // Settles permanent against threshold first, so the values below are compared when both sides
    // have one.
    if (device.auto_disengage.is_permanent() != target.auto_disengage.is_permanent()) return false;
    if (!target.auto_disengage.is_permanent() &&
        device.auto_disengage.threshold_value() != target.auto_disengage.threshold_value()) {
        return false;
    }
    return !target.tunable_torque || device.tunable_torque == target.tunable_torque;
}

// Decides what earns the single retry: a reply whose content made no sense, or one of three error
// codes from the feature. Other errors, RequestTimedOut among them, go straight back to the
// caller.
bool is_transient(const core::CoreError& error) {
    if (error.is<core::CoreError::UnsupportedResponse>()) return true;
    const auto* feature = error.get_if<core::CoreError::HidppFeature>();
    if (feature == nullptr) return false;
    using Code = core::FeatureErrorCode;
    return feature->kind == Code::InvalidArgument || feature->kind == Code::HwError || feature->kind == Code::Busy;
}

asio::awaitable<WriteResult<SmartShiftFeature>> resolve_smartshift_feature(hidpp::Device& device) {
    auto enhanced = co_await resolve_feature<hidpp::feature::SmartShiftWheelEnhanced>(device);
    if (enhanced) co_return SmartShiftFeature{SmartShiftFeature::Kind::Enhanced, std::move(enhanced).value()};
    // Only the error saying that the enhanced feature is missing leads to the basic one. Falling
    // back on other failures would treat a device that failed to answer as one without the
    // enhanced feature.
    if (enhanced.error() != core::CoreError(core::CoreError::FeatureUnsupported{kSmartShiftEnhancedFeatureId})) {
        co_return err(std::move(enhanced).error());
    }
    auto basic = co_await resolve_feature<hidpp::feature::SmartShiftWheel>(device);
    if (!basic) co_return err(std::move(basic).error());
    co_return SmartShiftFeature{SmartShiftFeature::Kind::Basic, std::move(basic).value()};
}

asio::awaitable<WriteResult<SmartShiftStatus>> read_smartshift_state(SmartShiftFeature feature) {
    const bool enhanced = feature.kind == SmartShiftFeature::Kind::Enhanced;
    // The two features number their functions differently: reading is 1 on the enhanced and 0 on
    // the basic one, writing is 2 and 1. The reply layout is shared except for the torque byte.
    auto reply = co_await hidpp::call_feature_function(*feature.handle, enhanced ? 1 : 0, {0, 0, 0});
    if (!reply) {
        co_return err(map_feature_call_error(std::move(reply).error(), Op::ReadSmartShift, feature.feature_id()));
    }
    SmartShiftStatus status;
    switch (reply->param(0)) {
    case kModeFree: status.mode = SmartShiftWheelMode::Free; break;
    case kModeRatchet: status.mode = SmartShiftWheelMode::Ratchet; break;
    default: co_return err(unsupported(Op::ReadSmartShift, feature));
    }
    const std::uint8_t disengage = reply->param(1);
    // Zero is neither a threshold nor permanent and must be caught before create, whose result is
    // dereferenced unchecked. A byte of 20 becomes threshold 20, and 255 becomes permanent.
    if (disengage == 0) co_return err(unsupported(Op::ReadSmartShift, feature));
    status.auto_disengage = disengage == kPermanent
                                ? core::SmartShiftFeatureMode::permanent()
                                : core::SmartShiftFeatureMode::threshold(*core::SmartShiftThreshold::create(disengage));
    // A zero torque byte means no torque, the same convention the write uses for an unset value.
    // For the basic feature this byte is ignored.
    if (enhanced && reply->param(2) != 0) status.tunable_torque = core::TunableTorque{reply->param(2)};
    co_return status;
}

asio::awaitable<WriteResult<void>> write_smartshift_config(SmartShiftFeature feature, SmartShiftStatus target) {
    const bool enhanced = feature.kind == SmartShiftFeature::Kind::Enhanced;
    const auto threshold = target.auto_disengage.threshold_value();
    // Ratchet with threshold 20 and torque 40 is sent as 2, 20, 40; Free, permanent and without
    // torque as 1, 255, 0. The torque byte is filled in for the basic feature as well.
    const std::array<std::uint8_t, 3> params{
        target.mode == SmartShiftWheelMode::Free ? kModeFree : kModeRatchet,
        threshold ? threshold->value() : kPermanent,
        target.tunable_torque ? target.tunable_torque->value : std::uint8_t{0},
    };
    auto reply = co_await hidpp::call_feature_function(*feature.handle, enhanced ? 2 : 1, params);
    if (!reply) {
        co_return err(map_feature_call_error(std::move(reply).error(), Op::WriteSmartShift, feature.feature_id()));
    }
    // Checks that the enhanced reply starts with a known mode, not that it is the requested one.
    // The error raised here is transient, so callers that retry will write once more. A basic
    // reply is accepted whatever it holds.
    if (enhanced && reply->param(0) != kModeFree && reply->param(0) != kModeRatchet) {
        co_return err(unsupported(Op::WriteSmartShift, feature));
    }
    co_return ok;
}

asio::awaitable<WriteResult<core::hid::SmartShiftMode>> write_smartshift_mode(hidpp::Device& device,
                                                                              std::uint8_t index) {
    // One read and one write, with no retry at either step.
    auto next = co_await plan_toggle(device);
    if (!next) co_return err(std::move(next).error());
    co_return co_await write_toggled(device, index, *next);
}

asio::awaitable<WriteResult<core::hid::SmartShiftMode>> toggle_smartshift_with_retry(hidpp::Device& device,
                                                                                     std::uint8_t index) {
    constexpr std::string_view kRetrying = "SmartShift toggle hit a transient error; retrying once";
    auto next = co_await plan_toggle(device);
    // A failed read spends the one retry: if the write fails in the second attempt, its error is
    // returned even when it is transient.
    if (!next) {
        if (!is_transient(next.error())) co_return err(std::move(next).error());
        const bool resumed = co_await before_retry(device, kRetrying, index, next.error());
        if (!resumed) co_return err(std::move(next).error());
        // Nothing was written: the retry is the whole toggle.
        co_return co_await write_smartshift_mode(device, index);
    }
    auto first = co_await write_toggled(device, index, *next);
    // Success and lasting errors leave here. As an example of what follows, take a wheel in
    // Ratchet, so next is Free: if the wheel took Free but answered with mode byte 0, writing Free
    // again keeps Free, while a new read and flip would bring back Ratchet.
    if (first || !is_transient(first.error())) co_return first;
    const bool resumed = co_await before_retry(device, kRetrying, index, first.error());
    if (!resumed) co_return first;
    // The device may have taken the first write and only answered it badly: the same state is
    // written again, where flipping what it now reports would undo that write.
    co_return co_await write_toggled(device, index, *next);
}

asio::awaitable<WriteResult<void>> apply_smartshift_config(hidpp::Device& device, std::uint8_t index,
                                                           SmartShiftStatus target) {
    auto feature = co_await resolve_smartshift_feature(device);
    if (!feature) co_return err(std::move(feature).error());
    auto state = co_await read_smartshift_state(*feature);
    // A failed read is not an error here: the target is complete without the current state, so the
    // write goes ahead. A toggle cannot do this, as it needs the old mode.
    if (state && smartshift_matches(*state, target)) {
        log::debug(kLogTarget, "SmartShift already matches config; skipping write",
                   {{"index", unsigned{index}}, {"status", status_text(*state)}});
        co_return ok;
    }
    auto written = co_await write_smartshift_config(*feature, target);
    if (written) {
        log::debug(kLogTarget, "wrote SmartShift config", {{"index", unsigned{index}}, {"status", status_text(target)}});
        co_return ok;
    }
    if (!is_transient(written.error())) co_return written;
    const bool resumed =
        co_await before_retry(device, "SmartShift write hit a transient error; retrying once", index, written.error());
    if (!resumed) co_return written;
    // The same target is written again, so it does not matter whether the first write reached the
    // device.
    co_return co_await write_configured(device, index, target);
}

}  // namespace quilmet::device::write
