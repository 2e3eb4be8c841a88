/*
 * Runs the lifecycle of button presses: events open, complete and end entries in a table, and a
 * sink carries out the resulting effects. The worker loop waits for the next event or the nearest
 * long-press deadline and fires what is due in between. A change of the shared generation ends the
 * open presses, and events from another generation can't open or release one. A stop or a closed
 * event channel ends the remaining presses before the loop returns.
 */
#include "quilmet/agent-core/runtime/button_worker.hpp"

#include <random>
#include <utility>

namespace quilmet::agent_core::input_runtime {

namespace {

namespace ev = lifecycle_event;
namespace fx = lifecycle_effect;

// One source and control have at most one open press. The id in the handle tells successive
// presses of the same control apart.
ActivePressTable::Key key_of(const PressHandle& press) { return {press.source, press.control}; }

const press_plan::LongPress* long_press_of(const ActivePress& press) {
    return std::get_if<press_plan::LongPress>(&press.plan);
}

// Fires the long action of a long press, which then fires nothing more.
void fire_long_action(ActivePress& press, const press_plan::LongPress& long_press, LifecycleEffectSink& sink) {
    // Copied first because long_press refers into press.plan, which the next line overwrites. The
    // plan changes before the effect is sent, so the press is no longer due when it is looked at
    // again.
    core::binding::Action long_action = long_press.long_action;
    press.plan = press_plan::LongFired{};
    sink.apply_lifecycle_effect(fx::FireAction{std::move(long_action), press});
}

bool is_due(const ActivePress& press, runtime::Instant now) {
    const auto* long_press = long_press_of(press);
    // A deadline equal to now already counts as due.
    return long_press && long_press->deadline <= now;
}

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

void end_all(std::vector<ActivePress> presses, LifecycleCancelReason reason, LifecycleEffectSink& sink) {
    for (auto& press : presses) sink.apply_lifecycle_effect(fx::End{std::move(press), reason});
}

// Collects a batch's effects instead of carrying them out.
class EffectList final : public LifecycleEffectSink {
public:
    void apply_lifecycle_effect(LifecycleEffect effect) override { effects.push_back(std::move(effect)); }
    std::vector<LifecycleEffect> effects;
};

// A stop request, if one is waiting; a closed control channel is no stop.
std::optional<ButtonWorkerStop> take_stop(runtime::Receiver<ButtonWorkerStop>& control) {
    auto stop = control.try_recv();
    if (!stop) return std::nullopt;
    return std::move(stop).value();
}

void acknowledge(ButtonWorkerStop stop) {
    (void)std::move(stop.ack).send(ButtonWorkerAck{});  // the owner may have given up waiting
}

// Ends every press when the generation moved on; true when it had.
bool check_generation(const std::atomic<std::uint64_t>& generation, std::uint64_t& held, ActivePressTable& table,
                      LifecycleEffectSink& sink) {
    std::uint64_t now = generation.load(std::memory_order_acquire);
    if (now == held) return false;
    end_all(table.take_all(), LifecycleCancelReason::Invalidated, sink);
    // With held at 4 and the shared value at 5, the old presses end first and held becomes 5. A
    // late release that still carries 4 is then ignored.
    held = now;
    return true;
}

void open_press(ActivePressTable& table, ev::Press press, LifecycleEffectSink& sink) {
    ActivePress entry{std::move(press.plan), std::move(press.target),
                      PressHandle{press.id, press.generation, std::move(press.source), press.control},
                      std::move(press.device_key)};
    // The sink needs its own copy, since entry moves into the table. A press still open under the
    // same key ends before the new one fires.
    ActivePress copy = entry;
    if (auto old = table.insert(std::move(entry))) {
        sink.apply_lifecycle_effect(fx::End{std::move(*old), LifecycleCancelReason::RepeatedDown});
    }
    sink.apply_lifecycle_effect(fx::Fire{std::move(copy)});
}

bool aimed_elsewhere(const ActivePress& press, const inject::PointerTarget& now) {
    if (press.target.mode != ActionTargetMode::Check && press.target.mode != ActionTargetMode::CheckSafari) {
        return false;
    }
    // A checked press without an owner differs from whatever the pointer is on, so it counts as
    // aimed elsewhere.
    return press.target.owner != now;
}

}  // namespace

ActivePressTable::ActivePressTable() : ActivePressTable(random_seed()) {}
// A fixed seed makes the hashing repeatable, while the default constructor draws a random one.
ActivePressTable::ActivePressTable(std::uint64_t seed) : entries_(0, Hash{seed}) {}

std::size_t ActivePressTable::Hash::operator()(const Key& key) const {
    // The hash of the source seeds the hash of the control, so both parts of the key count.
    return hash_value(key.control, hash_value(key.source, seed));
}

ActivePress* ActivePressTable::find(const Key& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

// Hands back the press it replaces, so that the caller can end it; dropping the result would lose
// that press without an End.
std::optional<ActivePress> ActivePressTable::insert(ActivePress press) {
    Key key = key_of(press.press);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        entries_.emplace(std::move(key), std::move(press));
        return std::nullopt;
    }
    return std::exchange(it->second, std::move(press));
}

std::optional<ActivePress> ActivePressTable::take(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry.
    ActivePress out = std::move(it->second);
    entries_.erase(it);
    return out;
}

// Returns handles rather than pointers, because the table may change before the presses fire.
// fire_due_presses looks each one up again.
std::vector<PressHandle> ActivePressTable::due_at(runtime::Instant now) const {
    std::vector<PressHandle> out;
    for (const auto& [key, press] : entries_) {
        if (is_due(press, now)) out.push_back(press.press);
    }
    return out;
}

bool ActivePressTable::any_due_at(runtime::Instant now) const {
    for (const auto& [key, press] : entries_) {
        if (is_due(press, now)) return true;
    }
    return false;
}

std::optional<runtime::Instant> ActivePressTable::next_deadline() const {
    std::optional<runtime::Instant> earliest;
    for (const auto& [key, press] : entries_) {
        // Short presses and long presses that have already fired have no deadline and are passed
        // over.
        const auto* long_press = long_press_of(press);
        if (long_press && (!earliest || long_press->deadline < *earliest)) earliest = long_press->deadline;
    }
    return earliest;
}

runtime::Instant next_button_wake(const ActivePressTable& table, runtime::Instant now) {
    // Caps the wait even when no press has a deadline, so the loop keeps getting back to its stop
    // and generation checks. A deadline already past gives a wake time before now.
    runtime::Instant wake = now + BUTTON_WORKER_WAIT;
    if (auto deadline = table.next_deadline(); deadline && *deadline < wake) wake = *deadline;
    return wake;
}

void handle_button_event(ActivePressTable& table, ButtonLifecycleEvent event, std::uint64_t generation,
                         LifecycleEffectSink& sink) {
    write_lifecycle_note(event);
    std::visit(
        [&](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::Press>) {
                if (e.generation != generation) return;
                open_press(table, std::move(e), sink);
            } else if constexpr (std::is_same_v<E, ev::Pulse>) {
                if (e.generation != generation) return;
                // Copied before the event is moved into open_press, which would leave the source
                // emptied.
                ActivePressTable::Key key{e.source, e.control};
                open_press(table, std::move(static_cast<ev::Press&>(e)), sink);
                // A pulse is a press and its release in one, so its entry never waits in the table
                // for a deadline.
                if (auto entry = table.take(key)) release_press(std::move(*entry), sink);
            } else if constexpr (std::is_same_v<E, ev::Release>) {
                if (e.generation != generation) return;
                // Matched by source and control, not by id. A release whose press was already
                // cancelled finds nothing and does nothing.
                auto entry = table.take({e.source, e.control});
                if (!entry) return;
                // Judged by when the button was let go, not by when the event is handled. With a
                // deadline at 500 ms and handling at 530 ms, a release at 520 ms still fires the
                // long action, while one at 480 ms does not.
                if (const auto* long_press = long_press_of(*entry); long_press && long_press->deadline <= e.released_at)
                    fire_long_action(*entry, *long_press, sink);
                release_press(std::move(*entry), sink);
            } else if constexpr (std::is_same_v<E, ev::GestureCompletion>) {
                if (e.generation != generation) return;
                const ActivePress* entry = table.find(key_of(e.press));
                // The id keeps a late completion from acting on a newer press of the same control.
                // The press stays open afterwards and still awaits its release.
                if (entry && entry->press.id == e.press.id) {
                    sink.apply_lifecycle_effect(fx::FireAction{std::move(e.action), *entry});
                }
            } else if constexpr (std::is_same_v<E, ev::CancelLifecycle>) {
                auto key = key_of(e.press);
                const ActivePress* entry = table.find(key);
                // A late cancel must not end a newer press that took over the key, so the id has
                // to match as well.
                if (entry && entry->press.id == e.press.id) {
                    sink.apply_lifecycle_effect(fx::End{*table.take(key), LifecycleCancelReason::StaleHold});
                }
            } else if constexpr (std::is_same_v<E, ev::CancelSource>) {
                end_all(table.take_if([&](const ActivePress& p) { return p.press.source == e.source; }),
                        LifecycleCancelReason::SourceEnded, sink);
            } else if constexpr (std::is_same_v<E, ev::CancelAll>) {
                end_all(table.take_all(), LifecycleCancelReason::SourceEnded, sink);
            } else if constexpr (std::is_same_v<E, ev::HookStopped>) {
                end_all(table.take_if([](const ActivePress& p) { return p.press.source.is_hook(); }),
                        LifecycleCancelReason::SourceEnded, sink);
            } else if constexpr (std::is_same_v<E, ev::PointerTargetChanged>) {
                end_all(table.take_if([&](const ActivePress& p) { return aimed_elsewhere(p, e.pointer_target); }),
                        LifecycleCancelReason::Invalidated, sink);
            } else {
                // A wake changes nothing itself; its arrival lets the loop run its checks. The
                // assert stops the build when a new event type has no branch above.
                static_assert(std::is_same_v<E, ev::Wake>);
            }
        },
        std::move(event));
}

