/*
 * Puts a device into capture mode: it looks up the needed HID++ features, lists the reprogrammable
 * controls, diverts the planned ones and switches the thumb wheel's reporting. Each control's
 * reporting is read and recorded before it is changed, and the results collect in one
 * ArmedControls. A failed request ends arming early, and ArmedControls then still holds what was
 * recorded so far, so a caller can undo a partial arm. Controls or features that the device does
 * not offer are skipped without an error.
 */
#include "quilmet/device/session/arm.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

constexpr std::uint16_t kDivertable = hidpp::kControlFlagDivertable;
constexpr std::uint16_t kRawXy = hidpp::kControlFlagRawXy;

// The result points into the given vector, so it is valid just as long as that vector lives and is
// not changed. Null means the device did not list the control.
const ControlInfo* find_listed(const std::vector<ControlInfo>& controls, std::uint16_t cid) {
    auto it = std::find_if(controls.begin(), controls.end(), [cid](const ControlInfo& c) { return c.cid == cid; });
    return it == controls.end() ? nullptr : &*it;
}

// Accepts null so that a find_listed result can be passed straight in; an unlisted control then
// counts as lacking the flags. All requested bits must be present: asking for kDivertable | kRawXy
// fails on a control that has just one of them.
bool has_flags(const ControlInfo* control, std::uint16_t flags) {
    return control != nullptr && (control->flags & flags) == flags;
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool has_cid(const std::vector<ControlButton>& list, std::uint16_t cid) {
    return std::any_of(list.begin(), list.end(), [cid](const ControlButton& p) { return p.first == cid; });
}

// Failing to read the wheel's info is not fatal: the capture is stored without it and arming goes
// on. Failing to set the reporting is an error.
asio::awaitable<Result<void, CaptureError>> arm_thumbwheel(const CaptureTarget& target, std::uint8_t device_index,
                                                           std::uint8_t feature_index, ArmedControls& armed) {
    hidpp::FeatureHandle handle(target.channel, device_index, feature_index);
    auto info = co_await get_thumbwheel_info(handle);
    std::optional<ThumbwheelInfo> known;
    if (!info) {
        log::warn(kGestureArmTarget, "thumb wheel getInfo failed", {{"error", fmt::format("{:?}", info.error())}});
    } else {
        known = *info;
        if (!known->single_tap) log::debug(kGestureArmTarget, "thumb wheel reports no single tap — click not capturable");
    }
    // Stored before the write, so the restore puts the wheel back even when the write fails.
    armed.thumbwheel = ThumbwheelCapture{handle, known};
    auto set = co_await set_thumbwheel_reporting(handle, armed.thumbwheel->invert());
    if (!set) co_return err(capture_error_from_feature(std::move(set).error()));
    co_return ok;
}

}  // namespace

asio::awaitable<Result<hidpp::Device, CaptureError>> open_capture_device(const CaptureTarget& target) {
    const std::uint8_t index = target.device_index();
    auto device = co_await hidpp::open_hidpp_device(target.channel, index);
    if (!device) co_return err(CaptureError(CaptureError::DeviceUnreachable{index}));
    co_return std::move(device).value();
}

asio::awaitable<Result<std::optional<std::uint8_t>, CaptureError>> lookup_capture_feature(hidpp::Device& device,
                                                                                          std::uint16_t feature_id) {
    auto found = co_await hidpp::root_get_feature(*device.root(), feature_id);
    if (!found) co_return err(capture_error_from_feature(std::move(found).error()));
    // A feature the device lacks is a success holding an empty optional, so callers can tell it
    // apart from a request that failed.
    if (!*found) co_return std::optional<std::uint8_t>{};
    co_return std::optional<std::uint8_t>{(*found)->index};
}

// Asks for the controls one index at a time. The first failed request drops the partial list, so
// callers see either the whole table or an error.
asio::awaitable<Result<std::vector<ControlInfo>, CaptureError>> list_reprog_controls(hidpp::FeatureHandle handle) {
    auto count = co_await hidpp::get_reprog_control_count(handle);
    if (!count) co_return err(capture_error_from_feature(std::move(count).error()));
    std::vector<ControlInfo> controls;
    controls.reserve(*count);
    for (unsigned i = 0; i < *count; ++i) {
        auto info = co_await hidpp::get_reprog_control_info(handle, static_cast<std::uint8_t>(i));
        if (!info) co_return err(capture_error_from_feature(std::move(info).error()));
        controls.push_back(*info);
    }
    co_return controls;
}

