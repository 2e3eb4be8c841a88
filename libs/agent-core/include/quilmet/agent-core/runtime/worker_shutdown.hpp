#pragma once
// Stopping the input runtime's two workers. Each is asked on its control channel with a stop that
// carries an acknowledgement channel; the owner waits 1 s on the runtime's clock for the answer,
// then joins the thread, or warns and detaches it so that the agent's exit is never held up.
// On exit the input hook stops first, then the scroll worker, then the button worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "quilmet/agent-core/runtime/button_worker.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/runtime/scroll.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/joinable_thread.hpp"

namespace quilmet::agent_core::input_runtime {

inline constexpr runtime::Duration kWorkerShutdownDeadline = std::chrono::seconds(1);
inline constexpr std::string_view kButtonWorkerThread = "quilmet-buttons";

// What the button worker thread owns.
struct ButtonWorkerInputs {
    runtime::Receiver<ButtonLifecycleEvent> events;
    runtime::Receiver<ButtonWorkerStop> control;
    std::shared_ptr<const std::atomic<std::uint64_t>> generation;
};

// The entry of "quilmet-buttons": the worker loop, carrying out its effects through `sink`.
void button_worker_thread_main(ButtonWorkerInputs inputs, LifecycleEffectSink& sink, const runtime::Clock& clock);

template <class Handle>
struct WorkerControl;
template <>
struct WorkerControl<ScrollWorker> {
    using type = runtime::UnboundedSender<ScrollControl>;
};
template <>
struct WorkerControl<ButtonLifecycle> {
    using type = runtime::UnboundedSender<ButtonWorkerStop>;
};

template <class Handle>
class WorkerOwner;

void shutdown_scroll_worker(WorkerOwner<ScrollWorker>& owner);
void shutdown_button_worker(WorkerOwner<ButtonLifecycle>& owner);

// What the runtime keeps of a worker in order to stop it. Dropping it runs the shutdown; a moved-from
// or stopped owner holds no thread, so its shutdown returns at once.
template <class Handle>
class WorkerOwner {
public:
    WorkerOwner(Handle handle_, typename WorkerControl<Handle>::type control_, runtime::JoinableThread thread_,
                const runtime::Clock& clock_)
        : handle(std::move(handle_)), control(std::move(control_)), thread(std::move(thread_)), clock(&clock_) {}
    WorkerOwner(WorkerOwner&& other) noexcept
        : handle(std::move(other.handle)),
          control(std::move(other.control)),
          thread(std::exchange(other.thread, std::nullopt)),
          clock(other.clock) {}
    WorkerOwner& operator=(WorkerOwner&&) = delete;
    WorkerOwner(const WorkerOwner&) = delete;
    ~WorkerOwner() { shutdown_worker(*this); }

    Handle handle;
    typename WorkerControl<Handle>::type control;
    std::optional<runtime::JoinableThread> thread;  // taken by the first shutdown
    const runtime::Clock* clock;
};

// Clears `alive`, raises the generation so that everything still queued is dropped, sends the stop
// and a Wake, and waits up to 1 s for the acknowledgement.
void shutdown_scroll_worker(WorkerOwner<ScrollWorker>& owner);
inline void shutdown_worker(WorkerOwner<ScrollWorker>& owner) { shutdown_scroll_worker(owner); }

// Clears `alive` (the queued events stay for the worker), sends the stop and waits up to 1 s for the
// acknowledgement.
void shutdown_button_worker(WorkerOwner<ButtonLifecycle>& owner);
inline void shutdown_worker(WorkerOwner<ButtonLifecycle>& owner) { shutdown_button_worker(owner); }

}  // namespace quilmet::agent_core::input_runtime
