/*
 * Turns a light command into one fixed-layout report and writes it to a raw HID node. The route's
 * model and the command's value are checked first, so a bad request fails without a lock or an
 * open node. The write then takes the route's semaphore, opens the node, sends the report under a
 * deadline and closes the node before the route is free again. The semaphores sit in a
 * process-wide registry keyed by the route's text, so writes to one route run one after the other
 * while different routes do not wait for each other.
 */
#include "quilmet/device/write/litra.hpp"

#include <utility>

#include "quilmet/device/channel/route.hpp"
#include "quilmet/hid/error_text.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device::write {

namespace {

using core::CoreError;
using core::hid::DeviceRoute;
using core::hid::LightCommand;

// These go into byte 3 of the report. Percent and native brightness share 0x4C, because a
// percentage is converted to the native scale before it is sent.
constexpr std::uint8_t kPowerCommand = 0x1C;
constexpr std::uint8_t kBrightnessCommand = 0x4C;
constexpr std::uint8_t kTemperatureCommand = 0x9C;

// Both ends are valid values. The percent conversion in encode_litra_command has the span 250 - 20
// = 230 written out, so a change to either bound must be made there too.
constexpr std::uint16_t kMinNative = 20;
constexpr std::uint16_t kMaxNative = 250;
constexpr std::uint16_t kMinKelvin = 2700;
constexpr std::uint16_t kMaxKelvin = 6500;
constexpr std::uint16_t kKelvinStep = 100;

// The first three bytes are the same in each report, and the bytes after the two value bytes stay
// zero from the initialiser.
LitraReport report(std::uint8_t command, std::uint8_t high, std::uint8_t low) {
    LitraReport r{};
    r[0] = 0x11;
    r[1] = 0xFF;
    r[2] = 0x04;
    r[3] = command;
    r[4] = high;
    r[5] = low;
    return r;
}

// The high byte goes first: 6500 is 0x1964 and is sent as 0x19, 0x64.
LitraReport value_report(std::uint8_t command, std::uint16_t value) {
    return report(command, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF));
}

CoreError invalid(std::string_view control, std::uint16_t value) {
    return CoreError::InvalidLightValue{std::string(control), value};
}

// A HID failure keeps its own error; whatever else RouteOpenError holds is reported as an
// ambiguous device, so a new kind of open error needs a branch here.
CoreError route_open_error(const RouteOpenError& error) {
    if (const auto* h = error.get_if<RouteOpenError::Hid>()) return hid::transport_error_message_for_light(h->error);
    return CoreError::AmbiguousRawDevice{};
}

}  // namespace

// Vendor and product are not enough: one device can expose several HID collections, and usage page
// and usage pick the right one. The result points into LITRA_MODELS and is null when no row
// matches.
const LitraModelRow* find_litra_model(std::uint16_t vendor_id, std::uint16_t product_id, std::uint16_t usage_page,
                                      std::uint16_t usage) {
    for (const auto& row : LITRA_MODELS) {
        if (row.vendor_id == vendor_id && row.product_id == product_id && row.usage_page == usage_page &&
            row.usage == usage)
            return &row;
    }
    return nullptr;
}

// A route that is not raw HID and a raw route with unknown ids both give nullopt, so
// write_litra_command reports the two alike.
std::optional<LitraModel> litra_model_for_route(const DeviceRoute& route) {
    const auto* raw = route.get_if<DeviceRoute::RawHid>();
    if (raw == nullptr) return std::nullopt;
    const auto* row = find_litra_model(raw->vendor_id, raw->product_id, raw->usage_page, raw->usage_id);
    if (row == nullptr) return std::nullopt;
    return row->model;
}

