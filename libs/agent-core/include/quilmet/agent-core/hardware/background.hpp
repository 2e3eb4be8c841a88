#pragma once
// The background write frame. A starter resolves the target on the caller's thread (logging
// "background write skipped" when it cannot) and hands the job to an unnamed, detached thread of
// its own. There the write gets a single-threaded runtime for itself, waits for a shared receiver
// lease without a bound, looks at the device I/O gate again, runs its device conversation under a
// 5 s deadline that starts once the lease is held, and logs exactly one outcome.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/core/error.hpp"
#include "quilmet/device/write/frame.hpp"
#include "quilmet/hidpp/deadline.hpp"

namespace quilmet::agent_core::hardware {

inline constexpr std::string_view kHardwareTarget = "quilmet_agent_core::hardware";
inline constexpr std::chrono::seconds kBackgroundWriteDeadline{5};

// How one write's device conversation ended.
template <class T>
struct WriteOutcome {
    struct Done {
        T value;
    };
    struct Failed {
        core::CoreError error;
    };
    struct TimedOut {};
    struct Skipped {};
    std::variant<Done, Failed, TimedOut, Skipped> value;
};

// What a write's thread is given and owns until it ends.
struct WriteJob {
    ResolvedDevice device;
    std::string label;
    device::ReceiverAccess receiver_access;
    runtime::DeviceIoGateReceiver device_io;
    std::uint8_t index = 0;
};

// The runtime of one background write; a warning and nothing when it cannot be built.
std::unique_ptr<asio::io_context> report_runtime_init_failure(std::string_view label);

// On the caller's thread: the job, or nothing after logging "background write skipped" with the
// route, the label and the reason.
std::optional<WriteJob> prepare_background_write(const HardwareTarget& target, std::string label);

// Runs `body` on a new unnamed, detached thread that catches everything it throws. A thread that
// cannot be made is logged and counts as not started (false).
bool start_detached_write(std::string_view label, std::function<void()> body);

// One device conversation under a fresh 5 s deadline on `clock`, looked at before the deadline.
template <class T>
asio::awaitable<WriteOutcome<T>> run_bounded_step(const runtime::Clock& clock,
                                                  asio::awaitable<device::write::WriteResult<T>> conversation) {
    auto bounded = hidpp::with_deadline_write_first(clock, clock.now() + kBackgroundWriteDeadline, std::move(conversation));
    auto result = co_await std::move(bounded);
    if (!result) co_return WriteOutcome<T>{typename WriteOutcome<T>::TimedOut{}};
    if (!*result) co_return WriteOutcome<T>{typename WriteOutcome<T>::Failed{std::move(*result).error()}};
    co_return WriteOutcome<T>{typename WriteOutcome<T>::Done{std::move(**result)}};
}

// The lease, the second gate check and the deadline around `conversation` (called with the
// resolved device, returning an awaitable WriteResult<T>). The lease is released before the
// outcome is returned, and when the future is dropped half-way.
template <class T, class Conversation>
asio::awaitable<WriteOutcome<T>> run_write_frame(const WriteJob& job, Conversation conversation) {
    // Named first: g++ 12 can destroy a by-value argument built inside a co_await twice.
    auto acquire = device::acquire_receiver_access_shared(job.receiver_access);
    auto lease = co_await std::move(acquire);
    if (!runtime::device_io_resumed_now(job.device_io)) co_return WriteOutcome<T>{typename WriteOutcome<T>::Skipped{}};
    auto step = run_bounded_step<T>(job.device.channel->clock(), conversation(job.device));
    co_return co_await std::move(step);
}

// Builds the runtime, runs `future` on it to its end and drops the runtime; nothing when the
// runtime could not be built.
template <class T>
std::optional<T> block_on_write(std::string_view label, asio::awaitable<T> future) {
    auto io = report_runtime_init_failure(label);
    if (!io) return std::nullopt;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(*io, std::move(future), [&](std::exception_ptr e, T value) {
        if (e) {
            failure = e;
            return;
        }
        out.emplace(std::move(value));
    });
    io->run();
    io.reset();
    if (failure) std::rethrow_exception(failure);
    return out;
}

// The frame's records for Skipped, TimedOut and Failed; false for Done, which the write kind
// reports itself.
template <class T>
bool log_frame_outcome(std::string_view label, std::uint8_t index, const WriteOutcome<T>& outcome);

void log_skipped_write(std::string_view label);
void log_timed_out_write(std::string_view label, std::uint8_t index);
void log_failed_write(std::string_view label, std::uint8_t index, const core::CoreError& error);

template <class T>
bool log_frame_outcome(std::string_view label, std::uint8_t index, const WriteOutcome<T>& outcome) {
    using O = WriteOutcome<T>;
    if (std::holds_alternative<typename O::Skipped>(outcome.value)) {
        log_skipped_write(label);
    } else if (std::holds_alternative<typename O::TimedOut>(outcome.value)) {
        log_timed_out_write(label, index);
    } else if (const auto* failed = std::get_if<typename O::Failed>(&outcome.value)) {
        log_failed_write(label, index, failed->error);
    } else {
        return false;
    }
    return true;
}

}  // namespace quilmet::agent_core::hardware
