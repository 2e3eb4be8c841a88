#pragma once
// Resetting one capture session's input state: its button lifecycles end, the scroll worker forgets
// its stream, and the capture dispatch drops what it keeps for it.

#include <functional>

#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/runtime/scroll.hpp"

namespace quilmet::agent_core::input_runtime {

// Ends every lifecycle of `source`; they end as SourceEnded. Never waits.
void cancel_source_lifecycles(const ButtonLifecycle& lifecycle, const InputSource& source);

// Ends every lifecycle of `source` (they end as SourceEnded) and makes the scroll worker forget its
// stream: a Forget on the output queue, or, while that queue is full, a Cancel on the control
// channel followed by a Wake. Last it calls `forget_dispatch_entries`, through which the capture
// dispatch removes the source's entries from its own per-device tables. Never waits.
void reset_session_input_state(const ButtonLifecycle& lifecycle, const ScrollWorker& scroll, const InputSource& source,
                               const std::function<void(const InputSource&)>& forget_dispatch_entries);

}  // namespace quilmet::agent_core::input_runtime
