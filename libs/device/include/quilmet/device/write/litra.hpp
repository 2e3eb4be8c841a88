#pragma once
// Litra lights: fixed 20-byte vendor reports written to the light's raw HID node (no HID++, no
// reply). One write lists the nodes, opens the light's node, writes one report and closes it
// again, all under the route's lock, so two writes to one light never interleave while writes
// to different lights run side by side.

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quilmet/core/error.hpp"
#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/lock_entry.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"
#include "quilmet/runtime/semaphore.hpp"

namespace quilmet::device::write {

inline constexpr std::string_view kLitraTarget = "quilmet_device::write::litra";
inline constexpr std::size_t kLitraReportLength = 20;
inline constexpr runtime::Duration kLitraWriteTimeout = std::chrono::seconds(2);

using LitraReport = std::array<std::uint8_t, kLitraReportLength>;

// The index of a LITRA_MODELS row.
enum class LitraModel : std::uint8_t { Litra8c900 = 0, Litra8c901 = 1 };

struct LitraModelRow {
    LitraModel model;
    std::string_view driver_id;
    std::string_view registry_model_id;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint16_t usage_page;
    std::uint16_t usage;
};

// The supported lights; the inventory recognises lights by the same rows.
inline constexpr std::array<LitraModelRow, 2> LITRA_MODELS{{
    {LitraModel::Litra8c900, "litra", "8c900", 0x046D, 0xC900, 0xFF43, 0x0202},
    {LitraModel::Litra8c901, "litra", "8c901", 0x046D, 0xC901, 0xFF43, 0x0202},
}};

// The row with these four ids, if any.
const LitraModelRow* find_litra_model(std::uint16_t vendor_id, std::uint16_t product_id, std::uint16_t usage_page,
                                      std::uint16_t usage);
// The model of a RawHid route with a row's four ids; the identity text plays no part.
std::optional<LitraModel> litra_model_for_route(const core::hid::DeviceRoute& route);

// The report, or InvalidLightValue naming the value kind and the value passed. Pure.
//   11 FF 04 | 1C on 00 | 4C n(BE) | 9C kelvin(BE) | 14 zero bytes
// Percent p becomes native min((230p + 50) / 100, 230) + 20.
Result<LitraReport, core::CoreError> encode_litra_command(const core::hid::LightCommand& command);

// A held route lock; dropping it lets the next writer of the route in.
using LitraRouteGuard = runtime::SemaphorePermit;

// One lock per route text, added on the route's first write and never removed. The map sits
// behind an asynchronous mutex of its own, held for the lookup only.
class LitraRouteLocks {
public:
    // Waits, without a time limit, until the route is free.
    asio::awaitable<LitraRouteGuard> lock(core::hid::DeviceRoute route);
    // Whether the route has an entry (tests look here).
    asio::awaitable<bool> contains(core::hid::DeviceRoute route);

private:
    std::shared_ptr<runtime::Semaphore> mutex_ = runtime::Semaphore::create(1);
    LockMap<std::shared_ptr<runtime::Semaphore>> routes_;  // under mutex_
};

// The process-wide registry, made on first use and never destroyed.
LitraRouteLocks& litra_route_locks();
asio::awaitable<LitraRouteGuard> lock_litra_route(core::hid::DeviceRoute route);

// Checks the route (LightUnsupported "raw_hid_route", then "litra_model") and encodes the command
// before anything else; then the route lock, the node (DeviceNotFound when none matches) and the
// report write, bounded by kLitraWriteTimeout on `clock` (RequestTimedOut{Light}). Transport
// errors become Hid. The node is closed before the route lock goes.
asio::awaitable<Result<void, core::CoreError>> write_litra_command(std::shared_ptr<hid::HidBackend> backend,
                                                                   core::hid::DeviceRoute route, LitraModel model,
                                                                   core::hid::LightCommand command,
                                                                   const runtime::Clock& clock = runtime::real_clock());

// DEBUG "applied raw Litra command" with the route's display text.
void log_raw_litra_command_applied(const core::hid::DeviceRoute& route);

}  // namespace quilmet::device::write
