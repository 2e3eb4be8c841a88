/*
 * Carries DPI, SmartShift, wheel mode and Fn-lock changes to devices in the background. For a
 * single write, a start function prepares a job from the target and hands it to a detached thread,
 * where the matching run function blocks on a coroutine that talks to the device and then logs how
 * it ended. When preparation yields no job, no thread is started. The volatile reapply differs: it
 * takes shared access to the receiver once and runs up to three bounded steps in a row under that
 * lease. Callers get no result back, as outcomes are only logged.
 */
#include "quilmet/agent-core/hardware/writes.hpp"

#include <fmt/format.h>

#include "quilmet/device/write/dpi.hpp"
#include "quilmet/device/write/smartshift.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::hardware {

namespace {

using device::write::WriteResult;

// Takes the device by value, so the coroutine frame owns it across suspensions. The value that the
// verified write returns is dropped, since the callers only tell success from error.
asio::awaitable<WriteResult<std::monostate>> dpi_conversation(ResolvedDevice device, std::uint16_t dpi) {
    auto written = co_await device::write::write_dpi_verified(std::move(device), dpi);
    if (!written) co_return err(std::move(written).error());
    co_return std::monostate{};
}

// One Device for both attempts; it cannot be opened: DeviceUnreachable.
asio::awaitable<WriteResult<core::hid::SmartShiftMode>> toggle_conversation(ResolvedDevice device) {
    auto opened = co_await device::write::open_write_device(device.channel, device.device_index);
    if (!opened) co_return err(std::move(opened).error());
    auto toggled = device::write::toggle_smartshift_with_retry(*opened, device.device_index);
    co_return co_await std::move(toggled);
}

// One Device for the sequence; it cannot be opened: DeviceUnreachable.
asio::awaitable<WriteResult<std::monostate>> smartshift_conversation(ResolvedDevice device,
                                                                     core::SmartShiftStatus target) {
    auto opened = co_await device::write::open_write_device(device.channel, device.device_index);
    if (!opened) co_return err(std::move(opened).error());
    // The opened device is a local of this frame, so it stays open until the awaited sequence
    // below has ended.
    auto applied = device::write::apply_smartshift_config(*opened, device.device_index, target);
    auto result = co_await std::move(applied);
    if (!result) co_return err(std::move(result).error());
    co_return std::monostate{};
}

template <class Body>
void start_on_thread(std::optional<WriteJob> job, Body body) {
    // An empty job ends the request here, without a thread.
    if (!job) return;
    // The label needs its own copy, because the closure on the next line moves the whole job away
    // and the order in which call arguments are evaluated is not fixed.
    const std::string label = job->label;
    start_detached_write(label, [job = std::move(*job), body = std::move(body)]() mutable { body(std::move(job)); });
}

}  // namespace

void start_dpi_write(const HardwareTarget& target, std::uint16_t dpi) {
    start_on_thread(prepare_background_write(target, std::string(kDpiWriteLabel)),
                    [dpi](WriteJob job) { write_dpi_in_background(std::move(job), dpi); });
}

void write_dpi_in_background(WriteJob job, std::uint16_t dpi) {
    auto outcome = block_on_write(job.label, run_write_frame<std::monostate>(job, [dpi](const ResolvedDevice& device) {
                                      return dpi_conversation(device, dpi);
                                  }));
    // An empty outcome ends the run without another log line. log_frame_outcome returns true when
    // it has dealt with the outcome itself, so the success message is left for a finished write.
    if (!outcome || log_frame_outcome(job.label, job.index, *outcome)) return;
    log::debug(kHardwareTarget, "DPI written to device", {{"index", unsigned{job.index}}, {"dpi", unsigned{dpi}}});
}

void toggle_smartshift_in_background(const HardwareTarget& target) {
    start_on_thread(prepare_background_write(target, std::string(kSmartShiftToggleLabel)),
                    [](WriteJob job) { run_smartshift_toggle(std::move(job)); });
}

void run_smartshift_toggle(WriteJob job) {
    auto outcome = block_on_write(job.label, run_write_frame<core::hid::SmartShiftMode>(job, [](const ResolvedDevice& d) {
                                      return toggle_conversation(d);
                                  }));
    if (!outcome || log_frame_outcome(job.label, job.index, *outcome)) return;
    // std::get throws on any alternative but Done, so this line depends on log_frame_outcome
    // having returned true for all the others.
    const auto mode = std::get<WriteOutcome<core::hid::SmartShiftMode>::Done>(outcome->value).value;
    log::debug(kHardwareTarget, "SmartShift toggled",
               {{"index", unsigned{job.index}}, {"mode", mode == core::hid::SmartShiftMode::Free ? "Free" : "Ratchet"}});
}

