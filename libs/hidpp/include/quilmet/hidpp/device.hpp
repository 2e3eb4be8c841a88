#pragma once
// One HID++ 2.0 device on a channel: the channel, the device index, the Root handle, the
// protocol version of its probe reply and a cache of typed feature handles, at most one per
// handle type. Owned by one operation at a time and not thread-safe; the handles it hands out
// are shared and may outlive it.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/hidpp/root.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hidpp {

class Device {
public:
    Device(Device&&) noexcept = default;
    Device& operator=(Device&&) noexcept = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The cached handle of T, or null.
    template <class T>
    std::shared_ptr<T> feature() const {
        auto it = features_.find(T::kKey);
        if (it == features_.end()) return nullptr;
        return it->second.template as<T>();
    }

    // Stores the handle under T's key, releasing the one cached before; returns it shared.
    template <class T>
    std::shared_ptr<T> insert_feature(std::shared_ptr<T> handle) {
        auto replaced = insert_typed_feature_handle(ErasedFeatureHandle(handle));
        return handle;
    }
    // A plain handle built from the device's channel and index at `feature_index`.
    template <class T>
    std::shared_ptr<T> insert_feature(std::uint8_t feature_index) {
        return insert_feature(std::make_shared<T>(channel_, device_index_, feature_index));
    }
    // Stores the handle under its key; the handle it replaced, for the caller to release.
    std::optional<ErasedFeatureHandle> insert_typed_feature_handle(ErasedFeatureHandle handle);

    const std::shared_ptr<HidppChannel>& channel() const { return channel_; }
    std::uint8_t device_index() const { return device_index_; }
    const std::shared_ptr<feature::Root>& root() const { return root_; }
    std::uint8_t protocol_major() const { return protocol_major_; }
    std::uint8_t protocol_minor() const { return protocol_minor_; }
    std::size_t cached_handle_count() const { return features_.size(); }

private:
    friend asio::awaitable<Result<Device, DeviceOpenError>> open_hidpp_device(std::shared_ptr<HidppChannel>,
                                                                              std::uint8_t);
    Device(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t major,
           std::uint8_t minor);

    // Released in the order channel, root, cache (the reverse of the member order).
    std::unordered_map<FeatureHandleKey, ErasedFeatureHandle> features_;
    std::shared_ptr<feature::Root> root_;
    std::shared_ptr<HidppChannel> channel_;
    std::uint8_t device_index_ = 0;
    std::uint8_t protocol_major_ = 0;
    std::uint8_t protocol_minor_ = 0;
};

// Sends the protocol-version probe (Root function 1 with the channel's software id) and tells
// a HID++ 2.0 device (the Device, Root cached at index 0) from a HID++ 1.0-only one
// (UnsupportedProtocolVersion: a short 0x8F answer with code 1) and an absent one
// (DeviceNotFound: any other error answer). A failed request is Channel. One request, no retry.
asio::awaitable<Result<Device, DeviceOpenError>> open_hidpp_device(std::shared_ptr<HidppChannel> channel,
                                                                   std::uint8_t device_index);

// One entry of a device's feature table as enumerated: its index (1..n) and what it reported.
struct EnumeratedFeature {
    std::uint8_t index = 0;
    std::uint16_t feature_id = 0;
    std::uint8_t feature_type = 0;
    std::uint8_t version = 0;
    friend bool operator==(const EnumeratedFeature&, const EnumeratedFeature&) = default;
};

inline constexpr Duration kFeatureEntryReadTimeout = std::chrono::milliseconds(700);
inline constexpr Duration kFeatureEntryRetryDelay = std::chrono::milliseconds(120);
inline constexpr int kFeatureEntryAttempts = 4;

// Reads the device's feature table through FeatureSet and fills the handle cache from the
// feature table (each constructor whose minimum version the entry meets; never at FeatureSet's
// own index). Nothing when the device has no FeatureSet. Each entry read races 700 ms and is
// asked up to 4 times, 120 ms apart, after a time-out or a channel error; an error answer or an
// unsupported reply ends the walk at once. `device` must outlive the operation.
asio::awaitable<Result<std::optional<std::vector<EnumeratedFeature>>, FeatureError>> enumerate_features(
    Device& device);

}  // namespace quilmet::hidpp
