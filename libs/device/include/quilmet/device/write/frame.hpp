#pragma once
// The frame every settings read and write runs in: open the device on its channel, resolve each
// feature to a typed handle, call the feature, and name the failed step in a CoreError.
//
// An operation owns the Device it opened, and with it the handle cache: nothing resolved by one
// operation is reused by the next. Abandoning an operation at any await withdraws its request in
// flight and releases its handles. The frame takes no lock and retries nothing.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "quilmet/core/error.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/device.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device::write {

// A write's target: the device's route, the channel that serves it and the HID++ device index
// of the route (the receiver slot, or 0xFF). Holding it keeps the channel open.
struct ResolvedDevice {
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::uint8_t device_index = 0;
    core::hid::DeviceRoute route;

    static ResolvedDevice for_route(core::hid::DeviceRoute route, std::shared_ptr<hidpp::HidppChannel> channel) {
        const std::uint8_t index = core::hid::route_device_index(route);
        return ResolvedDevice{std::move(channel), index, std::move(route)};
    }
};

template <class T>
using WriteResult = Result<T, core::CoreError>;

// Opens the device; any failure of the probe is DeviceUnreachable with the index.
asio::awaitable<WriteResult<hidpp::Device>> open_write_device(std::shared_ptr<hidpp::HidppChannel> channel,
                                                              std::uint8_t device_index);

// The root lookup of one feature, asked every time: present with its index, or absent. A failed
// lookup is the mapped error with ResolveFeature and the id.
struct FeaturePresence {
    bool present = false;
    std::uint8_t index = 0;
    friend bool operator==(const FeaturePresence&, const FeaturePresence&) = default;
};
asio::awaitable<WriteResult<FeaturePresence>> lookup_feature(hidpp::Device& device, std::uint16_t feature_id);

// The typed handle of F after a fresh root lookup, put into the device's cache in place of any
// older one. Absent is FeatureUnsupported with F's id.
template <class F>
asio::awaitable<WriteResult<std::shared_ptr<F>>> resolve_feature(hidpp::Device& device) {
    constexpr std::uint16_t id = hidpp::feature_handle_id(F::kKey);
    auto presence = co_await lookup_feature(device, id);
    if (!presence) co_return err(std::move(presence).error());
    if (!presence->present) co_return err(core::CoreError(core::CoreError::FeatureUnsupported{id}));
    co_return device.insert_feature<F>(presence->index);
}

}  // namespace quilmet::device::write