// Returns true when the worker must finish, after a stop or a closed event channel. pending is an
// event already received, so it is handled before newer ones from the channel.
bool fire_due_presses(runtime::Receiver<ButtonLifecycleEvent>& events,
                      runtime::Receiver<ButtonWorkerStop>& control, const std::atomic<std::uint64_t>& generation,
                      std::uint64_t& held_generation, ActivePressTable& table,
                      std::optional<ButtonLifecycleEvent> pending, LifecycleEffectSink& sink,
                      const runtime::Clock& clock) {
    if (auto stop = take_stop(control)) {
        end_all(table.take_all(), LifecycleCancelReason::Shutdown, sink);
        // Sent after the End effects went to the sink, so an owner that gets the answer knows the
        // open presses have been ended.
        acknowledge(std::move(*stop));
        return true;
    }
    check_generation(generation, held_generation, table, sink);

    // This list is fixed before the waiting events are read, because one of them may be a release
    // that came before the deadline.
    std::vector<PressHandle> due = table.due_at(clock.now());
    if (due.empty()) {
        if (pending) handle_button_event(table, std::move(*pending), held_generation, sink);
        return false;
    }

    // Outcomes of the batch wait until the due long actions are known, which then go first.
    EffectList batch;
    // Limits the batch, pending event included, so a steady stream of events can't hold back the
    // due long actions forever.
    std::size_t budget = BUTTON_LIFECYCLE_CAPACITY;
    if (pending) {
        handle_button_event(table, std::move(*pending), held_generation, batch);
        --budget;
    }
    for (; budget > 0; --budget) {
        if (auto stop = take_stop(control)) {
            end_all(table.take_all(), LifecycleCancelReason::Shutdown, batch);
            // The effects gathered so far have not reached the sink yet, so they must go out
            // before the acknowledgement and the return.
            apply_due_effects(std::move(batch.effects), due, sink);
            acknowledge(std::move(*stop));
            return true;
        }
        check_generation(generation, held_generation, table, batch);
        auto next = events.try_recv();
        if (!next) {
            // An empty channel just ends the batch; the other error means it is closed, and then
            // the worker finishes.
            if (next.error() == runtime::TryRecvError::Empty) break;
            end_all(table.take_all(), LifecycleCancelReason::SourceEnded, batch);
            apply_due_effects(std::move(batch.effects), due, sink);
            return true;
        }
        handle_button_event(table, std::move(next).value(), held_generation, batch);
    }

    runtime::Instant now = clock.now();
    for (const auto& token : due) {
        ActivePress* entry = table.find(key_of(token));
        // While the events were handled, the press may have been released, replaced by a newer one
        // or fired already. Only the same press that is still due may fire.
        if (!entry || !(entry->press == token) || !is_due(*entry, now)) continue;
        fire_long_action(*entry, *long_press_of(*entry), batch);
    }
    apply_due_effects(std::move(batch.effects), due, sink);
    return false;
}

