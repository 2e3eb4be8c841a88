#pragma once
// The typed feature handles: one type per HID++ 2.0 feature the system has a handle for, in
// three shapes. Plain handles are a FeatureHandle under their own type. Event-bearing handles
// also register a listener that decodes the feature's notifications into their subscriber list,
// and unregister it when released. WirelessDeviceStatus holds only the list and the token: it
// does not keep the channel open.
//
// Every type has its own FeatureHandleKey; ErasedFeatureHandle carries a shared handle with its
// key and converts back only to the type of that key.

#include <cstdint>
#include <memory>
#include <utility>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/decoders.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/feature_call.hpp"

// X(name, feature id, minimum version)
#define QUILMET_HIDPP_PLAIN_HANDLES(X)        \
    X(Root, 0x0000, 0)                        \
    X(FeatureSet, 0x0001, 0)                  \
    X(DeviceInformation, 0x0003, 0)           \
    X(DeviceTypeAndName, 0x0005, 0)           \
    X(DeviceFriendlyName, 0x0007, 0)          \
    X(BatteryStatus, 0x1000, 0)               \
    X(BatteryVoltage, 0x1001, 0)              \
    X(ChangeHost, 0x1814, 0)                  \
    X(HostsInfo, 0x1815, 2)                   \
    X(HapticFeedback, 0x19B0, 0)              \
    X(PersistentRemappableAction, 0x1C00, 0)  \
    X(AdcMeasurement, 0x1F20, 0)              \
    X(VerticalScrolling, 0x2100, 0)           \
    X(SmartShiftWheel, 0x2110, 0)             \
    X(SmartShiftWheelEnhanced, 0x2111, 0)     \
    X(MousePointer, 0x2200, 0)                \
    X(AdjustableDpi, 0x2201, 0)               \
    X(PointerMotionScaling, 0x2205, 0)        \
    X(FnInversionWithDefaultState, 0x40A2, 0) \
    X(FnInversionForMultiHostDevices, 0x40A3, 0) \
    X(DisableKeys, 0x4521, 0)                 \
    X(DisableKeysByUsage, 0x4522, 0)          \
    X(MultiPlatform, 0x4531, 1)               \
    X(Gestures2, 0x6501, 0)                   \
    X(BrightnessControl, 0x8040, 1)           \
    X(AdjustableReportRate, 0x8060, 0)        \
    X(ExtendedAdjustableReportRate, 0x8061, 0) \
    X(PerKeyLighting2, 0x8081, 0)             \
    X(ModeStatus, 0x8090, 1)                  \
    X(Sidetone, 0x8300, 1)                    \
    X(Equalizer, 0x8310, 2)

// X(name, feature id, minimum version, event type, decoder)
#define QUILMET_HIDPP_EVENT_HANDLES(X)                                                        \
    X(UnifiedBattery, 0x1004, 0, UnifiedBatteryEvent, decode_unified_battery_event)           \
    X(Backlight2, 0x1982, 3, BacklightEvent, decode_backlight_event)                          \
    X(Illumination, 0x1990, 0, IlluminationEvent, decode_illumination_event)                  \
    X(ReprogControls5, 0x1B04, 0, ReprogControlsEvent, decode_reprog_controls_event)          \
    X(HiResWheel, 0x2121, 0, HiResWheelEvent, decode_hires_wheel_event)                       \
    X(Thumbwheel, 0x2150, 0, ThumbwheelEvent, decode_thumbwheel_event)                        \
    X(ExtendedAdjustableDpi, 0x2202, 0, ExtendedDpiEvent, decode_extended_dpi_event)          \
    X(SolarKeyboardDashboard, 0x4301, 0, SolarDashboardEvent, decode_solar_dashboard_event)   \
    X(DualPlatform, 0x4530, 0, DualPlatformEvent, decode_dual_platform_event)                 \
    X(Crown, 0x4600, 0, CrownEvent, decode_crown_event)                                       \
    X(TouchpadRawXy, 0x6100, 0, TouchpadRawXyEvent, decode_touchpad_raw_xy_event)             \
    X(TouchMouseRawTouchPoints, 0x6110, 0, TouchPointsEvent, decode_touch_points_event)       \
    X(ColorLedEffects, 0x8070, 0, ColorLedEffectsEvent, decode_color_led_effects_event)       \
    X(RgbEffects, 0x8071, 0, RgbEffectsEvent, decode_rgb_effects_event)

