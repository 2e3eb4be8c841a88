/*
 * Reads and changes the mode of a scroll wheel, whose resolution, inversion and target are packed
 * into one byte. A change is split into an optional resolution and an optional inversion, merged
 * with the mode read from the device, and written only if the result differs. The reply to the
 * write and a separate read must both match the wanted mode before the write counts as done. The
 * remaining helpers turn modes and changes into bytes, names and debug text.
 */
#include "quilmet/device/write/hires_wheel.hpp"

#include "quilmet/device/operation_error.hpp"
#include "quilmet/hidpp/feature_ops.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device::write {

namespace {

constexpr std::string_view kLogTarget = "quilmet_device::write::hires_wheel";
constexpr std::uint8_t kReadModeFunction = 1;
constexpr std::uint8_t kSetModeFunction = 2;
constexpr std::uint8_t kTargetBit = 0x01;
constexpr std::uint8_t kResolutionBit = 0x02;
constexpr std::uint8_t kInvertedBit = 0x04;

using Op = core::HidppOperation;

core::CoreError wheel_error(hidpp::FeatureError error, Op op) {
    return map_feature_call_error(std::move(error), op, kHiResWheelFeatureId);
}

core::CoreError unexpected_mode() { return core::CoreError::UnsupportedResponse{Op::WriteWheelMode, kHiResWheelFeatureId}; }

}  // namespace

// A set bit stands for Diverted, High or inverted, so all three together give 0x07, and Native,
// Low, not inverted gives 0.
std::uint8_t ScrollWheelMode::to_byte() const {
    std::uint8_t b = 0;
    if (target == WheelTarget::Diverted) b |= kTargetBit;
    if (resolution == WheelResolution::High) b |= kResolutionBit;
    if (inverted) b |= kInvertedBit;
    return b;
}

// Bits outside the three flags are dropped: 0x0A decodes to High, not inverted, Native, and would
// encode again as 0x02.
ScrollWheelMode ScrollWheelMode::from_byte(std::uint8_t byte) {
    return ScrollWheelMode{(byte & kResolutionBit) != 0 ? WheelResolution::High : WheelResolution::Low,
                           (byte & kInvertedBit) != 0,
                           (byte & kTargetBit) != 0 ? WheelTarget::Diverted : WheelTarget::Native};
}

// An empty result means the change leaves resolution alone, which is not the same as asking for
// Low.
std::optional<WheelResolution> WheelModeChange::requested_resolution() const {
    if (const auto* r = std::get_if<Resolution>(&value)) return r->resolution;
    if (const auto* ri = std::get_if<ResolutionAndInversion>(&value)) return ri->resolution;
    return std::nullopt;
}

// Empty and false differ: false asks for inversion to be turned off and makes the write check that
// the wheel supports inversion, while empty skips that check.
std::optional<bool> WheelModeChange::requested_inversion() const {
    if (const auto* i = std::get_if<Inversion>(&value)) return i->inverted;
    if (const auto* ri = std::get_if<ResolutionAndInversion>(&value)) return ri->inverted;
    return std::nullopt;
}

std::string_view wheel_resolution_name(WheelResolution resolution) {
    return resolution == WheelResolution::High ? "High" : "Low";
}

std::string_view wheel_target_name(WheelTarget target) { return target == WheelTarget::Diverted ? "Diverted" : "Native"; }

std::string debug_string(const ScrollWheelMode& mode, const core::DebugSpec& spec) {
    return core::DebugWriter(spec, "ScrollWheelMode")
        .field("resolution", mode.resolution)
        .field("inverted", mode.inverted)
        .field("target", mode.target)
        .finish();
}

std::string debug_string(const WheelModeChange& change, const core::DebugSpec& spec) {
    if (const auto* r = std::get_if<WheelModeChange::Resolution>(&change.value)) {
        return core::DebugWriter(spec, "Resolution").item(r->resolution).finish();
    }
    if (const auto* i = std::get_if<WheelModeChange::Inversion>(&change.value)) {
        return core::DebugWriter(spec, "Inversion").item(i->inverted).finish();
    }
    // The two tests above have ruled out the single-field changes; std::get throws if the variant
    // holds neither those nor this alternative.
    const auto& ri = std::get<WheelModeChange::ResolutionAndInversion>(change.value);
    return core::DebugWriter(spec, "ResolutionAndInversion")
        .field("resolution", ri.resolution)
        .field("inverted", ri.inverted)
        .finish();
}