// Reads the current reporting, records it, then writes the diverted one. Calling it twice for one
// cid would record the already diverted state as the one to go back to, so callers should arm a
// control once.
asio::awaitable<Result<void, CaptureError>> arm_capture_control(hidpp::FeatureHandle handle,
                                                                std::vector<CaptureRestoreRecord>& records,
                                                                std::uint16_t cid, bool raw_xy) {
    auto read = co_await reprog_get_control_reporting(handle, cid);
    if (!read) co_return err(capture_error_from_feature(std::move(read).error()));
    // An existing divert is just logged. The record keeps it, so the state before arming stays
    // known as it was.
    if (read->divert.value_or(false)) {
        log::debug(kGestureArmTarget, "control was already diverted before arming", {{"cid", control_id_text(cid)}});
    }
    // Recorded before the write, so that a write that fails, or whose answer is lost, still leaves
    // something to restore from.
    records.push_back(CaptureRestoreRecord{*read, cid});
    ControlReporting divert;
    divert.cid = cid;
    // The write has no valid bit for the remap, and an empty one is encoded as 0, so the current
    // remap has to be sent along to be kept. The flags not set here stay empty and are not marked
    // valid.
    divert.remap = read->remap;
    divert.divert = true;
    divert.raw_xy = raw_xy;
    auto written = co_await reprog_set_control_reporting(std::move(handle), divert);
    if (!written) co_return err(capture_error_from_feature(std::move(written).error()));
    co_return ok;
}

// Gesture controls are armed first because the later groups are filtered against them. A control
// enters its list in armed after its write succeeded, while its restore record exists from just
// before the write.
asio::awaitable<Result<void, CaptureError>> arm_planned_controls(hidpp::Device& device, const CaptureTarget& target,
                                                                 std::uint8_t device_index,
                                                                 const CaptureControlsPlan& plan,
                                                                 ArmedControls& armed) {
    auto reprog = co_await lookup_capture_feature(device, hidpp::kReprogControlsFeatureId);
    if (!reprog) co_return err(std::move(reprog).error());
    if (*reprog) {
        armed.reprog_controls = hidpp::new_reprog_controls_arc(target.channel, device_index, **reprog);
        const hidpp::FeatureHandle handle = armed.reprog_controls->handle->handle();
        auto listed = co_await list_reprog_controls(handle);
        if (!listed) co_return err(std::move(listed).error());
        const std::vector<ControlInfo>& controls = *listed;
        auto& records = armed.restore_records;

        // Gesture sources are selected by the raw XY flag alone; the native gesture controls below
        // need the divertable flag as well.
        for (std::uint16_t cid : plan.gesture_cids) {
            if (!has_flags(find_listed(controls, cid), kRawXy)) continue;
            auto r = co_await arm_capture_control(handle, records, cid, true);
            if (!r) co_return r;
            armed.gesture_sources.push_back(cid);
        }
        for (const auto& pair : plan.native_gesture_controls) {
            if (!has_flags(find_listed(controls, pair.first), kDivertable | kRawXy)) continue;
            auto r = co_await arm_capture_control(handle, records, pair.first, true);
            if (!r) co_return r;
            armed.gesture_buttons.push_back(pair);
        }
        for (std::uint16_t cid : DPI_BUTTON_CIDS) {
            // A DPI button that the plan already uses as a gesture control with the DpiToggle kind
            // is left out here, as arming it again would switch its raw XY off.
            const bool toggled_by_gesture = std::any_of(
                plan.native_gesture_controls.begin(), plan.native_gesture_controls.end(), [cid](const ControlButton& p) {
                    return p.first == cid && p.second.kind() == core::binding::ButtonKind::DpiToggle;
                });
            if (toggled_by_gesture || !has_flags(find_listed(controls, cid), kDivertable)) continue;
            auto r = co_await arm_capture_control(handle, records, cid, false);
            if (!r) co_return r;
            armed.dpi_buttons.push_back(cid);
        }
        for (const auto& pair : plan.diverted_controls) {
            // A control already armed for gestures must not be armed again: the second write would
            // clear raw_xy, and the second record would hold the diverted state.
            if (contains(armed.gesture_sources, pair.first) || has_cid(armed.gesture_buttons, pair.first)) continue;
            if (!has_flags(find_listed(controls, pair.first), kDivertable)) continue;
            auto r = co_await arm_capture_control(handle, records, pair.first, false);
            if (!r) co_return r;
            armed.buttons.push_back(pair);
        }
    }
    // Outside the block above, so a device without reprogrammable controls can still have its
    // thumb wheel captured.
    if (plan.divert_thumbwheel) {
        auto wheel = co_await lookup_capture_feature(device, kThumbwheelFeatureId);
        if (!wheel) co_return err(std::move(wheel).error());
        if (*wheel) co_return co_await arm_thumbwheel(target, device_index, **wheel, armed);
    }
    co_return ok;
}

}  // namespace quilmet::device
