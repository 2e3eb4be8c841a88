/*
 * Works out what a HID++ device is and can do by walking its feature table. walk_device_features
 * opens the device and enumerates the table; the ids found there give the battery choice, the
 * event indices and a first set of capability flags, which refine_capabilities then adjusts by
 * querying the device. Model information, kind and name follow from separate reads, one after
 * another. Failing to open or enumerate ends the walk with a default result, whereas a later
 * failure costs its own findings and the walk goes on.
 */
#include "quilmet/device/inventory/features.hpp"

#include <algorithm>
#include <vector>

#include "quilmet/core/text/unicode.hpp"
#include "quilmet/device/inventory/battery.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/hidpp/feature_ops.hpp"
#include "quilmet/hidpp/reprog_controls.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::device {

namespace {

using core::config::Capabilities;
using core::config::DeviceKind;
using hidpp::FeatureError;

constexpr std::uint16_t kThumbwheelGesture = 0x2E;
constexpr std::uint16_t kHapticPanelControl = 0x01A0;
constexpr std::array<std::uint16_t, 3> kDpiGestureControls{0x00C4, 0x00ED, 0x00FD};
// Bounds the gesture scan to 1024 / 8 = 128 reads when no end marker turns up.
constexpr unsigned kGesturesScanEnd = 1024;
constexpr unsigned kGesturesFieldsPerRead = 8;
// Types up to this value that have no DeviceKind of their own map to Unknown; a higher one makes
// the reply count as unsupported.
constexpr std::uint8_t kMaxDeviceType = 19;

bool contains(std::span<const std::uint16_t> ids, std::initializer_list<std::uint16_t> wanted) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](std::uint16_t id) { return std::find(wanted.begin(), wanted.end(), id) != wanted.end(); });
}

