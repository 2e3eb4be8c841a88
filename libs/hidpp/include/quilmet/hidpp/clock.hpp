#pragma once
// The stack's time: deadlines, the late-reply window and timers go through the runtime's
// injectable Clock, so tests drive time by hand.

#include <asio/awaitable.hpp>

#include "quilmet/runtime/clock.hpp"

namespace quilmet::hidpp {

using TimePoint = runtime::Instant;
using Duration = runtime::Duration;

// Completes at or after `deadline` (true), or early when cancelled (false).
asio::awaitable<bool> sleep_until(const runtime::Clock& clock, TimePoint deadline);

}  // namespace quilmet::hidpp
