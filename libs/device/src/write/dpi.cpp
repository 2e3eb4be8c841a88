/*
 * Reads and writes the DPI of a sensor through either of two device features, the adjustable one
 * or the extended one. Each operation opens the device and resolves which feature it has, and the
 * helpers then branch on that choice, so the public operations need not care. Reading capabilities
 * combines the sensor count, the current value and the list of supported values. Writing sends the
 * value and then reads it back, but only to log the outcome.
 */
#include "quilmet/device/write/dpi.hpp"

#include <algorithm>

#include "quilmet/device/operation_error.hpp"
#include "quilmet/device/wire.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device::write {

namespace {

constexpr std::string_view kLogTarget = "quilmet_device::write::dpi";
constexpr std::uint8_t kSensor = 0;
constexpr std::uint8_t kSensorCountFunction = 0;
constexpr std::uint8_t kDpiListFunction = 1;
constexpr std::uint8_t kReadDpiFunction = 2;
constexpr std::uint8_t kSetDpiFunction = 3;
constexpr std::uint8_t kWriteSensorFunction = 6;

// The adjustable feature takes just the sensor and the value, while the extended one takes a whole
// record, so its current record is read first to fill in what should not change.
asio::awaitable<Result<void, hidpp::FeatureError>> set_dpi(const DpiFeature& feature, std::uint16_t dpi) {
    if (const auto* a = std::get_if<DpiFeature::Adjustable>(&feature.value)) {
        std::array<std::uint8_t, 3> p{kSensor};
        // The value goes in high byte first: 1600 is 0x0640, which makes the parameters 0, 0x06,
        // 0x40.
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
    // When Y is in use it is set to the same value as X: writing 800 over 1600/1200 gives 800/800,
    // whereas 1600/0 becomes 800/0.
    write_be16(p, 3, current->dpi_y == 0 ? std::uint16_t{0} : dpi);
    p[5] = current->lod;
    auto reply = co_await hidpp::send_feature_request(extended->handle(), kWriteSensorFunction, p);
    if (!reply) co_return err(std::move(reply).error());
    co_return ok;
}

// An extended reading is reduced to its X value, so a differing Y value does not show in the
// result.
std::uint16_t reading_dpi(const DpiReading& reading) {
    if (const auto* dpi = std::get_if<std::uint16_t>(&reading)) return *dpi;
    return std::get<hidpp::ExtendedDpiParameters>(reading).dpi_x;
}

}  // namespace

asio::awaitable<WriteResult<FeaturePresence>> resolve_dpi_feature(hidpp::Device& device, std::uint16_t feature_id) {
    co_return co_await lookup_feature(device, feature_id);
}

// The adjustable feature wins when both are present, and the extended one is looked up only if it
// is absent. A failed lookup ends the search instead of counting as absent. If neither exists, the
// error names the adjustable feature.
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

// Takes the feature by value so that the coroutine holds its own copy of the handle while it is
// suspended.
asio::awaitable<Result<DpiReading, hidpp::FeatureError>> read_dpi_rpc(DpiFeature feature) {
    if (const auto* a = std::get_if<DpiFeature::Adjustable>(&feature.value)) {
        auto reply = co_await hidpp::call_feature_function(*a->handle, kReadDpiFunction, {kSensor, 0, 0});
        if (!reply) co_return err(std::move(reply).error());
        // Byte 0 is skipped and the next two are joined high byte first: 0x03 and 0x20 give
        // 0x0320, which is 800.
        co_return DpiReading{static_cast<std::uint16_t>(reply->param(1) << 8 | reply->param(2))};
    }
    auto record = co_await hidpp::read_extended_dpi(std::get<DpiFeature::Extended>(feature.value).handle, kSensor);
    if (!record) co_return err(std::move(record).error());
    co_return DpiReading{*record};
}

// Both features answer the sensor count under the same function number, so only the choice of
// handle differs.
asio::awaitable<Result<std::uint8_t, hidpp::FeatureError>> read_dpi_sensor_count(const DpiFeature& feature) {
    const auto* extended = std::get_if<DpiFeature::Extended>(&feature.value);
    const hidpp::FeatureHandle handle =
        extended ? extended->handle->handle()
                 : hidpp::FeatureHandle(*std::get<DpiFeature::Adjustable>(feature.value).handle);
    auto call = hidpp::call_feature_function(handle, kSensorCountFunction, {0, 0, 0});
    auto reply = co_await std::move(call);
    if (!reply) co_return err(std::move(reply).error());
    co_return reply->param(0);
}

asio::awaitable<Result<std::vector<hidpp::DpiListEntry>, hidpp::FeatureError>> read_dpi_entries(
    const DpiFeature& feature) {
    if (const auto* extended = std::get_if<DpiFeature::Extended>(&feature.value)) {
        auto read = hidpp::read_extended_dpi_caps(extended->handle, kSensor);
        co_return co_await std::move(read);
    }
    const auto& handle = std::get<DpiFeature::Adjustable>(feature.value).handle;
    auto call = hidpp::call_feature_function(*handle, kDpiListFunction, {kSensor, 0, 0});
    auto reply = co_await std::move(call);
    if (!reply) co_return err(std::move(reply).error());
    // The list starts after the first byte of the answer.
    const auto bytes = reply->params().subspan(1);
    std::vector<hidpp::DpiListEntry> entries;
    // A list that opens with a zero word is empty. It is returned as a success without decoding,
    // and read_dpi_capabilities later turns it into EmptyDpiList.
    if (bytes.size() >= 2 && bytes[0] == 0 && bytes[1] == 0) co_return entries;
    auto values = hidpp::decode_dpi_list(bytes);
    if (!values) co_return err(std::move(values).error());
    // Wrapping each value as a single entry gives both features the same result type, so
    // expand_dpi_entries serves them alike.
    for (auto v : *values) entries.push_back(hidpp::DpiListEntry{hidpp::DpiListEntry::Single{v}});
    co_return entries;
}

// Flattens single values and ranges into one list, which may be unsorted and hold duplicates. The
// upper bound of a range is always included, even when the steps miss it: 400 to 1000 in steps of
// 250 gives 400, 650, 900, 1000.
std::vector<std::uint16_t> expand_dpi_entries(const std::vector<hidpp::DpiListEntry>& entries) {
    std::vector<std::uint16_t> out;
    for (const auto& entry : entries) {
        if (const auto* single = std::get_if<hidpp::DpiListEntry::Single>(&entry.value)) {
            out.push_back(single->dpi);
            continue;
        }
        const auto& range = std::get<hidpp::DpiListEntry::Range>(entry.value);
        // 32-bit, so that a step near the top of the range cannot wrap and never end.
        if (range.step != 0) {
            // The loop stops short of max because max is appended once after it. A range whose min
            // equals its max therefore yields one value, not two.
            for (std::uint32_t v = range.min; v < range.max; v += range.step)
                out.push_back(static_cast<std::uint16_t>(v));
        } else if (range.min < range.max) {
            out.push_back(range.min);
        }
        out.push_back(range.max);
    }
    return out;
}

// Sorting has to come first, since std::unique drops only neighbouring duplicates.
void sort_dedup_dpi_values(std::vector<std::uint16_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Answers that show the device cannot serve the request, namely a refused function, an unsupported
// code or an undecodable reply, become FeatureUnsupported. Other errors keep their own mapping
// under the capability-read operation.
core::CoreError map_dpi_read_error(hidpp::FeatureError error, std::uint16_t feature_id) {
    if (const auto* refused = error.get_if<hidpp::FeatureError::Feature>()) {
        if (refused->code == hidpp::FeatureErrorCode::InvalidFunctionId ||
            refused->code == hidpp::FeatureErrorCode::Unsupported) {
            return core::CoreError::FeatureUnsupported{feature_id};
        }
    }
    if (error.is<hidpp::FeatureError::UnsupportedResponse>())
        return core::CoreError::FeatureUnsupported{feature_id};
    return map_feature_call_error(std::move(error), core::HidppOperation::ReadDpiCapabilities, feature_id);
}

asio::awaitable<WriteResult<DpiCapabilities>> read_dpi_capabilities(ResolvedDevice target) {
    const std::uint8_t index = target.device_index;
    auto device = co_await open_write_device(std::move(target.channel), index);
    if (!device) co_return err(std::move(device).error());
    auto feature = co_await resolve_dpi_feature_kind_rpc(*device);
    if (!feature) co_return err(std::move(feature).error());
    const std::uint16_t id = feature->feature_id();

    auto sensors = co_await read_dpi_sensor_count(*feature);
    if (!sensors) co_return err(map_dpi_read_error(std::move(sensors).error(), id));
    // A feature that reports no sensors is treated like a missing one, and this is checked before
    // sensor 0 is queried.
    if (*sensors == 0) co_return err(core::CoreError(core::CoreError::FeatureUnsupported{id}));
    auto reading = read_dpi_rpc(*feature);
    auto current = co_await std::move(reading);
    if (!current) co_return err(map_dpi_read_error(std::move(current).error(), id));
    auto entries = co_await read_dpi_entries(*feature);
    if (!entries) co_return err(map_dpi_read_error(std::move(entries).error(), id));

    DpiCapabilities out{reading_dpi(*current), expand_dpi_entries(*entries)};
    sort_dedup_dpi_values(out.supported);
    // Callers that get a success can rely on at least one supported value, in ascending order.
    if (out.supported.empty()) co_return err(core::CoreError(core::CoreError::EmptyDpiList{}));
    co_return out;
}

// Success means that the device accepted the write, not that it took the exact value. A failed
// read-back or a different value is only logged, so callers who need the effective DPI must read
// it themselves.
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