void log_step_failure(std::string_view message, std::uint8_t slot, const FeatureError& error) {
    log::debug(kFeaturesTarget, message, {{"slot", unsigned{slot}}, {"error", fmt::format("{:?}", error)}});
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Strips trailing NULs, and leading ones too when front is set; NULs between other characters
// stay. The result is a view into the caller's bytes and must not outlive them.
std::string_view trim_nul(std::string_view text, bool front) {
    while (front && !text.empty() && text.front() == '\0') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

FeatureError unsupported() { return FeatureError(FeatureError::UnsupportedResponse{}); }

// Reads the gesture table eight fields at a time until it meets the wanted gesture, the end
// marker, a failed read or the scan limit. The last three all give false, so the caller cannot
// tell a failed read from an absent gesture.
asio::awaitable<bool> scan_thumbwheel_gesture(const hidpp::FeatureHandle& gestures) {
    for (unsigned start = 0; start < kGesturesScanEnd; start += kGesturesFieldsPerRead) {
        const hidpp::FeatureHandle handle = gestures;
        // The start index goes out high byte first: 8 is sent as 0, 8 and 256 as 1, 0.
        auto reply = co_await hidpp::call_feature_function(
            handle, 0, {static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start & 0xFF), 0});
        if (!reply) co_return false;
        for (std::size_t field = 0; field < kGesturesFieldsPerRead; ++field) {
            // Fields are type and value byte pairs, so field 3 sits in params 6 and 7 and the last
            // one, field 7, in 14 and 15.
            const std::uint8_t type = reply->param(2 * field);
            const std::uint8_t value = reply->param(2 * field + 1);
            if (type == 0x01) co_return false;  // the end of the enumeration
            if ((type & 0x80) != 0 && value == kThumbwheelGesture) co_return true;
        }
    }
    co_return false;
}

// The control loop; nullopt when a read failed.
struct ControlFindings {
    bool haptic_panel = false;
    bool dpi_gestures = false;
};
// Visits every control, since the two findings can come from different ones. A failed read
// discards what was already found, so a partial scan is reported as nullopt and not as a set of
// false flags.
asio::awaitable<std::optional<ControlFindings>> scan_controls(const hidpp::FeatureHandle& controls,
                                                              bool haptic_capable) {
    const hidpp::FeatureHandle count_handle = controls;
    auto count = co_await hidpp::get_reprog_control_count(count_handle);
    if (!count) co_return std::nullopt;
    ControlFindings found;
    for (unsigned i = 0; i < *count; ++i) {
        const hidpp::FeatureHandle handle = controls;
        auto info = co_await hidpp::get_reprog_control_info(handle, static_cast<std::uint8_t>(i));
        if (!info) co_return std::nullopt;
        const bool divertable = (info->flags & hidpp::kControlFlagDivertable) != 0;
        const bool raw_xy = (info->flags & hidpp::kControlFlagRawXy) != 0;
        // The haptic panel needs a divertable control on a device that is haptic capable as a
        // whole. The gesture controls below need raw XY as well as divertable, and ignore the
        // haptic argument.
        if (info->cid == kHapticPanelControl && divertable && haptic_capable) found.haptic_panel = true;
        if (std::find(kDpiGestureControls.begin(), kDpiGestureControls.end(), info->cid) != kDpiGestureControls.end() &&
            divertable && raw_xy) {
            found.dpi_gestures = true;
        }
    }
    co_return found;
}

// Invalid UTF-8 is an error just like a failed call, but a blank serial is a success holding
// nullopt. The caller therefore marks the identity incomplete for the first two and not for the
// third.
asio::awaitable<Result<std::optional<std::string>, FeatureError>> read_serial(const hidpp::FeatureHandle& info) {
    const hidpp::FeatureHandle handle = info;
    auto reply = co_await hidpp::call_feature_function(handle, 2, {0, 0, 0});
    if (!reply) co_return err(std::move(reply).error());
    std::array<std::uint8_t, 12> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = reply->param(i);
    if (!runtime::is_valid_utf8(as_text(bytes))) co_return err(unsupported());
    co_return clean_serial_number(bytes);
}

// The DeviceInformation step: model_info and identity_incomplete.
asio::awaitable<void> read_device_information(const hidpp::FeatureHandle& info, std::uint8_t slot,
                                              hid::ProbedFeatures& probe) {
    const hidpp::FeatureHandle handle = info;
    auto reply = co_await hidpp::call_feature_function(handle, 0, {0, 0, 0});
    if (!reply) {
        log_step_failure("DeviceInformation read failed", slot, reply.error());
        // model_info is left untouched here, and the flag tells the caller that its absence comes
        // from a failed read and not from a device without the feature.
        probe.identity_incomplete = true;
        co_return;
    }
    const auto& m = *reply;
    core::config::DeviceModelInfo model;
    model.entity_count = m.param(0);
    model.unit_id = {m.param(1), m.param(2), m.param(3), m.param(4)};
    const std::uint8_t transports = m.param(6);
    // The list is positional, with bit 3 first and bit 0 last: a transports byte of 0x05 gives
    // false, true, false, true. Reordering the members would silently swap their meaning.
    model.transports = {(transports & 0x08) != 0, (transports & 0x04) != 0, (transports & 0x02) != 0,
                        (transports & 0x01) != 0};
    for (std::size_t i = 0; i < 3; ++i)
        model.model_ids[i] = static_cast<std::uint16_t>(m.param(7 + 2 * i) << 8 | m.param(8 + 2 * i));
    model.extended_model_id = m.param(13);
    // The serial is requested only if this bit is set. When it is clear, the serial stays empty
    // without making the identity incomplete.
    if ((m.param(14) & 0x01) != 0) {
        auto serial = co_await read_serial(info);
        if (serial) {
            model.serial_number = std::move(serial).value();
        } else {
            log_step_failure("DeviceInformation serial read failed", slot, serial.error());
            probe.identity_incomplete = true;
        }
    }
    // Stored even when the serial read failed, so the unit id and model ids are still usable
    // alongside identity_incomplete.
    probe.model_info = std::move(model);
}

asio::awaitable<Result<DeviceKind, FeatureError>> read_device_type(const hidpp::FeatureHandle& type_and_name) {
    const hidpp::FeatureHandle handle = type_and_name;
    auto reply = co_await hidpp::call_feature_function(handle, 2, {0, 0, 0});
    if (!reply) co_return err(std::move(reply).error());
    auto kind = device_kind_from_type(reply->param(0));
    if (!kind) co_return err(unsupported());
    co_return *kind;
}

// Asks for the length, then fetches chunks, using the number of bytes collected so far as the next
// offset. With a reported length of 20 and 16-byte chunks, the reads start at 0 and 16. If one
// chunk fails the whole read fails; a partial name is not returned.
asio::awaitable<Result<std::optional<std::string>, FeatureError>> read_device_name(
    const hidpp::FeatureHandle& type_and_name) {
    const hidpp::FeatureHandle length_handle = type_and_name;
    auto length = co_await hidpp::call_feature_function(length_handle, 0, {0, 0, 0});
    if (!length) co_return err(std::move(length).error());
    const std::size_t wanted = length->param(0);
    std::string name;
    while (name.size() < wanted) {
        const hidpp::FeatureHandle handle = type_and_name;
        auto chunk = co_await hidpp::call_feature_function(handle, 1, {static_cast<std::uint8_t>(name.size()), 0, 0});
        if (!chunk) co_return err(std::move(chunk).error());
        // Each chunk must be whole UTF-8 by itself: a character split across two is a failure.
        const auto bytes = as_text(chunk->params());
        if (!runtime::is_valid_utf8(bytes)) co_return err(unsupported());
        name.append(bytes);
    }
    // Only the padding goes; the text is not cut to the reported length otherwise.
    name.resize(trim_nul(name, false).size());
    // A name made up of white space counts as a successful read without a name, so it is not
    // logged as a failure. Otherwise the text is returned with its spaces intact, as the trim is
    // used for this test alone.
    if (core::text::trim_unicode_space(name).empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(name));
}

FeatureWalkResult empty_walk() { return FeatureWalkResult{}; }

}  // namespace

