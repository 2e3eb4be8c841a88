#pragma once
// Haptic playback on HapticFeedback (0x19B0): play one waveform, and switch the firmware's own
// haptics on before anything relies on them. Every failed request names PlayHaptic; nothing is
// retried here (the caller decides on retries and time limits).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "quilmet/device/write/frame.hpp"

namespace quilmet::device::write {

inline constexpr std::uint16_t kHapticFeedbackFeatureId = 0x19B0;
// Written when the device reports level 0.
inline constexpr std::uint8_t kDefaultHapticLevel = 25;

// Opens the device and resolves 0x19B0; the handle keeps the channel, the Device is dropped.
asio::awaitable<WriteResult<std::shared_ptr<hidpp::feature::HapticFeedback>>> open_haptic_feedback(
    std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t device_index);

// Function 4 with the waveform id.
asio::awaitable<WriteResult<void>> play_haptic(ResolvedDevice target, std::uint8_t waveform);

// Reads the configuration (enabled above 1 or level above 100 is undecodable) and writes
// [1, level or 25, 0] when the level is 0 or haptics are off: true when it wrote.
asio::awaitable<WriteResult<bool>> ensure_firmware_haptics(ResolvedDevice target);

}  // namespace quilmet::device::write
