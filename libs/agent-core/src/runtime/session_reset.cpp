/*
 * Clears what one input source has left behind: its button lifecycles, its scroll state and,
 * through a callback, its dispatch entries.
 */
#include "quilmet/agent-core/runtime/session_reset.hpp"

namespace quilmet::agent_core::input_runtime {

void cancel_source_lifecycles(const ButtonLifecycle& lifecycle, const InputSource& source) {
    (void)submit_button_event(lifecycle, ButtonLifecycleEvent{lifecycle_event::CancelSource{source}});
}

void reset_session_input_state(const ButtonLifecycle& lifecycle, const ScrollWorker& scroll, const InputSource& source,
                               const std::function<void(const InputSource&)>& forget_dispatch_entries) {
    cancel_source_lifecycles(lifecycle, source);

    // Read before queueing, so a fallback cancel carries the generation current when the reset
    // began.
    auto generation = scroll.generation->load(std::memory_order_acquire);
    auto forgot = scroll.queue.try_send(ScrollOutput{ScrollOutput::Forget{source}});
    if (!forgot && forgot.error().kind == runtime::TrySendErrorKind::Full) {
        // The control channel is never full: the cancel reaches the worker before its next item.
        if (const auto* session = std::get_if<SessionKey>(&source.value)) {
            // Forget would have followed the source's queued deltas. Cancel overtakes them, so the
            // worker records the epoch and drops them when they come up.
            if (scroll.control.send(ScrollControl{ScrollControl::Cancel{*session, generation}})) {
                send_scroll_control(scroll.queue);
            }
        }
    }

    // The callback is optional; an empty function is skipped.
    if (forget_dispatch_entries) forget_dispatch_entries(source);
}

}  // namespace quilmet::agent_core::input_runtime
