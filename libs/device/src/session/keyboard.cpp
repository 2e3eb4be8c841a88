/*
 * Diverts the bound keys of a keyboard, turns the device's notifications about them into press and
 * release inputs, and builds the request that undoes the diversion. A session resolves the
 * channel, opens the device, finds the control feature and arms the keys one by one, then hands
 * callbacks to the capture loop. Those callbacks share one KeyboardCapture: the listener copies
 * its key map, the wake path replays its restore records, and the restore callback finally moves
 * its contents out.
 */
#include "quilmet/device/session/keyboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "quilmet/hidpp/decoders.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

// A control that the device does not list gives the same answer as one listed without the
// divertable flag, so callers need no separate check for unknown ids.
bool divertable(const std::vector<ControlInfo>& controls, std::uint16_t cid) {
    return std::any_of(controls.begin(), controls.end(), [cid](const ControlInfo& c) {
        return c.cid == cid && (c.flags & hidpp::kControlFlagDivertable) != 0;
    });
}

CaptureSessionFailure failure(CaptureError error) { return CaptureSessionFailure{std::move(error), std::nullopt}; }

}  // namespace

// Consumes the capture. With no restore records nothing was diverted, so the result is empty and
// no restore is run. The force flag starts out false; restore_and_unregister_capture raises it
// when the channel was not lost.
std::optional<CaptureRestore> build_keyboard_restore_request(KeyboardCapture capture, const CaptureTarget& target) {
    capture.handle.reset();
    capture.diverted_keys.clear();
    if (capture.restore_records.empty()) return std::nullopt;
    CaptureRestore r;
    r.records = std::move(capture.restore_records);
    r.reprog_controls_index = capture.feature_index;
    r.route = target.route;
    r.session_channel = target.channel;
    r.force = false;
    return r;
}

KeyboardKeyForwarder::KeyboardKeyForwarder(CaptureInputSender inputs, KeyboardKeyMap keys, std::uint8_t device_index,
                                           std::uint8_t feature_index)
    : inputs_(std::move(inputs)), keys_(std::move(keys)), device_index_(device_index), feature_index_(feature_index) {}

// Treats the id list in each event as the complete set of diverted keys now down and derives the
// edges by comparing it with held_. If held_ has key A and the event lists only B, A is released
// and B pressed; a repeated list sends nothing.
void KeyboardKeyForwarder::forward_keyboard_key_input(const hidpp::HidppMessage& message, bool matched) {
    if (matched) return;
    const auto event =
        hidpp::match_feature_notification(hidpp::V20Message::from_hidpp(message), device_index_, feature_index_);
    if (!event) return;
    const auto* buttons = std::get_if<hidpp::ReprogControlsEvent::DivertedButtons>(&event->value);
    if (buttons == nullptr) return;
    const auto& ids = buttons->control_ids;
    // The lock spans both the comparison and the update of held_, so two messages handled at once
    // cannot both send the same press.
    std::lock_guard lock(mutex_);
    for (const auto& [cid, button] : keys_) {
        // Id 0 never counts as pressed, so a zero entry in the event cannot trigger a key mapped
        // to 0.
        const bool pressed = cid != 0 && std::find(ids.begin(), ids.end(), cid) != ids.end();
        const bool held = held_.count(cid) != 0;
        if (pressed && !held) {
            send_capture_input(inputs_, CaptureInput::press(button));
            held_.insert(cid);
        } else if (!pressed && held) {
            send_capture_input(inputs_, CaptureInput::release(button));
            held_.erase(cid);
        }
    }
}

// Replays the restore records to divert the keys again, with raw XY off for every control. A key
// that fails is only logged, so the caller gets no error and the session goes on.
asio::awaitable<void> redivert_keyboard_keys(const KeyboardCapture& capture) {
    if (!capture.handle) co_return;
    const std::function<bool(std::uint16_t)> raw_xy = [](std::uint16_t) { return false; };
    const std::function<void(std::uint16_t, const hidpp::FeatureError&)> failed = [](std::uint16_t cid,
                                                                                    const hidpp::FeatureError& error) {
        log::warn(kKeyboardSessionTarget, "re-divert after wake failed — key stays native until next wake",
                  {{"cid", control_id_text(cid)}, {"error", fmt::format("{:?}", error)}});
    };
    co_await redivert_records(capture.handle->handle(), capture.restore_records, raw_xy, failed);
}