// Sets a flag when at least one id from its list is in the table, without any device traffic.
// Capabilities that depend on device replies, such as scroll_inversion or haptic_panel, are left
// for refine_capabilities.
Capabilities capabilities_from_feature_ids(std::span<const std::uint16_t> ids) {
    Capabilities caps;
    caps.buttons = contains(ids, {0x1B00, 0x1B01, 0x1B02, 0x1B03, 0x1B04});
    caps.pointer = contains(ids, {0x2201, 0x2202});
    caps.lighting = contains(ids, {0x8070, 0x8071, 0x8080, 0x8081});
    caps.hires_wheel = contains(ids, {0x2121});
    caps.thumbwheel = contains(ids, {0x2150});
    caps.haptic_feedback = contains(ids, {0x19B0});
    caps.fn_lock = contains(ids, {0x40A2, 0x40A3});
    return caps;
}

// Wider than the haptic_feedback flag: a device with 0x19C0 alone is haptic capable here, although
// haptic_feedback stays false for it.
bool is_haptic_capable(std::span<const std::uint16_t> ids) { return contains(ids, {0x19B0, 0x19C0}); }

// Adjusts flags that the feature ids alone cannot settle. The return value says whether the
// control scan was cut short by a failed read; it is false when the device has no ReprogControls5,
// and failures of the wheel or gesture queries do not show in it.
asio::awaitable<bool> refine_capabilities(const hidpp::Device& device, Capabilities& capabilities,
                                          bool haptic_capable) {
    if (std::shared_ptr<const hidpp::feature::HiResWheel> wheel = device.feature<hidpp::feature::HiResWheel>()) {
        auto capability = co_await hidpp::call_hires_wheel(wheel);
        // A failed query gives false, the same as a wheel that reports no inversion support.
        capabilities.scroll_inversion = capability && capability->inversion_supported;
    }
    // The gesture scan is a fallback for devices without feature 0x2150; when that feature already
    // set the flag, the reads are saved.
    if (!capabilities.thumbwheel) {
        if (auto gestures = device.feature<hidpp::feature::Gestures2>()) {
            capabilities.thumbwheel = co_await scan_thumbwheel_gesture(*gestures);
        }
    }
    auto controls = device.feature<hidpp::feature::ReprogControls5>();
    if (!controls) co_return false;
    auto found = co_await scan_controls(controls->handle(), haptic_capable);
    if (!found) co_return true;  // flags stay false, even for a match before the failure
    capabilities.haptic_panel = found->haptic_panel;
    capabilities.dpi_gestures = found->dpi_gestures;
    co_return false;
}

