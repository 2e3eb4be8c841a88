#pragma once
// The producers' side of the smooth-scroll worker "quilmet-scroll": its submit handle, the items of
// its bounded output queue and of its unbounded control channel, and the non-blocking submission
// used on the event tap's thread and the capture dispatch.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "quilmet/agent-core/orchestrator/scroll_preferences.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core::input_runtime {

inline constexpr std::string_view kScrollWorkerThread = "quilmet-scroll";
inline constexpr std::string_view kScrollWorkerTarget = "quilmet_agent_core::runtime::scroll::worker";
inline constexpr std::size_t kScrollQueueCapacity = 128;

// How the worker treats a delta. The instant is when the producer took the input.
struct ScrollMode {
    struct Animated {  // smooth scrolling on: eased over 100 ms
        runtime::Instant at;
    };
    struct Phased {  // smooth scrolling off: one frame of a gesture held open for 120 ms
        runtime::Instant at;
    };
    struct Direct {};  // a plain line scroll outside any gesture
    std::variant<Animated, Phased, Direct> value;
};

// One item of the output queue.
struct ScrollOutput {
    struct Delta {
        ScrollMode mode;
        std::uint64_t generation = 0;  // the shared counter when it was submitted
        InputSource source;
        double dx = 0.0;  // lines, horizontal
        double dy = 0.0;  // lines, vertical
    };
    struct Forget {  // drop what the worker keeps for this stream
        InputSource source;
    };
    struct Wake {};  // only makes a waiting worker look at its control channel and counters
    std::variant<Delta, Forget, Wake> item;
};

// The empty acknowledgement of a stop.
using ScrollAck = std::monostate;

// One message of the control channel; never refused while the worker lives.
struct ScrollControl {
    struct Cancel {  // sent instead of Forget when the output queue is full
        SessionKey session;
        std::uint64_t generation = 0;
    };
    struct Stop {
        runtime::OneshotSender<ScrollAck> ack;
    };
    std::variant<Cancel, Stop> message;
};

using ScrollPreferencesCell = std::shared_ptr<orchestrator::ScrollPreferences>;

// The submit handle, copied into every producer. Sending does not change the handle itself, so
// the senders may be used through a const reference.
struct ScrollWorker {
    mutable runtime::Sender<ScrollOutput> queue;
    mutable runtime::UnboundedSender<ScrollControl> control;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::shared_ptr<std::atomic<bool>> alive;
    ScrollPreferencesCell preferences;
};

// What the worker thread owns.
struct ScrollWorkerInputs {
    runtime::Receiver<ScrollOutput> queue;
    runtime::Receiver<ScrollControl> control;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    ScrollPreferencesCell preferences;
};

// A new worker's queue (128 items), control channel and counters (generation 0, alive).
std::pair<ScrollWorker, ScrollWorkerInputs> make_scroll_worker(ScrollPreferencesCell preferences);

// Offers one delta stamped with the current generation; never waits. False, with a warning, when
// the queue is full or the worker is gone: the caller then takes its own path.
bool submit_scroll_output(const ScrollWorker& worker, const InputSource& source, const ScrollMode& mode, double dx,
                          double dy);

// Offers a Wake item and ignores a full or closed queue.
void send_scroll_control(runtime::Sender<ScrollOutput>& queue);

}  // namespace quilmet::agent_core::input_runtime
