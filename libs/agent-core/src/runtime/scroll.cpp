/*
 * Builds the two ends of the smooth-scroll worker and feeds its bounded queue. Both ends share one
 * generation counter, and each delta carries the value read at submission, which lets the worker
 * drop deltas from an earlier generation. Control messages travel on a separate unbounded channel,
 * so they get through even when the queue is full.
 */
#include "quilmet/agent-core/runtime/scroll.hpp"

#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::input_runtime {

std::pair<ScrollWorker, ScrollWorkerInputs> make_scroll_worker(ScrollPreferencesCell preferences) {
    auto [queue_tx, queue_rx] = runtime::channel<ScrollOutput>(kScrollQueueCapacity);
    auto [control_tx, control_rx] = runtime::unbounded_channel<ScrollControl>();
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    // The generation is copied here and moved only into the inputs below, so both ends see the
    // same counter.
    ScrollWorker worker{std::move(queue_tx), std::move(control_tx), generation, std::move(alive), preferences};
    ScrollWorkerInputs inputs{std::move(queue_rx), std::move(control_rx), std::move(generation),
                              std::move(preferences)};
    return {std::move(worker), std::move(inputs)};
}

// Never waits: a full or closed queue loses the delta and returns false.
bool submit_scroll_output(const ScrollWorker& worker, const InputSource& source, const ScrollMode& mode, double dx,
                          double dy) {
    ScrollOutput::Delta delta{mode, worker.generation->load(std::memory_order_acquire), source, dx, dy};
    auto sent = worker.queue.try_send(ScrollOutput{std::move(delta)});
    if (sent) return true;
    if (sent.error().kind == runtime::TrySendErrorKind::Full) {
        log::warn(kScrollWorkerTarget, "scroll output queue full — input rejected");
    } else {
        log::warn(kScrollWorkerTarget, "scroll output worker unavailable — input rejected");
    }
    return false;
}

void send_scroll_control(runtime::Sender<ScrollOutput>& queue) {
    (void)queue.try_send(ScrollOutput{ScrollOutput::Wake{}});
}

}  // namespace quilmet::agent_core::input_runtime