namespace quilmet::hidpp {

enum class FeatureHandleKey : std::uint8_t {
#define QUILMET_HIDPP_KEY(name, ...) name,
    QUILMET_HIDPP_PLAIN_HANDLES(QUILMET_HIDPP_KEY) QUILMET_HIDPP_EVENT_HANDLES(QUILMET_HIDPP_KEY)
#undef QUILMET_HIDPP_KEY
        WirelessDeviceStatus,
};

inline constexpr std::size_t kFeatureHandleTypeCount = 46;

// The HID++ 2.0 feature id a handle type serves.
constexpr std::uint16_t feature_handle_id(FeatureHandleKey key) {
    switch (key) {
#define QUILMET_HIDPP_KEY_ID(name, id, ...) \
    case FeatureHandleKey::name: return id;
        QUILMET_HIDPP_PLAIN_HANDLES(QUILMET_HIDPP_KEY_ID) QUILMET_HIDPP_EVENT_HANDLES(QUILMET_HIDPP_KEY_ID)
#undef QUILMET_HIDPP_KEY_ID
    case FeatureHandleKey::WirelessDeviceStatus: return 0x1D4B;
    }
    return 0;
}

namespace feature {

// A plain handle: channel, device index, feature index. Root always sits at index 0.
template <FeatureHandleKey K>
class PlainHandle : public FeatureHandle {
public:
    static constexpr FeatureHandleKey kKey = K;
    PlainHandle(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t feature_index)
        : FeatureHandle(std::move(channel), device_index, K == FeatureHandleKey::Root ? 0 : feature_index) {}
};

// A handle whose listener decodes the feature's notifications for its subscribers. Released in
// the order channel, list, listener registration (the reverse of the member order).
template <FeatureHandleKey K, class E>
class EventHandle {
public:
    static constexpr FeatureHandleKey kKey = K;
    using Event = E;
    using Decoder = typename FeatureListener<E>::Decoder;

    EventHandle(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t feature_index,
                Decoder decode)
        : EventHandle(std::make_shared<SubscriberList<E>>(), std::move(channel), device_index, feature_index,
                      decode) {}

    const FeatureHandle& handle() const { return handle_; }
    operator const FeatureHandle&() const { return handle_; }  // NOLINT(implicit): feature calls take it
    const std::shared_ptr<HidppChannel>& channel() const { return handle_.channel(); }
    std::uint8_t device_index() const { return handle_.device_index(); }
    std::uint8_t feature_index() const { return handle_.feature_index(); }
    const std::shared_ptr<SubscriberList<E>>& subscribers() const { return subscribers_; }
    std::uint32_t listener_id() const { return subscription_.id(); }
    EventReceiver<E> subscribe() const { return register_event_subscriber(*subscribers_); }

private:
    EventHandle(std::shared_ptr<SubscriberList<E>> list, std::shared_ptr<HidppChannel> channel,
                std::uint8_t device_index, std::uint8_t feature_index, Decoder decode)
        : subscription_(register_listener(
              *channel, std::make_shared<FeatureListener<E>>(list, device_index, feature_index, decode))),
          subscribers_(std::move(list)),
          handle_(std::move(channel), device_index, feature_index) {}

    EventSubscription subscription_;
    std::shared_ptr<SubscriberList<E>> subscribers_;
    FeatureHandle handle_;
};

#define QUILMET_HIDPP_PLAIN_TYPE(name, id, min) using name = PlainHandle<FeatureHandleKey::name>;
QUILMET_HIDPP_PLAIN_HANDLES(QUILMET_HIDPP_PLAIN_TYPE)
#undef QUILMET_HIDPP_PLAIN_TYPE

#define QUILMET_HIDPP_EVENT_TYPE(name, id, min, event, decoder)                                        \
    class name : public EventHandle<FeatureHandleKey::name, event> {                                   \
    public:                                                                                            \
        name(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t feature_index) \
            : EventHandle(std::move(channel), device_index, feature_index, &decoder) {}                 \
    };
QUILMET_HIDPP_EVENT_HANDLES(QUILMET_HIDPP_EVENT_TYPE)
#undef QUILMET_HIDPP_EVENT_TYPE

// 0x1D4B: the subscription only. Its listener holds the device and feature index; the channel
// reference it was built with is released before the constructor returns.
class WirelessDeviceStatus {
public:
    static constexpr FeatureHandleKey kKey = FeatureHandleKey::WirelessDeviceStatus;
    using Event = WirelessDeviceStatusBroadcast;

    WirelessDeviceStatus(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index,
                         std::uint8_t feature_index);

    const std::shared_ptr<SubscriberList<Event>>& subscribers() const { return subscribers_; }
    std::uint32_t listener_id() const { return subscription_.id(); }
    EventReceiver<Event> subscribe() const { return register_event_subscriber(*subscribers_); }

private:
    WirelessDeviceStatus(std::shared_ptr<SubscriberList<Event>> list, std::shared_ptr<HidppChannel> channel,
                         std::uint8_t device_index, std::uint8_t feature_index);

    EventSubscription subscription_;
    std::shared_ptr<SubscriberList<Event>> subscribers_;
};

}  // namespace feature

// A shared handle of any type with the key of its type.
class ErasedFeatureHandle {
public:
    template <class T>
    explicit ErasedFeatureHandle(std::shared_ptr<T> handle) : key_(T::kKey), handle_(std::move(handle)) {}

    FeatureHandleKey key() const { return key_; }
    // The handle as T, or null when it is of another type.
    template <class T>
    std::shared_ptr<T> as() const {
        if (key_ != T::kKey) return nullptr;
        return std::static_pointer_cast<T>(handle_);
    }

private:
    FeatureHandleKey key_;
    std::shared_ptr<void> handle_;
};

// The feature table's constructor of T: builds T and shares it under T's key.
template <class T>
ErasedFeatureHandle construct_feature_handle(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index,
                                             std::uint8_t feature_index) {
    return ErasedFeatureHandle(std::make_shared<T>(std::move(channel), device_index, feature_index));
}

}  // namespace quilmet::hidpp
