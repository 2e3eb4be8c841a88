#pragma once
// The background writes of the hardware context, each a starter (caller's thread, returns at
// once) and a thread body (blocks until the write has logged its one outcome): DPI, SmartShift
// toggle, wheel mode and Fn lock.

#include <cstdint>
#include <memory>
#include <string_view>

#include "quilmet/agent-core/hardware/background.hpp"
#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/core/hid/smartshift.hpp"
#include "quilmet/core/hidpp_types.hpp"
#include "quilmet/device/write/fn_lock.hpp"
#include "quilmet/device/write/hires_wheel.hpp"

namespace quilmet::agent_core::hardware {

inline constexpr std::string_view kDpiWriteLabel = "DPI write";
inline constexpr std::string_view kSmartShiftToggleLabel = "SmartShift toggle";
inline constexpr std::string_view kWheelModeWriteLabel = "wheel mode write";
inline constexpr std::string_view kFnLockWriteLabel = "Fn-lock write";

// DPI: "DPI written to device" with the index and the value.
void start_dpi_write(const HardwareTarget& target, std::uint16_t dpi);
void write_dpi_in_background(WriteJob job, std::uint16_t dpi);

// SmartShift: reads the wheel's mode and writes the other one, one retry after a transient error.
void toggle_smartshift_in_background(const HardwareTarget& target);
void run_smartshift_toggle(WriteJob job);

// Wheel mode: native reporting with the change's resolution and inversion.
void start_wheel_mode_write(const HardwareTarget& target, device::write::WheelModeChange change);
void run_wheel_mode_write(WriteJob job, device::write::WheelModeChange change);
// The one record of a wheel write that was not skipped (also the volatile re-apply's wheel step).
void report_wheel_mode_outcome(std::uint8_t index, const device::write::WheelModeChange& change,
                               const WriteOutcome<device::write::ScrollWheelMode>& outcome);

// Volatile re-apply: wheel mode, DPI and SmartShift written again to a device that came back, one
// after the other under one shared lease, each step with its own 5 s; a failed step does not stop
// the next.
inline constexpr std::string_view kVolatileReapplyLabel = "volatile reapply";
inline constexpr std::string_view kSmartShiftWriteLabel = "SmartShift write";

struct VolatileReapplyJob {
    runtime::DeviceIoGateReceiver device_io;
    ResolvedDevice device;
    device::ReceiverAccess receiver_access;
    std::optional<device::write::WheelModeChange> wheel_change;
    std::optional<std::uint16_t> dpi;
    std::uint8_t index = 0;
    std::optional<core::SmartShiftStatus> smartshift;
};

void start_volatile_reapply(VolatileReapplyJob job);
void run_volatile_reapply(VolatileReapplyJob job);
asio::awaitable<void> reapply_dpi_and_smartshift(const VolatileReapplyJob& job);

// Fn lock: the newest submission of a device wins (the registry is the context's fn_lock_writes).
struct FnLockWriteJob {
    WriteJob write;
    std::shared_ptr<device::write::FnLockWriteSlot> slot;
    std::uint64_t generation = 0;
    bool on = false;
};

// Stamps first (so a submission that is then skipped still supersedes older queued ones), then
// resolves over the keyboard session's channel and starts the write's thread.
void write_fn_lock(const HardwareContext& context, const core::hid::DeviceRoute& route, bool on);
void run_fn_lock_write(FnLockWriteJob job);

}  // namespace quilmet::agent_core::hardware
