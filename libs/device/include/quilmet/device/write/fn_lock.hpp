#pragma once
// A keyboard's Fn-lock over FnInversionForMultiHostDevices (0x40A3, preferred; its calls carry
// the host, the current one from HostsInfo 0x1815) or FnInversionWithDefaultState (0x40A2).
// Both hold an inversion state that is the negation of the Fn-lock: on is written as 0.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "quilmet/device/receiver_access.hpp"
#include "quilmet/device/write/frame.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/fifo_lock.hpp"

namespace quilmet::device::write {

inline constexpr std::uint16_t kHostsInfoFeatureId = 0x1815;
inline constexpr std::uint16_t kFnInversionDefaultStateFeatureId = 0x40A2;
inline constexpr std::uint16_t kFnInversionMultiHostFeatureId = 0x40A3;
// The host byte of "no host": the current host when sent, none when answered.
inline constexpr std::uint8_t kNoHost = 0xFF;

// What the device reports: the Fn-lock now, and that of its default state.
struct FnLockState {
    bool on = false;
    bool default_on = false;  // "default" in log fields
    friend bool operator==(const FnLockState&, const FnLockState&) = default;
};

struct FnLockFeature {
    struct MultiHost {
        std::shared_ptr<hidpp::feature::FnInversionForMultiHostDevices> handle;
        std::optional<std::uint8_t> host;  // none: 0xFF on the wire
    };
    struct DefaultState {
        std::shared_ptr<hidpp::feature::FnInversionWithDefaultState> handle;
    };
    std::variant<MultiHost, DefaultState> value;

    bool is_multi_host() const { return std::holds_alternative<MultiHost>(value); }
    std::uint16_t feature_id() const {
        return is_multi_host() ? kFnInversionMultiHostFeatureId : kFnInversionDefaultStateFeatureId;
    }
};

// 0x40A3 (with the current host when `host_lookup` names the operation to blame for a failed
// HostsInfo call; a device without HostsInfo has none), else 0x40A2 only when 0x40A3 is absent:
// any other failure of the 0x40A3 path is the result.
asio::awaitable<WriteResult<FnLockFeature>> resolve_fn_lock_feature(hidpp::Device& device,
                                                                    std::optional<core::HidppOperation> host_lookup);

// Sets the Fn-lock; the state after the set must be the one asked for. The state the device
// answered with.
asio::awaitable<WriteResult<FnLockState>> set_device_fn_lock(ResolvedDevice target, bool on);

// Reads it, without HostsInfo (0x40A3 is asked for host 0xFF).
asio::awaitable<WriteResult<FnLockState>> read_device_fn_lock(ResolvedDevice target);

// One device's Fn-lock writes: the lock held for the whole of one write, and the generation the
// newest started write took. A write that finds a newer generation once it holds the lock sends
// nothing, so only the newest of a burst reaches the device.
struct FnLockWriteSlot {
    std::shared_ptr<runtime::FifoLock> lock = std::make_shared<runtime::FifoLock>();
    std::atomic<std::uint64_t> generation{0};

    // The generation of a write being started now.
    std::uint64_t next_generation() { return generation.fetch_add(1, std::memory_order_acq_rel) + 1; }
};

struct FnLockWriteOutcome {
    struct Skipped {};
    struct TimedOut {};
    struct Superseded {};
    struct Written {
        FnLockState state;
    };
    struct Failed {
        core::CoreError error;
    };
    std::variant<Skipped, TimedOut, Superseded, Written, Failed> value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
};

// Under the slot's lock: superseded (nothing sent) when a newer write took a later generation,
// else the set's answer. Never skipped or timed out.
asio::awaitable<FnLockWriteOutcome> write_fn_lock_if_current(std::shared_ptr<FnLockWriteSlot> slot,
                                                             std::uint64_t generation, ResolvedDevice target, bool on);

inline constexpr runtime::Duration kFnLockWriteTimeout = std::chrono::seconds(5);

struct FnLockWriteRequest {
    ResolvedDevice target;
    ReceiverAccess access;
    runtime::DeviceIoGateReceiver device_io;
    std::shared_ptr<FnLockWriteSlot> slot;
    std::uint64_t generation = 0;
    bool on = false;
};

// The background write: a shared receiver lease (no bound), the I/O gate, then 5 s on the
// channel's clock over the lock wait and the traffic. The lease goes last on every way out.
asio::awaitable<FnLockWriteOutcome> write_fn_lock_to_device(FnLockWriteRequest request);

}  // namespace quilmet::device::write
