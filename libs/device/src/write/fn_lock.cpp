/*
 * Reads and writes the fn-lock state of a keyboard, using the multi-host feature when the device
 * has it and the basic one otherwise. Both are called through one helper that arranges the
 * parameters and decodes the answer for the feature in use. Queued writes add a layer on top: a
 * request takes shared receiver access, checks that device I/O is running, then waits for its
 * slot's lock and writes only if its generation is still the slot's current one. Lock wait and
 * write share one deadline.
 */
#include "quilmet/device/write/fn_lock.hpp"

#include "quilmet/device/operation_error.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device::write {

namespace {

constexpr std::string_view kLogTarget = "quilmet_device::write::fn_lock";
constexpr std::uint8_t kReadFunction = 0;
constexpr std::uint8_t kSetFunction = 1;
constexpr std::uint8_t kHostInfoFunction = 0;

using Op = core::HidppOperation;

// A feature call's answer as the state it reports; a state byte other than 0 or 1 makes the
// answer undecodable.
Result<FnLockState, hidpp::FeatureError> decode_state(const FnLockFeature& feature, const hidpp::V20Message& reply) {
    // A multi-host answer has one byte ahead of the state, so state and default sit at 1 and 2
    // instead of 0 and 1.
    const std::size_t at = feature.is_multi_host() ? 1 : 0;
    const std::uint8_t state = reply.param(at);
    const std::uint8_t default_state = reply.param(at + 1);
    if (state > 1 || default_state > 1) return err(hidpp::FeatureError(hidpp::FeatureError::UnsupportedResponse{}));
    // The wire value is inverted: 0 means on and 1 means off, which matches the value that
    // set_device_fn_lock sends.
    return FnLockState{state == 0, default_state == 0};
}

// One call of the feature's read or set function, decoded; failures name `op`.
asio::awaitable<WriteResult<FnLockState>> call_fn_lock(const FnLockFeature& feature, std::uint8_t function,
                                                       std::optional<std::uint8_t> state, Op op) {
    std::array<std::uint8_t, 3> params{};
    hidpp::FeatureHandle handle = std::visit([](const auto& f) -> hidpp::FeatureHandle { return *f.handle; }, feature.value);
    if (const auto* multi = std::get_if<FnLockFeature::MultiHost>(&feature.value)) {
        // The parameters are host then state here, but state alone in the basic feature. A real
        // host is named only when setting; a read, or a set whose host is not known, sends
        // kNoHost.
        params[0] = function == kSetFunction ? multi->host.value_or(kNoHost) : kNoHost;
        params[1] = state.value_or(0);
    } else {
        params[0] = state.value_or(0);
    }
    auto reply = co_await hidpp::call_feature_function(std::move(handle), function, params);
    if (!reply) co_return err(map_feature_call_error(std::move(reply).error(), op, feature.feature_id()));
    auto decoded = decode_state(feature, *reply);
    if (!decoded) co_return err(map_feature_call_error(std::move(decoded).error(), op, feature.feature_id()));
    co_return *decoded;
}

// The current host from HostsInfo byte 3 (0 in a short answer); none for 0xFF or without HostsInfo.
asio::awaitable<WriteResult<std::optional<std::uint8_t>>> current_host(hidpp::Device& device, Op op) {
    auto hosts = co_await resolve_feature<hidpp::feature::HostsInfo>(device);
    if (!hosts) {
        // A device without HostsInfo is an ordinary case and yields no host. Any other error is
        // passed on, so a failed lookup is not mistaken for a missing feature.
        if (hosts.error() == core::CoreError(core::CoreError::FeatureUnsupported{kHostsInfoFeatureId})) {
            co_return std::optional<std::uint8_t>();
        }
        co_return err(std::move(hosts).error());
    }
    const hidpp::FeatureHandle handle = **hosts;
    auto info = co_await hidpp::call_feature_function(handle, kHostInfoFunction, {0, 0, 0});
    if (!info) co_return err(map_feature_call_error(std::move(info).error(), op, kHostsInfoFeatureId));
    const std::uint8_t host = info->param(3);
    if (host == kNoHost) co_return std::optional<std::uint8_t>();
    co_return std::optional<std::uint8_t>(host);
}

}  // namespace

// The optional operation does two jobs: its presence asks for the current host to be looked up,
// and its value labels errors from that lookup. It has no effect when the device has only the
// basic feature.
asio::awaitable<WriteResult<FnLockFeature>> resolve_fn_lock_feature(hidpp::Device& device,
                                                                    std::optional<core::HidppOperation> host_lookup) {
    auto multi = co_await resolve_feature<hidpp::feature::FnInversionForMultiHostDevices>(device);
    if (multi) {
        FnLockFeature::MultiHost feature{std::move(multi).value(), std::nullopt};
        if (host_lookup) {
            auto host = co_await current_host(device, *host_lookup);
            if (!host) co_return err(std::move(host).error());
            feature.host = *host;
        }
        co_return FnLockFeature{std::move(feature)};
    }
    // Only an absent 0x40A3 falls back: a device that failed the lookup is not asked again.
    if (multi.error() != core::CoreError(core::CoreError::FeatureUnsupported{kFnInversionMultiHostFeatureId})) {
        co_return err(std::move(multi).error());
    }
    auto basic = co_await resolve_feature<hidpp::feature::FnInversionWithDefaultState>(device);
    if (!basic) co_return err(std::move(basic).error());
    co_return FnLockFeature{FnLockFeature::DefaultState{std::move(basic).value()}};
}

