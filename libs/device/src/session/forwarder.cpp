/*
 * Turns HID++ messages from a captured device into capture inputs. The device reports which
 * controls are held, not presses and releases, so the forwarder compares each report with the
 * state kept from the one before and sends the differences. Raw movement feeds the gesture hold in
 * that same state, while thumb wheel messages are translated without any memory. The state lives
 * outside the forwarder, in a SharedForwarderState, and is reached through its with function.
 */
#include "quilmet/device/session/forwarder.hpp"

#include <algorithm>

#include "quilmet/device/wire.hpp"
#include "quilmet/hidpp/decoders.hpp"

namespace quilmet::device {

namespace {

using core::binding::ButtonKind;

template <class T>
bool contains(const T& list, std::uint16_t cid) {
    return std::find(list.begin(), list.end(), cid) != list.end();
}

}  // namespace

// Copies what the forwarder needs, so that it does not depend on armed afterwards. An index stays
// empty if its feature was not armed, which turns off the matching branch, and the resolutions
// keep their defaults if the wheel info could not be read.
CaptureForwarderConfig capture_forwarder_config(const ArmedControls& armed, std::uint8_t device_index) {
    CaptureForwarderConfig c;
    c.device_index = device_index;
    if (armed.reprog_controls) c.reprog_controls_index = armed.reprog_controls->feature_index;
    if (armed.thumbwheel) {
        c.thumbwheel_index = armed.thumbwheel->handle.feature_index();
        if (armed.thumbwheel->info) {
            c.native_resolution = armed.thumbwheel->info->native_resolution;
            c.diverted_resolution = armed.thumbwheel->info->diverted_resolution;
        }
    }
    c.gesture_sources = armed.gesture_sources;
    c.gesture_buttons = armed.gesture_buttons;
    c.dpi_buttons = armed.dpi_buttons;
    c.buttons = armed.buttons;
    return c;
}

CaptureForwarder::CaptureForwarder(CaptureForwarderConfig config, std::shared_ptr<SharedForwarderState> state,
                                   CaptureInputSender inputs, std::shared_ptr<DeliveryCounter> counter,
                                   const runtime::Clock& clock)
    : config_(std::move(config)),
      state_(std::move(state)),
      inputs_(std::move(inputs)),
      counter_(std::move(counter)),
      clock_(&clock) {}

void CaptureForwarder::forward_capture_input(const hidpp::HidppMessage& message, bool matched) {
    // Counted before any filtering, so replies to requests and messages of no interest here also
    // show that the channel delivers.
    if (counter_) counter_->record_delivery();
    // A message already matched elsewhere is not interpreted as input.
    if (matched) return;
    const auto v20 = hidpp::V20Message::from_hidpp(message);
    if (config_.reprog_controls_index) {
        if (auto event = hidpp::match_feature_notification(v20, config_.device_index, *config_.reprog_controls_index)) {
            if (const auto* buttons = std::get_if<hidpp::ReprogControlsEvent::DivertedButtons>(&event->value)) {
                pressed_controls(buttons->control_ids);
                return;
            }
            if (const auto* xy = std::get_if<hidpp::ReprogControlsEvent::RawXy>(&event->value)) {
                movement(xy->dx, xy->dy);
                return;
            }
        }
    }
    (void)thumbwheel(v20);
}

// Returns whether the message was a wheel event, even if nothing was sent for it. Function 0 with
// software id 0 marks an event from the device; replies to requests carry the id of the requester.
bool CaptureForwarder::thumbwheel(const hidpp::V20Message& m) {
    const auto& h = m.header();
    if (!config_.thumbwheel_index || h.feature_index != *config_.thumbwheel_index ||
        h.device_index != config_.device_index || h.function != 0 || h.software_id != 0) {
        return false;
    }
    // The two bytes form a signed big-endian number: 0xFF and 0xFE make 0xFFFE, which is -2.
    const auto rotation = static_cast<std::int16_t>(m.param(0) << 8 | m.param(1));
    std::uint8_t status = 0;
    bool tap = false;
    if (m.is_long()) {
        // Short messages have no parameters 4 and 5, so status and tap keep their defaults there.
        // A status of 4 or more is treated as 0.
        status = m.param(4) >= 4 ? 0 : m.param(4);
        tap = (m.param(5) & 0x08) != 0;
    }
    // Rotation takes precedence: a message with both rotation and the tap bit sends only the
    // rotation, and a tap counts only while the status is 0.
    if (rotation != 0) {
        send_capture_input(inputs_, CaptureInput::thumb_wheel(rotation, config_.native_resolution,
                                                              config_.diverted_resolution));
    } else if (status == 0 && tap) {
        send_capture_input(inputs_, CaptureInput::pulse(Button(ButtonKind::Thumbwheel)));
    }
    return true;
}

void CaptureForwarder::movement(std::int16_t dx, std::int16_t dy) {
    state_->with([&](ForwarderState& s) {
        if (auto input = step_gesture_movement(s.gesture_hold, dx, dy, *clock_)) send_capture_input(inputs_, *input);
    });
}

// The ids are the complete set of held controls, up to four, with 0 for an empty slot. If control
// 5 was held and the report now lists only 7, this gives a release for 5 and a press for 7,
// provided both are configured in the same list.
void CaptureForwarder::pressed_controls(const std::array<std::uint16_t, 4>& ids) {
    const auto pressed = [&](std::uint16_t cid) { return cid != 0 && contains(ids, cid); };
    state_->with([&](ForwarderState& s) {
        std::vector<GestureControl> now;
        for (std::uint16_t cid : config_.gesture_sources) {
            // Only the two known ids have a button of their own; any other gesture source is
            // passed over.
            if (!pressed(cid)) continue;
            if (cid == kGestureButtonCid) now.push_back({cid, Button(ButtonKind::GestureButton)});
            if (cid == kHapticPanelCid) now.push_back({cid, Button(ButtonKind::HapticPanel)});
        }
        for (const auto& [cid, button] : config_.gesture_buttons) {
            if (pressed(cid)) now.push_back({cid, button});
        }

        // Must run before pressed_gesture_controls is replaced below, because it is given the
        // previous set along with the new one. A click it returns is sent ahead of the release.
        if (auto click = update_gesture_hold(s.gesture_hold, now, s.pressed_gesture_controls, *clock_)) {
            send_capture_input(inputs_, *click);
        }
        const auto in_now = [&](std::uint16_t cid) {
            return std::any_of(now.begin(), now.end(), [cid](const GestureControl& g) { return g.cid == cid; });
        };
        // Releases go out before presses. The state stores only ids, so the button to release has
        // to be looked up again; an id without a match sends nothing.
        for (std::uint16_t cid : s.pressed_gesture_controls) {
            if (in_now(cid)) continue;
            std::optional<Button> button;
            if (cid == kHapticPanelCid) {
                button = Button(ButtonKind::HapticPanel);
            } else if (cid == kGestureButtonCid) {
                button = Button(ButtonKind::GestureButton);
            } else {
                auto it = std::find_if(config_.gesture_buttons.begin(), config_.gesture_buttons.end(),
                                       [cid](const ControlButton& p) { return p.first == cid; });
                if (it != config_.gesture_buttons.end()) button = it->second;
            }
            if (button) send_capture_input(inputs_, CaptureInput::release(*button));
        }
        for (const auto& g : now) {
            if (!contains(s.pressed_gesture_controls, g.cid)) send_capture_input(inputs_, CaptureInput::press(g.button));
        }
        // Replaced only after both comparisons, which still need the old set.
        s.pressed_gesture_controls.clear();
        for (const auto& g : now) s.pressed_gesture_controls.push_back(g.cid);

        // All DPI buttons act as one: pressing a second while the first is held sends nothing, and
        // the release comes when the last one is let go.
        const bool held = std::any_of(config_.dpi_buttons.begin(), config_.dpi_buttons.end(), pressed);
        if (held && !s.dpi_toggle_held) send_capture_input(inputs_, CaptureInput::press(Button(ButtonKind::DpiToggle)));
        if (!held && s.dpi_toggle_held) send_capture_input(inputs_, CaptureInput::release(Button(ButtonKind::DpiToggle)));
        s.dpi_toggle_held = held;

        for (const auto& [cid, button] : config_.buttons) {
            // The list remembers which presses were sent, so a control that stays held across
            // several reports gives one press, and a release is sent only after a press.
            const bool listed = contains(s.pressed_plain_controls, cid);
            if (pressed(cid) && !listed) {
                send_capture_input(inputs_, CaptureInput::press(button));
                s.pressed_plain_controls.push_back(cid);
            } else if (!pressed(cid) && listed) {
                send_capture_input(inputs_, CaptureInput::release(button));
                std::erase(s.pressed_plain_controls, cid);
            }
        }
    });
}

}  // namespace quilmet::device
