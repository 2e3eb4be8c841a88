#pragma once
// The button lifecycle worker: follows every press from down to its end and decides when its
// actions run. A click runs when the worker takes the press; a long press runs its short action on
// an early release and its long action once its deadline passed (the worker wakes at least every
// 10 ms, and at the earliest long-press deadline when that comes first); a completed gesture runs
// its action for the press. Everything here belongs to the worker
// thread; the effects go to its sink, which carries them out before it returns.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core::input_runtime {

inline constexpr runtime::Duration BUTTON_WORKER_WAIT = std::chrono::milliseconds(10);

// The live presses, one per (source, control), hashed with a seed of the table's own.
class ActivePressTable {
public:
    struct Key {
        InputSource source;
        LifecycleControl control;
        friend bool operator==(const Key&, const Key&) = default;
    };

    // A random seed.
    ActivePressTable();
    explicit ActivePressTable(std::uint64_t seed);

    ActivePress* find(const Key& key);
    // The entry that was there before, if any.
    std::optional<ActivePress> insert(ActivePress press);
    std::optional<ActivePress> take(const Key& key);
    // Takes out the entries `select` picks, in table order.
    template <class Select>
    std::vector<ActivePress> take_if(Select&& select) {
        std::vector<ActivePress> out;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (select(it->second)) {
                out.push_back(std::move(it->second));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    std::vector<ActivePress> take_all() {
        return take_if([](const ActivePress&) { return true; });
    }
    // The handles of the long presses whose deadline is at or before `now`, in table order.
    std::vector<PressHandle> due_at(runtime::Instant now) const;
    bool any_due_at(runtime::Instant now) const;
    // The earliest deadline of a long press still waiting for it.
    std::optional<runtime::Instant> next_deadline() const;

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    struct Hash {
        std::uint64_t seed;
        std::size_t operator()(const Key& key) const;
    };
    std::unordered_map<Key, ActivePress, Hash> entries_;
};

// Applies one event to the table, handing each effect to `sink` the moment it is made. Presses,
// releases, pulses and completions of a generation other than `generation` are dropped.
void handle_button_event(ActivePressTable& table, ButtonLifecycleEvent event, std::uint64_t generation,
                         LifecycleEffectSink& sink);

// The due pass: stop check, generation check, then, when long presses fell due, a batch of at most
// 128 events (the pending one first) before their long actions fire. True when the worker must end.
bool fire_due_presses(runtime::Receiver<ButtonLifecycleEvent>& events,
                      runtime::Receiver<ButtonWorkerStop>& control, const std::atomic<std::uint64_t>& generation,
                      std::uint64_t& held_generation, ActivePressTable& table,
                      std::optional<ButtonLifecycleEvent> pending, LifecycleEffectSink& sink,
                      const runtime::Clock& clock);

// When the worker's wait for the next event ends: after at most BUTTON_WORKER_WAIT, sooner when a
// long press falls due before that.
runtime::Instant next_button_wake(const ActivePressTable& table, runtime::Instant now);

// The worker's body; returns once it took a stop request (after acknowledging it) or its queue
// closed. Every way out ends all live presses first.
void run_button_worker(runtime::Receiver<ButtonLifecycleEvent> events, runtime::Receiver<ButtonWorkerStop> control,
                       std::shared_ptr<const std::atomic<std::uint64_t>> generation, LifecycleEffectSink& sink,
                       const runtime::Clock& clock);

}  // namespace quilmet::agent_core::input_runtime