asio::awaitable<CaptureSessionResult> run_keyboard_key_capture_session(core::hid::DeviceRoute route,
                                                                       CaptureInputSender inputs,
                                                                       CaptureResources resources,
                                                                       KeyboardKeyMap keys) {
    auto resolved = resolve_capture_channel(resources, route);
    if (!resolved) co_return err(failure(std::move(resolved).error()));
    CaptureTarget target = std::move(resolved).value();

    auto opened = co_await open_capture_device(target);
    if (!opened) co_return err(failure(std::move(opened).error()));
    std::optional<hidpp::Device> device(std::move(opened).value());
    const std::uint8_t index = target.device_index();

    auto found = co_await lookup_capture_feature(*device, hidpp::kReprogControlsFeatureId);
    if (!found) co_return err(failure(std::move(found).error()));
    // The lookup result has two levels: an error means the query failed, while an empty value
    // means the device answered but lacks the feature. Only after both checks may it be
    // dereferenced twice, as below.
    if (!*found) co_return err(failure(CaptureError::Hidpp{"keyboard exposes no 0x1b04 reprog controls"}));
    KeyboardCapture capture;
    capture.feature_index = **found;
    capture.handle = hidpp::get_reprog_controls_handle(target.channel, index, capture.feature_index);
    const hidpp::FeatureHandle handle = capture.handle->handle();
    auto listed = co_await list_reprog_controls(handle);
    if (!listed) co_return err(failure(std::move(listed).error()));

    for (const auto& [cid, button] : keys) {
        // Reserved and non-divertable keys are skipped rather than failing the session, so it can
        // end up running with fewer keys than were asked for, or with none.
        if (std::find(RESERVED_KEY_CONTROLS.begin(), RESERVED_KEY_CONTROLS.end(), cid) != RESERVED_KEY_CONTROLS.end()) {
            log::warn(kKeyboardSessionTarget, "reserved control requested as a keyboard key — left native",
                      {{"cid", control_id_text(cid)}});
            continue;
        }
        if (!divertable(*listed, cid)) {
            log::debug(kKeyboardSessionTarget, "bound key not divertable on this keyboard — left native",
                       {{"cid", control_id_text(cid)}});
            continue;
        }
        auto armed = co_await arm_capture_control(handle, capture.restore_records, cid, false);
        // One key that cannot be armed ends the whole session. Keys armed before it are already
        // diverted, so they are restored first, and whatever could not be restored travels back to
        // the caller in the failure.
        if (!armed) {
            auto restore = build_keyboard_restore_request(std::move(capture), target);
            auto [error, pending] =
                co_await restore_session_controls(std::move(restore), std::move(armed).error(), *resources.channels);
            co_return err(CaptureSessionFailure{std::move(error), std::move(pending)});
        }
        // Only keys that were really armed get here, so the listener never looks for a skipped
        // key.
        capture.diverted_keys.emplace(cid, button);
    }
    device.reset();
    keys.clear();

    auto shared = std::make_shared<KeyboardCapture>(std::move(capture));
    CaptureLoopParams params;
    params.label = "keyboard key";
    params.liveness = false;
    params.log_active = [shared, index](bool wake_rearm) {
        log::info(kKeyboardSessionTarget, "keyboard key capture active",
                  {{"index", unsigned{index}}, {"keys", shared->diverted_keys.size()}, {"wake_rearm", wake_rearm}});
    };
    // Each listener gets its own copy of the key map and its own held_, so press state is not
    // carried over from an earlier listener.
    params.make_listener = [shared, index, inputs](std::shared_ptr<DeliveryCounter>) {
        return std::make_shared<KeyboardKeyForwarder>(inputs, shared->diverted_keys, index, shared->feature_index);
    };
    params.redivert = [shared]() -> asio::awaitable<void> { co_await redivert_keyboard_keys(*shared); };
    // Moves the contents out of the shared capture, so after this call the other callbacks can no
    // longer rely on its keys or records.
    params.restore_request = [shared, target]() {
        return build_keyboard_restore_request(std::move(*shared), target);
    };
    // The restore callback captured its own copy of target above, which is why target can be moved
    // away here.
    co_return co_await run_capture_loop(std::move(params), std::move(target), std::move(inputs), std::move(resources));
}

}  // namespace quilmet::device