asio::awaitable<WriteResult<FnLockState>> set_device_fn_lock(ResolvedDevice target, bool on) {
    const std::uint8_t index = target.device_index;
    auto device = co_await open_write_device(std::move(target.channel), index);
    if (!device) co_return err(std::move(device).error());
    auto feature = co_await resolve_fn_lock_feature(*device, Op::WriteFnLock);
    if (!feature) co_return err(std::move(feature).error());
    auto state = co_await call_fn_lock(*feature, kSetFunction, on ? 0 : 1, Op::WriteFnLock);
    if (!state) co_return err(std::move(state).error());
    // The answer to the set call must report the requested state. Turning the lock on sends 0 and
    // expects 0 back; an answer of 1 is an error even though the call itself succeeded.
    if (state->on != on) co_return err(core::CoreError::UnsupportedResponse{Op::WriteFnLock, feature->feature_id()});
    log::debug(kLogTarget, "fn-lock written", {{"index", unsigned{index}}, {"on", on}});
    co_return *state;
}

asio::awaitable<WriteResult<FnLockState>> read_device_fn_lock(ResolvedDevice target) {
    const std::uint8_t index = target.device_index;
    auto device = co_await open_write_device(std::move(target.channel), index);
    if (!device) co_return err(std::move(device).error());
    // No host lookup is requested, as a read sends kNoHost in any case and the extra calls would
    // be wasted.
    auto feature = co_await resolve_fn_lock_feature(*device, std::nullopt);
    if (!feature) co_return err(std::move(feature).error());
    co_return co_await call_fn_lock(*feature, kReadFunction, std::nullopt, Op::ReadFnLock);
}

// Writes that share a slot run one at a time, and one that has been overtaken is dropped without
// touching the device.
asio::awaitable<FnLockWriteOutcome> write_fn_lock_if_current(std::shared_ptr<FnLockWriteSlot> slot,
                                                             std::uint64_t generation, ResolvedDevice target, bool on) {
    auto guard = co_await slot->lock->lock_unless_cancelled();
    if (!guard) co_return FnLockWriteOutcome{FnLockWriteOutcome::Superseded{}};  // only when cancelled
    // The generation is compared only once the lock is held, because it may have moved on during
    // the wait: a request of generation 4 that finds 5 here gives up as Superseded.
    if (slot->generation.load(std::memory_order_acquire) != generation) {
        co_return FnLockWriteOutcome{FnLockWriteOutcome::Superseded{}};
    }
    auto state = co_await set_device_fn_lock(std::move(target), on);
    guard->release();
    if (!state) co_return FnLockWriteOutcome{FnLockWriteOutcome::Failed{std::move(state).error()}};
    co_return FnLockWriteOutcome{FnLockWriteOutcome::Written{*state}};
}

asio::awaitable<FnLockWriteOutcome> write_fn_lock_to_device(FnLockWriteRequest request) {
    auto acquire = acquire_receiver_access_shared(request.access);
    auto lease = co_await std::move(acquire);
    // Checked after the access lease is granted, since device I/O may have been suspended while
    // this request was waiting for it.
    if (!runtime::device_io_resumed_now(request.device_io)) co_return FnLockWriteOutcome{FnLockWriteOutcome::Skipped{}};
    // This must come before the clock is taken below, which dereferences the channel.
    if (!request.target.channel) {
        co_return FnLockWriteOutcome{
            FnLockWriteOutcome::Failed{core::CoreError::DeviceUnreachable{request.target.device_index}}};
    }
    // The clock outlives the channel, which the write below may be the last to hold.
    const runtime::Clock& clock = request.target.channel->clock();
    // The time limit starts after the lease is granted, so waiting for receiver access does not
    // use it up, but waiting for the slot's lock does.
    const auto deadline = clock.now() + kFnLockWriteTimeout;
    auto write =
        write_fn_lock_if_current(std::move(request.slot), request.generation, std::move(request.target), request.on);
    auto bounded = hidpp::with_deadline_write_first(clock, deadline, std::move(write));
    auto outcome = co_await std::move(bounded);
    lease.release();
    // An empty outcome means the deadline passed. A write that failed by itself arrives as a
    // Failed outcome and is returned unchanged below.
    if (!outcome) co_return FnLockWriteOutcome{FnLockWriteOutcome::TimedOut{}};
    co_return std::move(*outcome);
}

}  // namespace quilmet::device::write