void run_button_worker(runtime::Receiver<ButtonLifecycleEvent> events, runtime::Receiver<ButtonWorkerStop> control,
                       std::shared_ptr<const std::atomic<std::uint64_t>> generation, LifecycleEffectSink& sink,
                       const runtime::Clock& clock) {
    ActivePressTable table;
    std::uint64_t held = generation->load(std::memory_order_acquire);
    for (;;) {
        // Checked before each wait, so a stop goes ahead of button events still in the channel.
        if (auto stop = take_stop(control)) {
            end_all(table.take_all(), LifecycleCancelReason::Shutdown, sink);
            acknowledge(std::move(*stop));
            return;
        }
        // Waits no longer than the nearest deadline. A timeout is the normal way for a held button
        // to reach its long action.
        auto next = events.recv_until(clock, next_button_wake(table, clock.now()));
        if (!next) {
            if (next.error() == runtime::RecvTimeoutError::Closed) {
                end_all(table.take_all(), LifecycleCancelReason::SourceEnded, sink);
                return;
            }
            if (fire_due_presses(events, control, *generation, held, table, std::nullopt, sink, clock)) return;
            continue;
        }
        // The generation may have moved during the wait, so old presses must end before the new
        // event is judged against it.
        check_generation(*generation, held, table, sink);
        ButtonLifecycleEvent event = std::move(next).value();
        if (table.any_due_at(clock.now())) {
            // The event goes along as pending instead of being handled first, so its effects are
            // put in order with the long actions that are due.
            if (fire_due_presses(events, control, *generation, held, table, std::move(event), sink, clock)) return;
            continue;
        }
        handle_button_event(table, std::move(event), held, sink);
        // Time has passed and the event may have opened a press, so look for due deadlines again
        // before the next wait.
        if (fire_due_presses(events, control, *generation, held, table, std::nullopt, sink, clock)) return;
    }
}

}  // namespace quilmet::agent_core::input_runtime