ScrollWheelMode desired_wheel_mode(const ScrollWheelMode& current, std::optional<WheelResolution> resolution,
                                   std::optional<bool> inverted) {
    // The current target is kept only when no resolution is given and inversion is absent or
    // false. A Diverted wheel asked for inverted=false stays Diverted; asked for inverted=true, or
    // for any resolution, it becomes Native.
    const bool keep_target = !resolution && inverted != true;
    return ScrollWheelMode{resolution.value_or(current.resolution), inverted.value_or(current.inverted),
                           keep_target ? current.target : WheelTarget::Native};
}

// Serves both the read before a write and the check after it, so a failed call in either place is
// reported as ReadWheelMode.
asio::awaitable<WriteResult<ScrollWheelMode>> read_wheel_mode(std::shared_ptr<const hidpp::feature::HiResWheel> handle) {
    const hidpp::FeatureHandle h = handle->handle();
    auto reply = co_await hidpp::call_feature_function(h, kReadModeFunction, {0, 0, 0});
    if (!reply) co_return err(wheel_error(std::move(reply).error(), Op::ReadWheelMode));
    co_return ScrollWheelMode::from_byte(reply->param(0));
}

asio::awaitable<WriteResult<ScrollWheelMode>> write_wheel_mode_verified(ResolvedDevice target,
                                                                        std::optional<WheelResolution> resolution,
                                                                        std::optional<bool> inverted) {
    const std::uint8_t index = target.device_index;
    auto device = co_await open_write_device(std::move(target.channel), index);
    if (!device) co_return err(std::move(device).error());
    auto wheel = co_await resolve_feature<hidpp::feature::HiResWheel>(*device);
    if (!wheel) co_return err(std::move(wheel).error());
    const std::shared_ptr<const hidpp::feature::HiResWheel> handle = *wheel;

    // A request for false needs the capability as well. The check comes before the set call, so an
    // unsupported request leaves the wheel unchanged.
    if (inverted) {
        auto capability = co_await hidpp::call_hires_wheel(handle);
        if (!capability) co_return err(wheel_error(std::move(capability).error(), Op::ReadWheelMode));
        if (!capability->inversion_supported) co_return err(core::CoreError::FeatureUnsupported{kHiResWheelFeatureId});
    }
    auto current = co_await read_wheel_mode(handle);
    if (!current) co_return err(std::move(current).error());

    const ScrollWheelMode desired = desired_wheel_mode(*current, resolution, inverted);
    // Target takes part in the decision: asking a Diverted wheel for the resolution it already has
    // still writes, because the desired target is then Native.
    if (desired == *current) {
        log::debug(kLogTarget, "wheel mode already set; skipping",
                   {{"index", unsigned{index}}, {"desired", fmt::format("{:?}", desired)}});
        co_return *current;
    }
    // All three settings travel in one byte, so the ones not requested have to come from the mode
    // just read or the write would overwrite them.
    const std::array<std::uint8_t, 3> params{desired.to_byte(), 0, 0};
    auto set = co_await hidpp::call_feature_function(handle->handle(), kSetModeFunction, params);
    if (!set) co_return err(wheel_error(std::move(set).error(), Op::WriteWheelMode));
    // A call that succeeds but answers with another mode is still a failure.
    if (ScrollWheelMode::from_byte(set->param(0)) != desired) co_return err(unexpected_mode());

    // The device is asked again for the mode it now holds. An error from here on does not mean the
    // wheel is unchanged, since the set call has already been accepted.
    auto read_back = co_await read_wheel_mode(handle);
    if (!read_back) co_return err(std::move(read_back).error());
    if (*read_back != desired) co_return err(unexpected_mode());
    log::debug(kLogTarget, "wheel mode written and verified",
               {{"index", unsigned{index}}, {"read_back", fmt::format("{:?}", *read_back)}});
    co_return *read_back;
}

asio::awaitable<WriteResult<ScrollWheelMode>> write_wheel_mode(ResolvedDevice target, WheelModeChange change) {
    co_return co_await write_wheel_mode_verified(std::move(target), change.requested_resolution(),
                                                 change.requested_inversion());
}

}  // namespace quilmet::device::write
