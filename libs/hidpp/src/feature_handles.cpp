/*
 * Registers a listener for wireless status events as the handle is constructed, with one
 * subscriber list shared by the listener and the handle.
 */
#include "quilmet/hidpp/feature_handles.hpp"

namespace quilmet::hidpp::feature {

WirelessDeviceStatus::WirelessDeviceStatus(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index,
                                           std::uint8_t feature_index)
    : WirelessDeviceStatus(std::make_shared<SubscriberList<Event>>(), std::move(channel), device_index,
                           feature_index) {}

// subscription_ copies list before subscribers_ moves it, so it has to stay declared first. The
// channel is needed only for registering and is not stored here.
WirelessDeviceStatus::WirelessDeviceStatus(std::shared_ptr<SubscriberList<Event>> list,
                                           std::shared_ptr<HidppChannel> channel, std::uint8_t device_index,
                                           std::uint8_t feature_index)
    : subscription_(register_listener(*channel, std::make_shared<FeatureListener<Event>>(
                                                    list, device_index, feature_index, &decode_wireless_status_event))),
      subscribers_(std::move(list)) {
    channel.reset();
}

}  // namespace quilmet::hidpp::feature
