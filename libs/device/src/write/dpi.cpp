#include "quilmet/device/write/dpi.hpp"

#include "quilmet/device/operation_error.hpp"
#include "quilmet/device/wire.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device::write {

namespace {

constexpr std::string_view kLogTarget = "quilmet_device::write::dpi";
constexpr std::uint8_t kSensor = 0;
constexpr std::uint8_t kReadDpiFunction = 2;
constexpr std::uint8_t kSetDpiFunction = 3;
constexpr std::uint8_t kWriteSensorFunction = 6;

asio::awaitable<Result<void, hidpp::FeatureError>> set_dpi(const DpiFeature& feature, std::uint16_t dpi) {
    if (const auto* a = std::get_if<DpiFeature::Adjustable>(&feature.value)) {
        std::array<std::uint8_t, 3> p{kSensor};
        write_be16(p, 1, dpi);
        auto reply = co_await hidpp::call_feature_function(*a->handle, kSetDpiFunction, p);
        if (!reply) co_return err(std::move(reply).error());
        co_return ok;
    }
    const auto& extended = std::get<DpiFeature::Extended>(feature.value).handle;
    auto current = co_await hidpp::read_extended_dpi(extended, kSensor);
    if (!current) co_return err(std::move(current).error());
    // A sensor without a separate Y resolution keeps Y at 0; the LOD stays as it is.
    std::array<std::uint8_t, 16> p{kSensor};
    write_be16(p, 1, dpi);
    write_be16(p, 3, current->dpi_y == 0 ? std::uint16_t{0} : dpi);
    p[5] = current->lod;
    auto reply = co_await hidpp::send_feature_request(extended->handle(), kWriteSensorFunction, p);
    if (!reply) co_return err(std::move(reply).error());
    co_return ok;
}

std::uint16_t reading_dpi(const DpiReading& reading) {
    if (const auto* dpi = std::get_if<std::uint16_t>(&reading)) return *dpi;
    return std::get<hidpp::ExtendedDpiParameters>(reading).dpi_x;
}

}  // namespace

asio::awaitable<WriteResult<FeaturePresence>> resolve_dpi_feature(hidpp::Device& device, std::uint16_t feature_id) {
    co_return co_await lookup_feature(device, feature_id);
}

asio::awaitable<WriteResult<DpiFeature>> resolve_dpi_feature_kind_rpc(hidpp::Device& device) {
    auto adjustable = co_await resolve_dpi_feature(device, kAdjustableDpiFeatureId);
    if (!adjustable) co_return err(std::move(adjustable).error());
    if (adjustable->present) {
        co_return DpiFeature{DpiFeature::Adjustable{device.insert_feature<hidpp::feature::AdjustableDpi>(adjustable->index)}};
    }
    auto extended = co_await resolve_dpi_feature(device, kExtendedDpiFeatureId);
    if (!extended) co_return err(std::move(extended).error());
    if (extended->present) {
        co_return DpiFeature{
            DpiFeature::Extended{device.insert_feature<hidpp::feature::ExtendedAdjustableDpi>(extended->index)}};
    }
    co_return err(core::CoreError::FeatureUnsupported{kAdjustableDpiFeatureId});
}

asio::awaitable<Result<DpiReading, hidpp::FeatureError>> read_dpi_rpc(DpiFeature feature) {
    if (const auto* a = std::get_if<DpiFeature::Adjustable>(&feature.value)) {
        auto reply = co_await hidpp::call_feature_function(*a->handle, kReadDpiFunction, {kSensor, 0, 0});
        if (!reply) co_return err(std::move(reply).error());
        co_return DpiReading{static_cast<std::uint16_t>(reply->param(1) << 8 | reply->param(2))};
    }
    auto record = co_await hidpp::read_extended_dpi(std::get<DpiFeature::Extended>(feature.value).handle, kSensor);
    if (!record) co_return err(std::move(record).error());
    co_return DpiReading{*record};
}

asio::awaitable<WriteResult<void>> write_dpi_verified(ResolvedDevice target, std::uint16_t dpi) {
    const std::uint8_t index = target.device_index;
    auto device = co_await open_write_device(std::move(target.channel), index);
    if (!device) co_return err(std::move(device).error());
    auto feature = co_await resolve_dpi_feature_kind_rpc(*device);
    if (!feature) co_return err(std::move(feature).error());

    auto set = co_await set_dpi(*feature, dpi);
    if (!set) co_return err(map_feature_call_error(std::move(set).error(), core::HidppOperation::WriteDpi,
                                                   feature->feature_id()));

    auto read_back = co_await read_dpi_rpc(*feature);
    if (!read_back) {
        log::debug(kLogTarget, "wrote DPI (read-back skipped)", {{"index", unsigned{index}}, {"dpi", dpi}});
    } else if (const std::uint16_t actual = reading_dpi(*read_back); actual == dpi) {
        log::debug(kLogTarget, "wrote DPI (verified)", {{"index", unsigned{index}}, {"dpi", dpi}});
    } else {
        log::warn(kLogTarget,
                  "DPI write accepted but device reports a different value — likely out of the device's supported "
                  "range",
                  {{"index", unsigned{index}}, {"requested", dpi}, {"actual", actual}});
    }
    co_return ok;
}

}  // namespace quilmet::device::write
