/*
 * Provides the first steps shared by the write operations: opening a device on a channel and
 * asking its root feature whether a given feature exists. Both turn low-level errors into the core
 * errors that the operations return.
 */
#include "quilmet/device/write/frame.hpp"

#include "quilmet/device/operation_error.hpp"
#include "quilmet/hidpp/root.hpp"

namespace quilmet::device::write {

asio::awaitable<WriteResult<hidpp::Device>> open_write_device(std::shared_ptr<hidpp::HidppChannel> channel,
                                                              std::uint8_t device_index) {
    auto device = co_await hidpp::open_hidpp_device(std::move(channel), device_index);
    // The probe's own error says nothing a client can act on.
    if (!device) co_return err(core::CoreError::DeviceUnreachable{device_index});
    co_return std::move(device).value();
}

asio::awaitable<WriteResult<FeaturePresence>> lookup_feature(hidpp::Device& device, std::uint16_t feature_id) {
    const hidpp::FeatureHandle root = *device.root();
    auto found = co_await hidpp::root_get_feature(root, feature_id);
    if (!found) {
        co_return err(map_feature_call_error(std::move(found).error(), core::HidppOperation::ResolveFeature, feature_id));
    }
    // A feature the device lacks is a success with a default FeaturePresence, not an error, so
    // callers must test the present flag before using the index.
    if (!*found) co_return FeaturePresence{};
    co_return FeaturePresence{true, (*found)->index};
}

}  // namespace quilmet::device::write