void start_wheel_mode_write(const HardwareTarget& target, device::write::WheelModeChange change) {
    start_on_thread(prepare_background_write(target, std::string(kWheelModeWriteLabel)),
                    [change = std::move(change)](WriteJob job) { run_wheel_mode_write(std::move(job), change); });
}

void run_wheel_mode_write(WriteJob job, device::write::WheelModeChange change) {
    auto outcome = block_on_write(job.label, run_write_frame<device::write::ScrollWheelMode>(
                                                 job, [change](const ResolvedDevice& device) {
                                                     return device::write::write_wheel_mode(device, change);
                                                 }));
    if (!outcome) return;
    // A skip is logged here under the job's own label, so the report below does not see it from
    // this path.
    if (std::holds_alternative<WriteOutcome<device::write::ScrollWheelMode>::Skipped>(outcome->value)) {
        log_skipped_write(job.label);
        return;
    }
    report_wheel_mode_outcome(job.index, change, *outcome);
}

// Shared by the single write and the volatile reapply. It logs success and a missing feature
// itself, both at debug level, and passes other outcomes to log_frame_outcome under the wheel mode
// label.
void report_wheel_mode_outcome(std::uint8_t index, const device::write::WheelModeChange& change,
                               const WriteOutcome<device::write::ScrollWheelMode>& outcome) {
    using O = WriteOutcome<device::write::ScrollWheelMode>;
    const std::string change_text = fmt::format("{:?}", change);
    if (std::holds_alternative<O::Done>(outcome.value)) {
        log::debug(kHardwareTarget, "native wheel mode written", {{"index", unsigned{index}}, {"change", change_text}});
        return;
    }
    if (const auto* failed = std::get_if<O::Failed>(&outcome.value)) {
        if (const auto* missing = std::get_if<core::CoreError::FeatureUnsupported>(&failed->error.value)) {
            // The width 6 in the format counts the 0x prefix, so a value of 0x1b prints as 0x001b.
            log::debug(kHardwareTarget, "native wheel mode unsupported",
                       {{"index", unsigned{index}},
                        {"change", change_text},
                        {"feature", fmt::format("{:#06x}", missing->feature_hex)}});
            return;
        }
    }
    log_frame_outcome(kWheelModeWriteLabel, index, outcome);
}

void start_volatile_reapply(VolatileReapplyJob job) {
    start_detached_write(kVolatileReapplyLabel,
                         [job = std::move(job)]() mutable { run_volatile_reapply(std::move(job)); });
}

namespace {
// Gives the void coroutine a value, so that block_on_write has something to return; the caller
// ignores it. The job is only referenced here and is kept alive by run_volatile_reapply while it
// blocks.
asio::awaitable<bool> reapply_to_end(const VolatileReapplyJob& job) {
    auto steps = reapply_dpi_and_smartshift(job);
    co_await std::move(steps);
    co_return true;
}
}  // namespace

void run_volatile_reapply(VolatileReapplyJob job) { (void)block_on_write(kVolatileReapplyLabel, reapply_to_end(job)); }

