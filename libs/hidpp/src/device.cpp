/*
 * Opens a HID++ 2.0 device on a channel and fills its map of feature handles. open_hidpp_device
 * pings the root feature and builds a Device from the version in the reply. enumerate_features
 * then takes that Device, finds the FeatureSet feature through the root and reads the feature
 * table slot by slot. Known features become handles in features_, where a later handle with the
 * same key displaces the earlier one.
 */
#include "quilmet/hidpp/device.hpp"

#include <fmt/format.h>

#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/hidpp/feature_table.hpp"
#include "quilmet/hidpp/register.hpp"
#include "quilmet/hidpp/request.hpp"
#include "quilmet/runtime/log.hpp"
#include "trace.hpp"

namespace quilmet::hidpp {

namespace {

constexpr std::string_view kLogTarget = "hidpp::device";
constexpr std::uint8_t kProtocolProbeFunction = 1;
constexpr std::uint8_t kInvalidSubIdCode = 1;

}  // namespace

// root_ copies channel before channel_ moves it away. Members are initialised in declaration
// order, so root_ has to stay declared ahead of channel_.
Device::Device(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t major,
               std::uint8_t minor)
    : root_(std::make_shared<feature::Root>(channel, device_index, 0)),
      channel_(std::move(channel)),
      device_index_(device_index),
      protocol_major_(major),
      protocol_minor_(minor) {
    features_.insert_or_assign(FeatureHandleKey::Root, ErasedFeatureHandle(root_));
}

// Stores the handle under its own key and hands back the one it displaced, or nullopt when the key
// was new. The key is read first because handle is moved from below.
std::optional<ErasedFeatureHandle> Device::insert_typed_feature_handle(ErasedFeatureHandle handle) {
    const FeatureHandleKey key = handle.key();
    auto it = features_.find(key);
    if (it == features_.end()) {
        features_.emplace(key, std::move(handle));
        return std::nullopt;
    }
    std::optional<ErasedFeatureHandle> old(std::move(it->second));
    it->second = std::move(handle);
    return old;
}

asio::awaitable<Result<Device, DeviceOpenError>> open_hidpp_device(std::shared_ptr<HidppChannel> channel,
                                                                   std::uint8_t device_index) {
    const FeatureHandle root(channel, device_index, 0);
    // One header serves both the probe and the matcher, because it carries the software id that
    // ties a reply to this request.
    const V20Header header = build_v20_header(root, kProtocolProbeFunction);
    const std::array<std::uint8_t, 3> params{0x00, 0x00, 0x00};
    const HidppMessage probe = HidppMessage::make_short(device_index, 0x00, header.function_byte(), params);
    const bool index_zero = !is_receiver_node(*channel);
    const ProtocolProbeMatch state = ProtocolProbeMatch::for_request(header, index_zero);
    ReplyMatcher matcher = [state](const HidppMessage& m) { return match_protocol_probe_reply(state, m); };
    auto answer = co_await request(channel, probe, std::move(matcher));
    if (!answer) co_return err(DeviceOpenError(DeviceOpenError::Channel{std::move(answer).error()}));
    const HidppMessage& m = *answer;
    // Error frames can end the request too, so the normal reply is recognised again here by
    // feature index 0 and the echoed function byte. Its first two params are the protocol major
    // and minor.
    if (answer_index_matches(device_index, m.device_index(), index_zero) && m.byte1() == 0x00 &&
        m.byte2() == header.function_byte()) {
        const auto p = m.params();
        co_return Device(std::move(channel), device_index, p[0], p[1]);
    }
    // In a HID++ 1.0 error frame params()[1] is the error code. Code 1, InvalidSubId, means
    // something answered but does not know the request, so the protocol is too old; code 8,
    // UnknownDevice, ends in DeviceNotFound.
    if (!m.is_long() && m.params()[1] == kInvalidSubIdCode)
        co_return err(DeviceOpenError(DeviceOpenError::UnsupportedProtocolVersion{}));
    co_return err(DeviceOpenError(DeviceOpenError::DeviceNotFound{}));
}

// A successful nullopt means the device has no FeatureSet. The device is held by reference across
// suspensions, so it must outlive the coroutine, and handles inserted before a failure stay in it.
asio::awaitable<Result<std::optional<std::vector<EnumeratedFeature>>, FeatureError>> enumerate_features(
    Device& device) {
    using Out = std::optional<std::vector<EnumeratedFeature>>;
    const std::uint8_t dev = device.device_index();
    const FeatureHandle root = *device.root();
    auto lookup = co_await root_get_feature(root, kFeatureSetFeatureId);
    if (!lookup) co_return err(std::move(lookup).error());
    if (!*lookup) co_return Out();
    const std::uint8_t feature_set_index = (*lookup)->index;
    const auto feature_set = device.insert_feature<feature::FeatureSet>(feature_set_index);
    const FeatureHandle fs = *feature_set;

    auto count_reply = co_await call_feature_function(fs, 0, {0x00, 0x00, 0x00});
    if (!count_reply) co_return err(std::move(count_reply).error());
    const std::uint8_t count = count_reply->param(0);
    QUILMET_HIDPP_TRACE(kLogTarget, "enumerating feature table", {{"index", unsigned{dev}}, {"count", unsigned{count}}});

    const runtime::Clock& clock = device.channel()->clock();
    std::vector<EnumeratedFeature> entries;
    entries.reserve(count);
    // Slot 0 is the root, which the count leaves out. With count 255 a uint8_t counter would wrap
    // to 0 and the loop would not end, hence the wider type.
    for (unsigned slot = 1; slot <= count; ++slot) {
        const auto index = static_cast<std::uint8_t>(slot);
        std::optional<FeatureTableEntry> entry;
        std::optional<HidppError> last_channel_error;
        for (int attempt = 1; attempt <= kFeatureEntryAttempts && !entry; ++attempt) {
            if (attempt > 1) {
                auto pause = sleep_until(clock, clock.now() + kFeatureEntryRetryDelay);
                co_await std::move(pause);
            }
            // Taken after the pause, so each attempt gets the full read timeout.
            const TimePoint deadline = clock.now() + kFeatureEntryReadTimeout;
            auto read = with_deadline_write_first(clock, deadline, get_feature_id_at(fs, index));
            auto raced = co_await std::move(read);
            if (!raced) {
                QUILMET_HIDPP_TRACE(kLogTarget, "feature-table read timed out — re-asking",
                      {{"index", unsigned{dev}}, {"slot", slot}, {"attempt", attempt}});
                continue;
            }
            if (*raced) {
                entry = **raced;
                break;
            }
            FeatureError error = std::move(*raced).error();
            auto* channel_error = std::get_if<FeatureError::Channel>(&error.value);
            // Only channel errors lead to another attempt. An error reported by the feature, or an
            // unsupported response, ends the enumeration at once.
            if (channel_error == nullptr) co_return err(std::move(error));
            last_channel_error = std::move(channel_error->error);
        }
        if (!entry) {
            // A timeout leaves last_channel_error untouched, so a channel error on attempt 1 is
            // still the one reported if attempt 2 times out.
            HidppError failure = last_channel_error ? std::move(*last_channel_error) : HidppError(HidppError::Timeout{});
            co_return err(FeatureError(FeatureError::Channel{std::move(failure)}));
        }
        QUILMET_HIDPP_TRACE(kLogTarget, "feature", {{"index", unsigned{dev}},
                          {"slot", slot},
                          {"id", fmt::format("{:#06x}", entry->feature_id)},
                          {"version", unsigned{entry->version}}});
        entries.push_back({index, entry->feature_id, entry->feature_type, entry->version});
        // This handle was inserted above, and a second insert would replace it.
        if (index == feature_set_index) continue;
        const FeatureDescriptor* row = lookup_feature(entry->feature_id);
        if (row == nullptr) continue;
        for (const auto& ctor : row->constructors) {
            // A feature at version 2 uses constructors with minimum 0, 1 or 2 and skips those from
            // 3 up. If two handles share a key, the later one stays.
            if (entry->version < ctor.minimum_version) continue;
            auto replaced = device.insert_typed_feature_handle(ctor.construct(device.channel(), dev, index));
        }
    }
    co_return Out(std::move(entries));
}

}  // namespace quilmet::hidpp
