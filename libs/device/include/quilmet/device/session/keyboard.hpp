#pragma once
// The keyboard key capture session: divert the keys of one keyboard that the bindings want, in
// ascending control-id order, forward their presses and releases to the keyboard watcher, and
// give them back their native reporting when the capture loop ends. It runs the capture loop of
// the gesture session with the keyboard's values: no liveness probe, no thumb wheel.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "quilmet/device/session/arm.hpp"
#include "quilmet/device/session/capture_loop.hpp"
#include "quilmet/device/session/restore.hpp"
#include "quilmet/hidpp/listeners.hpp"

namespace quilmet::device {

inline constexpr std::string_view kKeyboardSessionTarget = "quilmet_device::session::keyboard";

// Never diverted as keyboard keys: the three host-switch keys (the host-switch session takes
// them) and 0x0050, 0x0051.
inline constexpr std::array<std::uint16_t, 5> RESERVED_KEY_CONTROLS{0x00D1, 0x00D2, 0x00D3, 0x0050, 0x0051};

// Control id -> the Button its inputs are reported as.
using KeyboardKeyMap = std::map<std::uint16_t, Button>;

// What a keyboard session has diverted.
struct KeyboardCapture {
    std::vector<CaptureRestoreRecord> restore_records;  // in ascending control-id order
    std::shared_ptr<hidpp::feature::ReprogControls5> handle;
    std::uint8_t feature_index = 0;
    KeyboardKeyMap diverted_keys;  // the keys whose divert write succeeded
};

// The restore of a session's keys (nothing when it recorded none); releases the handle and the map.
std::optional<CaptureRestore> build_keyboard_restore_request(KeyboardCapture capture, const CaptureTarget& target);

// The report listener of a keyboard session. Compares the keys each diverted-buttons
// notification reports down with those it knows to be down and sends a Press or a Release for
// each change, in ascending control-id order. Runs on the channel's reader thread.
class KeyboardKeyForwarder final : public hidpp::EventListener {
public:
    KeyboardKeyForwarder(CaptureInputSender inputs, KeyboardKeyMap keys, std::uint8_t device_index,
                         std::uint8_t feature_index);

    void on_report(const hidpp::HidppMessage& message, bool matched) override {
        forward_keyboard_key_input(message, matched);
    }
    void forward_keyboard_key_input(const hidpp::HidppMessage& message, bool matched);
    // The keys last reported down.
    std::set<std::uint16_t> held_keys() {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    CaptureInputSender inputs_;
    std::mutex mutex_;
    std::set<std::uint16_t> held_;
    const KeyboardKeyMap keys_;
    const std::uint8_t device_index_;
    const std::uint8_t feature_index_;
};

// Diverts the keys again after a reconnection, in recorded order; a failure is logged and the
// rest still written.
asio::awaitable<void> redivert_keyboard_keys(const KeyboardCapture& capture);

asio::awaitable<CaptureSessionResult> run_keyboard_key_capture_session(core::hid::DeviceRoute route,
                                                                       CaptureInputSender inputs,
                                                                       CaptureResources resources,
                                                                       KeyboardKeyMap keys);

}  // namespace quilmet::device
