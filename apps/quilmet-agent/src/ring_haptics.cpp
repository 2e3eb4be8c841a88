/*
 * Plays haptic cues on a device over HID++ from one task that wakes on a channel holding the
 * latest request. On a wake the task first runs a pending firmware check, which turns haptics back
 * on if the device has them off, and then plays the cue. Both run as device operations, with a
 * limited number of attempts under one deadline, and share a cache of the feature's index.
 * Repeated cue failures start a cooldown in which requests are dropped.
 */
#include "quilmet/agent/ring_haptics.hpp"

#include <array>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "quilmet/agent-core/hardware/operation.hpp"
#include "quilmet/agent/server.hpp"
#include "quilmet/device/operation_error.hpp"
#include "quilmet/device/write/haptic.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/hidpp/feature_ops.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/task.hpp"

namespace quilmet::agent::server {

namespace {

using agent_core::hardware::HardwareContext;
using agent_core::hardware::ResolvedDevice;
using core::CoreError;
using core::hid::DeviceRoute;
namespace write = device::write;

constexpr std::uint8_t kReadStateFunction = 1;
constexpr std::uint8_t kWriteStateFunction = 2;
constexpr std::uint8_t kMaxIntensity = 100;

CoreError haptic_error(hidpp::FeatureError error) {
    return device::map_feature_call_error(std::move(error), core::HidppOperation::PlayHaptic,
                                          write::kHapticFeedbackFeatureId);
}

// Clamped at zero, so a passed deadline gives no negative duration: with the deadline at 10 and
// the clock at 12, the result is zero.
runtime::Duration remaining(const runtime::Clock& clock, runtime::Instant deadline) {
    const auto now = clock.now();
    return now < deadline ? deadline - now : runtime::Duration::zero();
}

// The routine in the device operation frame, bounded by `deadline`: nothing when time ran out
// first (the request in flight is then withdrawn).
template <class T, class Routine>
asio::awaitable<std::optional<Result<T, CoreError>>> bounded_device_operation(const HardwareContext& context,
                                                                              const DeviceRoute& route,
                                                                              runtime::Instant deadline,
                                                                              Routine routine) {
    auto target = agent_core::hardware::hardware_target_for_device(context, route);
    asio::awaitable<Result<T, CoreError>> operation = agent_core::hardware::run_device_operation(
        std::move(target), core::HidppOperation::PlayHaptic, std::move(routine));
    auto raced = hidpp::with_deadline_write_first(*context.clock, deadline, std::move(operation));
    co_return co_await std::move(raced);
}

// Reads the route and empties the slot in one locked step, so a posted check is handed out once.
std::optional<DeviceRoute> take_pending_check(PendingHapticCheck& pending) {
    std::lock_guard lock(pending.mutex);
    return std::exchange(pending.route, std::nullopt);
}

}  // namespace

// One deadline covers the attempts together, so a slow attempt leaves less time for the rest. An
// error before the last attempt is retried without a log line.
asio::awaitable<void> check_firmware_haptics(const HardwareContext& context, const DeviceRoute& route,
                                             HapticFeatureCache& cache) {
    const runtime::Clock& clock = *context.clock;
    const runtime::Instant deadline = clock.now() + kFirmwareCheckBudget;
    for (int attempt = 1; attempt <= kFirmwareCheckAttempts; ++attempt) {
        if (remaining(clock, deadline) == runtime::Duration::zero()) {
            log::warn(kServerTarget, "firmware haptic check ran out of time — leaving it to the buzz");
            co_return;
        }
        // The lambda is not a coroutine itself. It passes the cache on as an argument, so the
        // coroutine it starts does not depend on the lambda's captures staying alive.
        auto routine = [&cache](ResolvedDevice device) {
            return rearm_firmware_haptics(std::move(device), cache);
        };
        auto run = bounded_device_operation<bool>(context, route, deadline, std::move(routine));
        auto outcome = co_await std::move(run);
        if (!outcome) continue;  // out of time: the next attempt says so
        // Three layers: the optional is empty on a timeout, the Result can hold an error, and the
        // bool tells whether haptics had to be switched on.
        if (*outcome) {
            if (**outcome) log::info(kServerTarget, "firmware haptics were disarmed — re-enabled");
            co_return;
        }
        if (attempt == kFirmwareCheckAttempts) {
            log::warn(kServerTarget, "could not verify firmware haptic state",
                      {log::Field("error", outcome->error())});
        }
    }
}

asio::awaitable<bool> play_ring_haptic(const HardwareContext& context, HapticRequestReceiver& requests,
                                       const DeviceRoute& route, std::uint8_t effect,
                                       std::string_view interaction, HapticFeatureCache& cache) {
    const runtime::Clock& clock = *context.clock;
    const runtime::Instant deadline = clock.now() + kCueBudget;
    for (int attempt = 1; attempt <= kCueAttempts; ++attempt) {
        if (remaining(clock, deadline) == runtime::Duration::zero()) {
            log::warn(kServerTarget, "ring haptic gave up — out of time to be feedback",
                      {log::Field("interaction", interaction)});
            co_return false;
        }
        auto routine = [effect, &cache](ResolvedDevice device) {
            return play_haptic_effect(std::move(device), effect, cache);
        };
        auto run = bounded_device_operation<void>(context, route, deadline, std::move(routine));
        auto outcome = co_await std::move(run);
        if (!outcome) continue;
        if (*outcome) co_return true;
        // A newer request makes this cue outdated, so the remaining attempts are given up in its
        // favour. A closed channel ends the retries too.
        const bool superseded = requests.has_changed() || requests.is_closed();
        if (superseded || attempt == kCueAttempts) {
            log::warn(kServerTarget, "Ravezer Idoz haptic failed",
                      {log::Field("error", outcome->error()), log::Field("interaction", interaction),
                       log::Field("attempt", attempt), log::Field("superseded", superseded)});
            co_return false;
        }
    }
    co_return false;
}

// True means haptics were off and have been enabled, false that they were on and nothing was
// written.
asio::awaitable<Result<bool, CoreError>> rearm_firmware_haptics(ResolvedDevice device,
                                                                HapticFeatureCache& cache) {
    auto open = write::open_haptic_feedback(device.channel, device.device_index);
    auto opened = co_await std::move(open);
    if (!opened) co_return err(std::move(opened).error());
    const hidpp::FeatureHandle handle = **opened;
    // Cached before the first call on the handle, which is why the failure paths below clear it
    // again.
    store_haptic_feature(cache, handle.channel(), handle.device_index(), handle.feature_index());

    auto read = hidpp::call_feature_function(handle, kReadStateFunction, {0, 0, 0});
    auto state = co_await std::move(read);
    if (!state) {
        clear_haptic_feature(cache);
        co_return err(haptic_error(std::move(state).error()));
    }
    const std::uint8_t enabled = state->param(0);
    const std::uint8_t intensity = state->param(1);
    // The flag must be 0 or 1 and the intensity at most 100. A reply outside these ranges is
    // treated as unsupported, so its values are not written back to the device.
    if (enabled > 1 || intensity > kMaxIntensity) {
        clear_haptic_feature(cache);
        co_return err(haptic_error(hidpp::FeatureError(hidpp::FeatureError::UnsupportedResponse{})));
    }
    if (enabled == 1) co_return false;

    // The device's own intensity is kept: a reply of 0 and 60 is written back as 1, 60, 0. An
    // intensity of 0 is replaced by kRearmIntensity, since haptics enabled at zero strength would
    // not be felt.
    const std::array<std::uint8_t, 3> params{0x01, intensity == 0 ? kRearmIntensity : intensity, 0x00};
    auto enable = hidpp::call_feature_function(handle, kWriteStateFunction, params);
    auto enabled_now = co_await std::move(enable);
    if (!enabled_now) {
        clear_haptic_feature(cache);
        co_return err(haptic_error(std::move(enabled_now).error()));
    }
    co_return true;
}

// Tries the cached index first to save the lookup, then falls back to opening the feature. An
// error on the cached path is not reported, because the second try decides the result.
asio::awaitable<Result<void, CoreError>> play_haptic_effect(ResolvedDevice device, std::uint8_t effect,
                                                            HapticFeatureCache& cache) {
    if (auto index = cached_haptic_feature(cache, device.channel, device.device_index)) {
        auto cached = std::make_shared<const hidpp::feature::HapticFeedback>(device.channel,
                                                                             device.device_index, *index);
        auto play = hidpp::play_haptic_feedback(std::move(cached), effect);
        auto played = co_await std::move(play);
        if (played) co_return ok;
        // A stale index (the device was re-paired, or is another one now): look it up again.
        clear_haptic_feature(cache);
    }
    auto open = write::open_haptic_feedback(device.channel, device.device_index);
    auto opened = co_await std::move(open);
    if (!opened) co_return err(std::move(opened).error());
    const auto handle = *opened;
    auto play = hidpp::play_haptic_feedback(handle, effect);
    auto played = co_await std::move(play);
    if (!played) co_return err(haptic_error(std::move(played).error()));
    // Stored after a successful play, so an index that did not work is not kept.
    store_haptic_feature(cache, handle->channel(), handle->device_index(), handle->feature_index());
    co_return ok;
}

asio::awaitable<void> run_ring_haptic_feedback(HapticRequestReceiver requests,
                                               std::shared_ptr<PendingHapticCheck> pending,
                                               HardwareContext context, HapticFeatureCache* cache) {
    HapticFeatureCache& features = cache ? *cache : haptic_feature_cache();
    const runtime::Clock& clock = *context.clock;
    std::uint32_t failures = 0;
    std::optional<runtime::Instant> cooldown_until;
    for (;;) {
        const bool woken = co_await requests.async_changed(asio::use_awaitable);
        if (!woken) co_return;

        // Runs ahead of the cue so that haptics are on when it plays. A posted check also lifts a
        // cooldown and clears the failure count.
        if (pending) {
            if (auto route = take_pending_check(*pending)) {
                failures = 0;
                cooldown_until.reset();
                auto check = check_firmware_haptics(context, *route, features);
                co_await std::move(check);
            }
        }

        // Read after the check, so requests that came in meanwhile collapse into the newest.
        // Marking it as seen lets has_changed in play_ring_haptic tell when a newer one arrives.
        HapticRequest request = *requests.borrow_and_update();
        if (!request.route) continue;
        if (cooldown_until) {
            // A request during the cooldown is dropped, not kept for later.
            if (clock.now() < *cooldown_until) continue;
            cooldown_until.reset();
        }

        auto play = play_ring_haptic(context, requests, *request.route, request.effect, request.interaction,
                                     features);
        if (co_await std::move(play)) {
            failures = 0;
            continue;
        }
        // Counts failed cues in a row, since a success sets the count back to zero. It also
        // restarts when a cooldown begins, so the next cooldown needs the full number of failures
        // again.
        if (++failures >= kCueFailuresBeforeCooldown) {
            cooldown_until = clock.now() + kCueCooldown;
            failures = 0;
            log::info(kServerTarget, "ring haptics cooling down after repeated HID++ loss",
                      {log::Field("interaction", request.interaction)});
        }
    }
}

void spawn_ring_haptics(const asio::any_io_executor& executor, startup::InputRuntime& runtime,
                        const startup::StartupPorts&) {
    if (!runtime.haptic_receiver) return;
    // Emptying the slot after the move makes a second call return early instead of starting
    // another task on a moved-from receiver.
    auto receiver = std::move(*runtime.haptic_receiver);
    runtime.haptic_receiver.reset();
    (void)runtime::spawn_task(
        executor,
        run_ring_haptic_feedback(std::move(receiver), runtime.pending_haptic_check, runtime.handles));
}

}  // namespace quilmet::agent::server
