#pragma once
// The one bound of a device operation that has no channel deadline of its own: 5 s from the
// moment the wrapper first runs, so time spent waiting for a lock before it does not count.

#include <asio/awaitable.hpp>

#include <chrono>
#include <utility>

#include "quilmet/core/error.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent_core::hardware {

inline constexpr std::chrono::seconds kDeviceDeadline{5};

// The future's result, or RequestTimedOut { operation } once 5 s have passed; the future is then
// dropped, which abandons whatever it was waiting for.
template <class T>
asio::awaitable<Result<T, core::CoreError>> with_device_deadline(const runtime::Clock& clock,
                                                                 core::HidppOperation operation,
                                                                 asio::awaitable<Result<T, core::CoreError>> future) {
    const runtime::Instant deadline = clock.now() + kDeviceDeadline;
    auto raced = hidpp::with_deadline_write_first(clock, deadline, std::move(future));
    auto result = co_await std::move(raced);
    if (!result) co_return err(core::CoreError(core::CoreError::RequestTimedOut{operation}));
    co_return std::move(*result);
}

}  // namespace quilmet::agent_core::hardware