Result<LitraReport, CoreError> encode_litra_command(const LightCommand& command) {
    if (const auto* power = std::get_if<LightCommand::Power>(&command.value))
        return report(kPowerCommand, power->on ? 1 : 0, 0x00);
    if (const auto* percent = std::get_if<LightCommand::BrightnessPercent>(&command.value)) {
        const unsigned p = percent->percent;
        if (p > 100) return err(invalid("brightness_percent", percent->percent));
        // Maps 0..100 onto 20..250, rounding to nearest through the added 50: 0 gives 20, 1 gives
        // 280 / 100 = 2 and so 22, 50 gives 115 and so 135, and 100 gives 230 and so 250.
        const unsigned scaled = std::min((p * 230 + 50) / 100, 230U);
        return value_report(kBrightnessCommand, static_cast<std::uint16_t>(scaled + kMinNative));
    }
    if (const auto* kelvin = std::get_if<LightCommand::TemperatureKelvin>(&command.value)) {
        const std::uint16_t k = kelvin->kelvin;
        // Steps count from 2700: 2800 passes, 2750 leaves 50 and is refused. Values are rejected,
        // not rounded to the nearest step.
        if (k < kMinKelvin || k > kMaxKelvin || (k - kMinKelvin) % kKelvinStep != 0)
            return err(invalid("temperature_kelvin", k));
        return value_report(kTemperatureCommand, k);
    }
    // std::get throws for any other alternative, so a new command kind needs its own branch above
    // this line.
    const std::uint16_t n = std::get<LightCommand::BrightnessNative>(command.value).value;
    if (n < kMinNative || n > kMaxNative) return err(invalid("brightness_native", n));
    return value_report(kBrightnessCommand, n);
}

asio::awaitable<LitraRouteGuard> LitraRouteLocks::lock(DeviceRoute route) {
    auto text = core::hid::fmt_device_route(route);
    std::shared_ptr<runtime::Semaphore> route_lock;
    {
        // The registry permit is held for this block alone. Kept while waiting for a busy route
        // below, it would stop callers of all other routes too.
        auto registry = co_await runtime::acquire_owned(mutex_, 1);
        route_lock = find_light_lock_entry(routes_, std::move(text)).or_insert_with([] {
            return runtime::Semaphore::create(1);
        });
    }
    co_return co_await runtime::acquire_owned(std::move(route_lock), 1);
}

// True means that the route has an entry, not that someone holds its lock. The registry permit is
// needed because lock may be inserting at the same time.
asio::awaitable<bool> LitraRouteLocks::contains(DeviceRoute route) {
    auto text = core::hid::fmt_device_route(route);
    auto registry = co_await runtime::acquire_owned(mutex_, 1);
    co_return routes_.contains(text);
}

LitraRouteLocks& litra_route_locks() {
    static auto* registry = new LitraRouteLocks();  // lives as long as the process
    return *registry;
}

// Not a coroutine itself: it hands on the awaitable of lock, which takes the route by value, so
// nothing refers to this function's parameter after it returns.
asio::awaitable<LitraRouteGuard> lock_litra_route(DeviceRoute route) {
    return litra_route_locks().lock(std::move(route));
}

void log_raw_litra_command_applied(const DeviceRoute& route) {
    log::debug(kLitraTarget, "applied raw Litra command", {{"route", core::hid::fmt_device_route(route)}});
}

asio::awaitable<Result<void, CoreError>> write_litra_command(std::shared_ptr<hid::HidBackend> backend,
                                                             DeviceRoute route, LitraModel model,
                                                             LightCommand command, const runtime::Clock& clock) {
    const auto found = litra_model_for_route(route);
    if (!found) co_return err(CoreError(CoreError::LightUnsupported{"raw_hid_route"}));
    // The caller's model must agree with the one the route's ids give, or the command would go to
    // a different light than intended.
    if (*found != model) co_return err(CoreError(CoreError::LightUnsupported{"litra_model"}));
    auto encoded = encode_litra_command(command);
    if (!encoded) co_return err(std::move(encoded).error());
    const LitraReport bytes = *encoded;

    auto guard = co_await lock_litra_route(route);
    auto opened = co_await open_raw_device_route(backend, route);
    if (!opened) co_return err(route_open_error(opened.error()));
    // Declared after the guard: the node is closed before the route is free again.
    std::unique_ptr<hid::NativeTransport> transport = std::move(opened).value();
    // A successful open can still carry a null transport, which is treated as no device.
    if (!transport) co_return err(CoreError(CoreError::DeviceNotFound{}));

    auto write = transport->write_raw_report(bytes);
    // The deadline is counted from here, so time spent waiting for the route or opening the node
    // does not use it up. An empty result means the deadline passed; a filled one holds the
    // transport's own success or error.
    auto written = co_await hidpp::with_deadline_write_first(clock, clock.now() + kLitraWriteTimeout, std::move(write));
    if (!written) co_return err(CoreError(CoreError::RequestTimedOut{core::HidppOperation::Light}));
    if (written->is_err()) co_return err(hid::transport_error_message_for_light(written->error()));
    log_raw_litra_command_applied(route);
    co_return ok;
}

}  // namespace quilmet::device::write
