#pragma once
// The ring haptic task: pulses the device of the open action ring when the pointer moves onto
// another slot and when a slot is chosen, and verifies that a device's firmware haptics are on
// when the lifecycle asks. Late feedback is worse than none: every step runs against a short
// deadline and gives up instead of queueing, and after three failed cues in a row cues are
// dropped for 4 s.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/agent/haptic_cache.hpp"
#include "quilmet/agent/haptic_request.hpp"
#include "quilmet/agent/startup.hpp"
#include "quilmet/core/error.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent::server {

inline constexpr std::chrono::seconds kFirmwareCheckBudget{1};
inline constexpr int kFirmwareCheckAttempts = 2;
inline constexpr std::chrono::seconds kCueBudget{2};
inline constexpr int kCueAttempts = 3;
inline constexpr std::uint32_t kCueFailuresBeforeCooldown = 3;
inline constexpr std::chrono::seconds kCueCooldown{4};
inline constexpr std::uint8_t kRearmIntensity = 25;  // when the device reports 0

// Ends once every sender is gone and nothing unseen is left. A null cache: the process's one.
asio::awaitable<void> run_ring_haptic_feedback(HapticRequestReceiver requests,
                                               std::shared_ptr<PendingHapticCheck> pending,
                                               agent_core::hardware::HardwareContext context,
                                               HapticFeatureCache* cache = nullptr);

// Two attempts within 1 s to find the firmware's haptics on, switching them on when they are off;
// the outcome is only logged.
asio::awaitable<void> check_firmware_haptics(const agent_core::hardware::HardwareContext& context,
                                             const core::hid::DeviceRoute& route, HapticFeatureCache& cache);
// Three attempts within 2 s; whether the cue was played. `requests` tells whether a newer request
// is waiting.
asio::awaitable<bool> play_ring_haptic(const agent_core::hardware::HardwareContext& context,
                                       HapticRequestReceiver& requests, const core::hid::DeviceRoute& route,
                                       std::uint8_t effect, std::string_view interaction,
                                       HapticFeatureCache& cache);

// Inside the device operation: true when haptics were off and are now switched on, false when
// they were on.
asio::awaitable<Result<bool, core::CoreError>> rearm_firmware_haptics(
    agent_core::hardware::ResolvedDevice device, HapticFeatureCache& cache);
// Inside the device operation: the cached feature index first, else a fresh lookup.
asio::awaitable<Result<void, core::CoreError>> play_haptic_effect(agent_core::hardware::ResolvedDevice device,
                                                                  std::uint8_t effect,
                                                                  HapticFeatureCache& cache);

// The start-up seam: makes the request channel's task (taking the runtime's receiver) and starts
// it, detached.
void spawn_ring_haptics(const asio::any_io_executor& executor, startup::InputRuntime& runtime,
                        const startup::StartupPorts& ports);

}  // namespace quilmet::agent::server
