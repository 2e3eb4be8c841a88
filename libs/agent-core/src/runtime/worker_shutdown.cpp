/*
 * Runs the button worker's thread body and shuts both input workers down within a deadline. Each
 * shutdown takes the thread out of its owner, clears the alive flag, sends a stop message with a
 * one-shot acknowledgement, and then joins or detaches. A late worker is detached, so shutdown
 * does not block on it without limit.
 */
#include "quilmet/agent-core/runtime/worker_shutdown.hpp"

#include <string_view>

#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::input_runtime {

namespace {

struct ShutdownTexts {
    std::string_view target;
    std::string_view panicked;
    std::string_view late;
};

constexpr ShutdownTexts kButtonTexts{kButtonWorkerTarget, "button lifecycle worker panicked during shutdown",
                                     "button lifecycle worker did not shut down before the deadline"};
constexpr ShutdownTexts kScrollTexts{kScrollWorkerTarget, "smooth-scroll worker panicked during shutdown",
                                     "smooth-scroll worker did not shut down before the deadline"};

// Waits for the acknowledgement, then joins (warning when the thread ended by an exception) or
// detaches (warning that it was late).
template <class Ack>
void finish_shutdown(runtime::JoinableThread thread, runtime::OneshotReceiver<Ack>& ack, const runtime::Clock& clock,
                     const ShutdownTexts& texts) {
    if (ack.recv_until(clock, clock.now() + kWorkerShutdownDeadline)) {
        if (thread.join()) log::warn(texts.target, texts.panicked);
        return;
    }
    log::warn(texts.target, texts.late);
    thread.detach();
}

}  // namespace

void button_worker_thread_main(ButtonWorkerInputs inputs, LifecycleEffectSink& sink, const runtime::Clock& clock) {
    run_button_worker(std::move(inputs.events), std::move(inputs.control), std::move(inputs.generation), sink, clock);
}

void shutdown_button_worker(WorkerOwner<ButtonLifecycle>& owner) {
    // The exchange below empties the owner, so a second call returns here.
    if (!owner.thread) return;
    runtime::JoinableThread thread = std::move(*std::exchange(owner.thread, std::nullopt));
    owner.handle.alive->store(false, std::memory_order_release);
    auto [ack_tx, ack_rx] = runtime::oneshot<ButtonWorkerAck>();
    // A refused stop means that nobody is receiving, so no acknowledgement can come; the thread is
    // joined and its result ignored.
    if (!owner.control.send(ButtonWorkerStop{std::move(ack_tx)})) {
        (void)thread.join();
        return;
    }
    finish_shutdown(std::move(thread), ack_rx, *owner.clock, kButtonTexts);
}

void shutdown_scroll_worker(WorkerOwner<ScrollWorker>& owner) {
    if (!owner.thread) return;
    runtime::JoinableThread thread = std::move(*std::exchange(owner.thread, std::nullopt));
    owner.handle.alive->store(false, std::memory_order_release);
    // Scroll deltas still queued carry the old generation, so the worker discards them once it has
    // refreshed.
    owner.handle.generation->fetch_add(1, std::memory_order_seq_cst);
    auto [ack_tx, ack_rx] = runtime::oneshot<ScrollAck>();
    if (!owner.control.send(ScrollControl{ScrollControl::Stop{std::move(ack_tx)}})) {
        // The worker has already ended: its end, whatever it was, is not news.
        (void)thread.join();
        return;
    }
    // The wake must follow the stop: sent first, it could be consumed before the stop arrives,
    // leaving the worker asleep on its queue. If the queue is full the wake is lost, but the items
    // in it already keep the worker from blocking.
    send_scroll_control(owner.handle.queue);
    finish_shutdown(std::move(thread), ack_rx, *owner.clock, kScrollTexts);
}

}  // namespace quilmet::agent_core::input_runtime