// Tells a known type without its own kind from an invalid one: 7 gives Unknown, whereas 20 is
// above kMaxDeviceType and gives nullopt, which read_device_type turns into an error.
std::optional<DeviceKind> device_kind_from_type(std::uint8_t type) {
    switch (type) {
        case 0: return DeviceKind::Keyboard;
        case 1: return DeviceKind::Remote;
        case 2: return DeviceKind::Numpad;
        case 3: return DeviceKind::Mouse;
        case 4: return DeviceKind::Touchpad;
        case 5: return DeviceKind::Trackball;
        case 6: return DeviceKind::Presenter;
        case 8: return DeviceKind::Headset;
        case 11: return DeviceKind::Joystick;
        case 12: return DeviceKind::Gamepad;
        default: break;
    }
    if (type <= kMaxDeviceType) return DeviceKind::Unknown;
    return std::nullopt;
}

// NULs are trimmed before spaces, because padding such as a space followed by NULs would otherwise
// hide the space from the second trim. Returns nullopt when nothing remains.
std::optional<std::string> clean_serial_number(std::span<const std::uint8_t, 12> bytes) {
    const auto text = core::text::trim_unicode_space(trim_nul(as_text(bytes), true));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// The observer may be null, in which case the event indices are returned in the result and
// recorded nowhere else. Errors do not reach the caller as such: they are logged, and show up as
// default or missing fields and the two incomplete flags.
asio::awaitable<FeatureWalkResult> walk_device_features(std::shared_ptr<ChannelEventListener> probe_observer,
                                                        std::shared_ptr<hidpp::HidppChannel> channel,
                                                        std::uint8_t device_index) {
    auto opened = co_await hidpp::open_hidpp_device(std::move(channel), device_index);
    if (!opened) {
        log::debug(kFeaturesTarget, "Device::new failed",
                   {{"slot", unsigned{device_index}}, {"error", fmt::format("{:?}", opened.error())}});
        co_return empty_walk();
    }
    hidpp::Device device = std::move(opened).value();
    auto table = co_await hidpp::enumerate_features(device);
    if (!table) {
        log_step_failure("enumerate_features failed", device_index, table.error());
        co_return empty_walk();
    }

    FeatureWalkResult result;
    if (*table) {
        std::vector<std::uint16_t> ids;
        ids.reserve((*table)->size());
        for (const auto& entry : **table) ids.push_back(entry.feature_id);
        result.battery = choose_battery_feature(ids);
        result.events = collect_event_feature_indices(ids);
        // Recorded before the refinement reads, so the listener can already recognise this
        // device's events while the rest of the walk is waiting for replies.
        if (probe_observer) probe_observer->record_device_events(device_index, result.events);
        auto caps = capabilities_from_feature_ids(ids);
        result.probe.capabilities_incomplete = co_await refine_capabilities(device, caps, is_haptic_capable(ids));
        result.probe.capabilities = caps;
    }

    // Past this point the identity counts as complete unless read_device_information reports a
    // failure; a device without that feature therefore has a complete identity and no model info.
    result.probe.identity_incomplete = false;
    if (auto info = device.feature<hidpp::feature::DeviceInformation>()) {
        co_await read_device_information(*info, device_index, result.probe);
    }
    if (auto type_and_name = device.feature<hidpp::feature::DeviceTypeAndName>()) {
        auto kind = co_await read_device_type(*type_and_name);
        if (kind) {
            result.probe.kind = *kind;
        } else {
            // A failed type or name read is logged but does not touch identity_incomplete, and a
            // failed type read does not stop the name from being tried.
            log_step_failure("DeviceType read failed", device_index, kind.error());
        }
        auto name = co_await read_device_name(*type_and_name);
        if (name) {
            result.probe.marketing_name = std::move(name).value();
        } else {
            log_step_failure("DeviceName read failed", device_index, name.error());
        }
    }
    co_return result;
}

}  // namespace quilmet::device