// Runs wheel mode, then DPI, then SmartShift, leaving out those the job does not set. A step that
// fails is logged and does not stop the next one.
asio::awaitable<void> reapply_dpi_and_smartshift(const VolatileReapplyJob& job) {
    auto acquire = device::acquire_receiver_access_shared(job.receiver_access);
    // The lease is a local of the coroutine, so it covers the gate check and all steps and is
    // released when the coroutine ends.
    auto lease = co_await std::move(acquire);
    // Checked after the lease is granted, because device I/O can be suspended while this coroutine
    // waits for it.
    if (!runtime::device_io_resumed_now(job.device_io)) {
        log::debug(kHardwareTarget, "host device I/O suspended — volatile reapply skipped", {{"index", unsigned{job.index}}});
        co_return;
    }
    const runtime::Clock& clock = job.device.channel->clock();
    if (job.wheel_change) {
        // Each step is bounded separately, so a slow wheel mode write does not use up the time of
        // the DPI step.
        auto step = run_bounded_step<device::write::ScrollWheelMode>(
            clock, device::write::write_wheel_mode(job.device, *job.wheel_change));
        auto outcome = co_await std::move(step);
        report_wheel_mode_outcome(job.index, *job.wheel_change, outcome);
    }
    if (job.dpi) {
        auto step = run_bounded_step<std::monostate>(clock, dpi_conversation(job.device, *job.dpi));
        auto outcome = co_await std::move(step);
        if (!log_frame_outcome(kDpiWriteLabel, job.index, outcome)) {
            log::debug(kHardwareTarget, "DPI written to device", {{"index", unsigned{job.index}}, {"dpi", unsigned{*job.dpi}}});
        }
    }
    if (job.smartshift) {
        auto step = run_bounded_step<std::monostate>(clock, smartshift_conversation(job.device, *job.smartshift));
        auto outcome = co_await std::move(step);
        if (!log_frame_outcome(kSmartShiftWriteLabel, job.index, outcome)) {
            log::debug(kHardwareTarget, "SmartShift config written",
                       {{"index", unsigned{job.index}}, {"status", fmt::format("{:?}", *job.smartshift)}});
        }
    }
}

// Writes to the same route text share one slot, and each call takes a new generation from it. The
// mutex covers only the lookup and insertion; the shared pointer keeps the slot usable afterwards.
FnLockWriteRegistry::Stamp FnLockWriteRegistry::device_write_generation(const core::hid::DeviceRoute& route) {
    std::shared_ptr<device::write::FnLockWriteSlot> slot;
    {
        std::lock_guard lock(mutex_);
        slot = device::find_light_lock_entry(slots_, core::hid::fmt_device_route(route)).or_insert_with([] {
            return std::make_shared<device::write::FnLockWriteSlot>();
        });
    }
    // Raised after the registry lock is gone; the first stamp of a route text is 1.
    const std::uint64_t generation = slot->next_generation();
    return Stamp{std::move(slot), generation};
}

void write_fn_lock(const HardwareContext& context, const core::hid::DeviceRoute& route, bool on) {
    auto target = hardware_target_for_fn_lock(context, route);
    // Stamped on the calling thread before the detached thread starts, so generations follow the
    // order of the calls and not the order in which threads happen to run. A call that then gets
    // no job has still used up its generation.
    auto stamp = context.fn_lock_writes->device_write_generation(route);
    auto job = prepare_background_write(target, std::string(kFnLockWriteLabel));
    if (!job) return;
    FnLockWriteJob fn_job{std::move(*job), std::move(stamp.slot), stamp.generation, on};
    start_detached_write(kFnLockWriteLabel,
                         [fn_job = std::move(fn_job)]() mutable { run_fn_lock_write(std::move(fn_job)); });
}

void run_fn_lock_write(FnLockWriteJob job) {
    using device::write::FnLockWriteOutcome;
    // The request below takes over the job's handles, so the label and index needed for logging
    // are copied out first. The on flag is a plain bool and can still be read from the job
    // afterwards.
    const std::string label = job.write.label;
    const std::uint8_t index = job.write.index;
    device::write::FnLockWriteRequest request{std::move(job.write.device), std::move(job.write.receiver_access),
                                              std::move(job.write.device_io), std::move(job.slot), job.generation,
                                              job.on};
    auto outcome = block_on_write(label, device::write::write_fn_lock_to_device(std::move(request)));
    if (!outcome) return;
    if (outcome->is<FnLockWriteOutcome::Skipped>()) {
        log_skipped_write(label);
    } else if (outcome->is<FnLockWriteOutcome::TimedOut>()) {
        log_timed_out_write(label, index);
    } else if (outcome->is<FnLockWriteOutcome::Superseded>()) {
        // An ordinary ending when the setting changes again before this write gets its turn, hence
        // a debug line and not the failure log.
        log::debug(kHardwareTarget, "Fn-lock write superseded by a newer one", {{"index", unsigned{index}}, {"on", job.on}});
    } else if (const auto* written = outcome->get_if<FnLockWriteOutcome::Written>()) {
        log::debug(kHardwareTarget, "Fn-lock written",
                   {{"index", unsigned{index}}, {"on", job.on}, {"default", written->state.default_on}});
    } else if (const auto* failed = outcome->get_if<FnLockWriteOutcome::Failed>()) {
        log_failed_write(label, index, failed->error);
    }
}

}  // namespace quilmet::agent_core::hardware
