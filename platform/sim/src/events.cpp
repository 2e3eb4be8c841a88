/*
 * Simulates event taps, run loops and synthetic input events in memory, so tests can drive code
 * that uses them. Objects sit in one table under number refs, and one mutex with one condition
 * variable guards the table, the event queue and the logs. An event enters the queue from a test
 * control or from a looped-back post. A thread that runs its run loop takes the front item, calls
 * the tap's callback with the mutex released and records the outcome, which wakes the waiting
 * threads. A tap receives events only once it is enabled and its source has been added to a loop
 * that runs.
 */
#include "quilmet/platform/sim/events.hpp"

#include <fmt/format.h>

#include <deque>
#include <set>
#include <thread>
#include <variant>

#include "quilmet/platform/sim/accessibility.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::platform::sim {

// An absent field reads as 0, so a caller can't tell it from a field that was stored as 0.
std::int64_t SimEvent::integer(std::uint32_t field) const {
    auto it = integer_fields.find(field);
    return it == integer_fields.end() ? 0 : it->second;
}

namespace {

// Bit n of mask selects events of type n. Once invalidated is set it stays set, and tap_enable
// then leaves the tap off.
struct TapData {
    std::uint64_t mask = 0;
    EventTapCallback callback = nullptr;
    void* user_info = nullptr;
    bool enabled = false;
    bool invalidated = false;
};
struct SourceData {
    std::int32_t state_id = 0;
};
// Names its tap by ref and takes no retain on it. If the tap is released first, later lookups
// through the source find nothing and take_for skips it.
struct RunLoopSourceData {
    MachPortRef tap = 0;
};
struct HidEventData {
    std::uint64_t sender_id = 0;
};
struct RunLoopData {
    // Ordered by ref, so taps are tried in the order their sources were created, not the order
    // they were added to the loop.
    std::set<RunLoopSourceRef> sources;
    // A latch: a stop requested while the loop isn't running ends its next run at once.
    bool stop_pending = false;
};

// All kinds of object share one table and one ref space. The variant lets State::get reject a ref
// of the wrong kind.
struct Object {
    std::variant<SimEvent, SourceData, TapData, RunLoopSourceData, HidEventData, RunLoopData> value;
    // Run loops belong to their thread: only the retains taken on them count.
    std::int64_t retain = 1;
};

struct Pending {
    // Position in the delivery order, and the key under which the outcome is stored in completed.
    std::uint64_t seq = 0;
    SimEvent event;
    MachPortRef notice_for = 0;  // a disable notice goes to this tap only
};

}  // namespace

struct SimEvents::State {
    mutable std::mutex mutex;
    // Shared by waiters with different conditions (run loops, outcome waits, slice waits), so
    // changes must use notify_all: notify_one could wake the wrong one.
    mutable std::condition_variable cv;
    std::map<std::uint64_t, Object> objects;
    // Refs only count up and are not reused, so a stale ref finds nothing instead of a newer
    // object. 0 is kept for "no object".
    std::uint64_t next_ref = 0x7000;
    std::map<std::thread::id, RunLoopRef> run_loops;
    std::deque<Pending> queue;
    std::uint64_t next_seq = 1;
    // Outcomes stay here after delivery, so a wait that starts after the event was handled still
    // finds its entry.
    std::map<std::uint64_t, DeliveryOutcome> completed;
    std::vector<Delivery> deliveries;
    std::vector<PostedEvent> posted;
    SliceMode mode = SliceMode::Timed;
    std::optional<std::chrono::milliseconds> slice_length;
    bool end_slice = false;
    // Counts runs that have begun, not runs that are in progress.
    std::uint64_t slices = 0;
    bool loopback = false;
    EventPoint pointer;
    std::vector<SimDisplay> displays{SimDisplay{1, 0, 0, 1920, 1080}};
    std::function<void(std::uint32_t, const SimEvent&)> post_observer;

    // The mutex must be held here and for as long as the pointer is used. Null means either an
    // unknown ref or an object of another kind. Inserting into the map leaves the pointer valid;
    // erasing that object does not.
    template <class T>
    T* get(std::uint64_t ref) {
        auto it = objects.find(ref);
        if (it == objects.end()) return nullptr;
        return std::get_if<T>(&it->second.value);
    }
    std::uint64_t make(Object object) {
        auto ref = next_ref++;
        objects.emplace(ref, std::move(object));
        return ref;
    }
    std::uint64_t make_event(SimEvent event) { return make(Object{std::move(event)}); }

    // The tap of this loop that takes the front item, or 0; a user event that no enabled tap of the
    // loop wants passes by the taps (bypassed).
    std::optional<std::pair<Pending, MachPortRef>> take_for(RunLoopData& loop) {
        // Each pass settles the front item: it is returned, left in place, or recorded as bypassed
        // and removed. With one enabled tap of mask 0x400, an event of type 5 tests 0x400 & 0x20 =
        // 0 and is bypassed; a type 10 event behind it tests 0x400 & 0x400 and is returned with
        // the tap.
        while (!queue.empty()) {
            auto& front = queue.front();
            std::vector<MachPortRef> taps;
            for (auto src : loop.sources) {
                if (auto* s = get<RunLoopSourceData>(src)) taps.push_back(s->tap);
            }
            // A loop without taps leaves the queue alone, so the events stay for a loop that has
            // some.
            if (taps.empty()) return std::nullopt;
            // A notice skips the enabled and mask checks below: disable_taps has already turned
            // the tap off, so those checks would lose it.
            if (front.notice_for != 0) {
                for (auto t : taps) {
                    if (t == front.notice_for) {
                        auto p = std::move(front);
                        queue.pop_front();
                        return std::pair{std::move(p), t};
                    }
                }
                // The notice is for a tap of another loop. It stays at the front and this loop
                // waits behind it, which keeps the queue order.
                return std::nullopt;
            }
            for (auto t : taps) {
                auto* tap = get<TapData>(t);
                if (tap == nullptr || !tap->enabled || tap->invalidated) continue;
                // The range check must come first, because shifting a 64-bit value by 64 or more
                // is undefined.
                if (front.event.type >= 64 || (tap->mask & (std::uint64_t{1} << front.event.type)) == 0) continue;
                // Move the item out before pop_front, which destroys the element that front refers
                // to.
                auto p = std::move(front);
                queue.pop_front();
                return std::pair{std::move(p), t};
            }
            // A bypass counts as an outcome too; without the entry in completed, deliver_and_wait
            // would block for good on an event nobody wants.
            deliveries.push_back({front.event.type, DeliveryOutcome::Bypassed});
            completed[front.seq] = DeliveryOutcome::Bypassed;
            queue.pop_front();
            cv.notify_all();
        }
        return std::nullopt;
    }
};

SimEvents::SimEvents(std::shared_ptr<SimAccessibility> accessibility)
    : accessibility_(std::move(accessibility)), state_(std::make_unique<State>()) {}

SimEvents::~SimEvents() = default;

// ---------------------------------------------------------------- test controls

std::uint64_t SimEvents::deliver(SimEvent event) {
    std::lock_guard lock(state_->mutex);
    // Numbered under the same lock as the push, so queue order and sequence order agree.
    auto seq = state_->next_seq++;
    state_->queue.push_back({seq, std::move(event), 0});
    state_->cv.notify_all();
    return seq;
}

// Blocks with no time limit until a run loop settles the event, so another thread must be running
// a loop with a tap source. The lock is dropped between the two steps, which loses nothing because
// the outcome stays in completed.
DeliveryOutcome SimEvents::deliver_and_wait(SimEvent event) {
    auto seq = deliver(std::move(event));
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->completed.contains(seq); });
    return state_->completed[seq];
}

// Turns off each tap that isn't invalidated and queues one notice for it, in ref order, even if it
// was already off. With taps 0x7000 and 0x7003 live, two notices enter the queue, each addressed
// to one of them.
void SimEvents::disable_taps(std::uint32_t notice) {
    std::lock_guard lock(state_->mutex);
    for (auto& [ref, object] : state_->objects) {
        auto* tap = std::get_if<TapData>(&object.value);
        if (tap == nullptr || tap->invalidated) continue;
        tap->enabled = false;
        SimEvent e;
        e.type = notice;
        state_->queue.push_back({state_->next_seq++, std::move(e), ref});
    }
    state_->cv.notify_all();
}

// Wakes sleeping runs so they read the new mode. A run that goes from Manual to Timed keeps the
// deadline it computed at its start, which may already have passed.
void SimEvents::set_slice_mode(SliceMode mode) {
    std::lock_guard lock(state_->mutex);
    state_->mode = mode;
    state_->cv.notify_all();
}

// Read once when a run starts, so a run in progress keeps its old length. An empty value gives
// control back to the caller's seconds.
void SimEvents::set_slice_length(std::optional<std::chrono::milliseconds> length) {
    std::lock_guard lock(state_->mutex);
    state_->slice_length = length;
}

// The request stays set until one run consumes it. If no loop is running, the next run ends as
// soon as the queue holds nothing for it.
void SimEvents::end_slice() {
    std::lock_guard lock(state_->mutex);
    state_->end_slice = true;
    state_->cv.notify_all();
}

// The count is a total since construction, not a number of further runs: after three runs have
// begun, pass 4 to wait for the next one.
void SimEvents::wait_for_slices(std::uint64_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->slices >= count; });
}

// Returns the total of runs begun so far; it does not go down when a run ends.
std::uint64_t SimEvents::slices_waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->slices;
}

void SimEvents::set_loopback(bool loopback) {
    std::lock_guard lock(state_->mutex);
    state_->loopback = loopback;
}

void SimEvents::set_pointer_location(EventPoint location) {
    std::lock_guard lock(state_->mutex);
    state_->pointer = location;
}

// The caller gets the one retain and must release it, unless a tap callback returns the ref as its
// answer: the run loop then erases it.
EventRef SimEvents::make_event(SimEvent event) {
    std::lock_guard lock(state_->mutex);
    return state_->make_event(std::move(event));
}

std::vector<Delivery> SimEvents::deliveries() const {
    std::lock_guard lock(state_->mutex);
    return state_->deliveries;
}

std::vector<PostedEvent> SimEvents::posted() const {
    std::lock_guard lock(state_->mutex);
    return state_->posted;
}

void SimEvents::clear_posted() {
    std::lock_guard lock(state_->mutex);
    state_->posted.clear();
}

// Disabled taps count as well; a tap leaves the count when it is invalidated or released.
std::size_t SimEvents::live_taps() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [ref, object] : state_->objects) {
        if (auto* tap = std::get_if<TapData>(&object.value); tap != nullptr && !tap->invalidated) ++n;
    }
    return n;
}

// A thread's run loop starts at retain 0, so it counts only while someone has retained it.
std::size_t SimEvents::live_objects() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [ref, object] : state_->objects) {
        if (object.retain > 0) ++n;
    }
    return n;
}

// ---------------------------------------------------------------- the tap and its run loop

MachPortRef SimEvents::create_event_tap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                        std::uint64_t event_mask, EventTapCallback callback, void* user_info) {
    // Recorded before the failure check, so calls that are made to fail show up in the log too.
    calls_.record("CGEventTapCreate", fmt::format("{} {} {} {:#x}", location, placement, options, event_mask));
    if (calls_.take_failure("CGEventTapCreate")) return 0;
    // Without an accessibility object there is no permission check and creation goes on.
    if (accessibility_ && !accessibility_->trusted()) return 0;
    std::lock_guard lock(state_->mutex);
    // The tap starts disabled; take_for passes it over until tap_enable turns it on.
    return state_->make(Object{TapData{event_mask, callback, user_info, false, false}});
}

void SimEvents::tap_enable(MachPortRef tap, bool enable) {
    calls_.record("CGEventTapEnable", enable ? "true" : "false");
    std::lock_guard lock(state_->mutex);
    if (auto* t = state_->get<TapData>(tap); t != nullptr && !t->invalidated) t->enabled = enable;
    state_->cv.notify_all();
}

bool SimEvents::tap_is_enabled(MachPortRef tap) {
    calls_.record("CGEventTapIsEnabled");
    std::lock_guard lock(state_->mutex);
    auto* t = state_->get<TapData>(tap);
    return t != nullptr && t->enabled && !t->invalidated;
}

// The order value is only logged and has no effect on which tap is tried first. The tap must
// exist, but it may be disabled or invalidated.
RunLoopSourceRef SimEvents::create_run_loop_source(MachPortRef tap, std::int64_t order) {
    calls_.record("CFMachPortCreateRunLoopSource", fmt::format("{}", order));
    if (calls_.take_failure("CFMachPortCreateRunLoopSource")) return 0;
    std::lock_guard lock(state_->mutex);
    if (state_->get<TapData>(tap) == nullptr) return 0;
    return state_->make(Object{RunLoopSourceData{tap}});
}

// The object stays in the table until it is released, so refs to it still resolve, but it gets no
// more user events.
void SimEvents::mach_port_invalidate(MachPortRef port) {
    calls_.record("CFMachPortInvalidate");
    std::lock_guard lock(state_->mutex);
    if (auto* t = state_->get<TapData>(port)) {
        t->invalidated = true;
        t->enabled = false;
    }
}

RunLoopRef SimEvents::current_run_loop() {
    calls_.record("CFRunLoopGetCurrent");
    std::lock_guard lock(state_->mutex);
    auto id = std::this_thread::get_id();
    if (auto it = state_->run_loops.find(id); it != state_->run_loops.end()) return it->second;
    // Retain starts at 0 because the thread, not the caller, owns the loop.
    auto ref = state_->make(Object{RunLoopData{}, 0});
    state_->run_loops[id] = ref;
    return ref;
}

void SimEvents::run_loop_add_source(RunLoopRef run_loop, RunLoopSourceRef source) {
    calls_.record("CFRunLoopAddSource");
    std::lock_guard lock(state_->mutex);
    if (auto* rl = state_->get<RunLoopData>(run_loop)) rl->sources.insert(source);
    // Wakes a running loop so that it looks at the queue again with the new source.
    state_->cv.notify_all();
}

void SimEvents::run_loop_remove_source(RunLoopRef run_loop, RunLoopSourceRef source) {
    calls_.record("CFRunLoopRemoveSource");
    std::lock_guard lock(state_->mutex);
    if (auto* rl = state_->get<RunLoopData>(run_loop)) rl->sources.erase(source);
}

// Each turn checks in a fixed order: a stop, then an item for this loop, then end_slice, then the
// deadline. Queued events are thus handled before a slice ends, while a stop overtakes them.
std::int32_t SimEvents::run_loop_run_in_default_mode(double seconds, bool return_after_source_handled) {
    calls_.record("CFRunLoopRunInMode", fmt::format("{}", seconds));
    // Must come before the lock below: current_run_loop takes the same mutex, which is not
    // recursive.
    auto loop_ref = current_run_loop();
    std::unique_lock lock(state_->mutex);
    auto* loop = state_->get<RunLoopData>(loop_ref);
    if (loop->stop_pending) {
        loop->stop_pending = false;
        return kCFRunLoopRunStopped;
    }
    // A run without sources returns before it is counted, so it doesn't wake wait_for_slices.
    if (loop->sources.empty()) return kCFRunLoopRunFinished;
    ++state_->slices;
    state_->cv.notify_all();
    // The test's length replaces the caller's: with 5 ms set and seconds at 0.25, the deadline is
    // 5 ms from now.
    auto length = state_->slice_length ? std::chrono::duration<double>(*state_->slice_length)
                                       : std::chrono::duration<double>(seconds);
    // An absolute deadline, so repeated wake-ups don't lengthen the slice. The cast is needed
    // because a duration of double doesn't convert implicitly to the clock's integer ticks.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(length);
    bool handled = false;
    for (;;) {
        loop = state_->get<RunLoopData>(loop_ref);
        if (loop->stop_pending) {
            loop->stop_pending = false;
            return kCFRunLoopRunStopped;
        }
        if (auto item = state_->take_for(*loop)) {
            auto& [pending, tap_ref] = *item;
            auto* tap = state_->get<TapData>(tap_ref);
            // Copied out while the lock is held, because the callback may release the tap and so
            // destroy this TapData.
            auto callback = tap->callback;
            auto* info = tap->user_info;
            auto type = pending.event.type;
            auto event_ref = state_->make_event(pending.event);
            // The callback reads the event through methods that lock this mutex, so holding it
            // here would deadlock.
            lock.unlock();
            EventRef answer = callback(tap_ref, type, event_ref, info);
            lock.lock();
            // If the event ref is 0x7005, an answer of 0x7005 means Passed, 0 means Dropped, and
            // another ref such as 0x7009 means Replaced.
            auto outcome = answer == event_ref ? DeliveryOutcome::Passed
                           : answer == 0       ? DeliveryOutcome::Dropped
                                               : DeliveryOutcome::Replaced;
            // The loop owns the event and erases it whatever its retain count, so the callback
            // must not keep the ref for later.
            state_->objects.erase(event_ref);
            // A replacement passes to the loop with the answer; the callback must not release it
            // itself.
            if (outcome == DeliveryOutcome::Replaced) state_->objects.erase(answer);
            state_->deliveries.push_back({type, outcome});
            state_->completed[pending.seq] = outcome;
            state_->cv.notify_all();
            handled = true;
            if (return_after_source_handled) return kCFRunLoopRunHandledSource;
            continue;
        }
        if (state_->end_slice) {
            state_->end_slice = false;
            return handled ? kCFRunLoopRunHandledSource : kCFRunLoopRunTimedOut;
        }
        // In manual mode time does not end a run; it takes end_slice, a stop, a handled source
        // where the caller asked for that, or a change of mode.
        if (state_->mode == SliceMode::Manual) {
            state_->cv.wait(lock);
        } else if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            // Returns without another look at the queue, so an event that arrives right at the
            // deadline waits for the next run.
            return handled ? kCFRunLoopRunHandledSource : kCFRunLoopRunTimedOut;
        }
    }
}

// Works from another thread or from a callback. If the run returns right after handling that
// callback's event, the stop stays pending and ends the next run instead.
void SimEvents::run_loop_stop(RunLoopRef run_loop) {
    calls_.record("CFRunLoopStop");
    std::lock_guard lock(state_->mutex);
    if (auto* rl = state_->get<RunLoopData>(run_loop)) rl->stop_pending = true;
    state_->cv.notify_all();
}

void SimEvents::retain(std::uint64_t ref) {
    calls_.record("CFRetain");
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->objects.find(ref); it != state_->objects.end()) ++it->second.retain;
}

void SimEvents::release(std::uint64_t ref) {
    calls_.record("CFRelease");
    std::lock_guard lock(state_->mutex);
    auto it = state_->objects.find(ref);
    if (it == state_->objects.end()) return;
    if (--it->second.retain > 0) return;
    if (std::holds_alternative<RunLoopData>(it->second.value)) {
        // A release at retain 0 makes it -1; setting it back to 0 keeps the next retain at 1.
        it->second.retain = 0;  // the thread keeps its loop
        return;
    }
    state_->objects.erase(it);
}

// ---------------------------------------------------------------- reading an event

std::int64_t SimEvents::event_get_integer_field(EventRef event, std::uint32_t field) {
    std::lock_guard lock(state_->mutex);
    auto* e = state_->get<SimEvent>(event);
    return e == nullptr ? 0 : e->integer(field);
}

// Doubles live in their own map, so a value written as an integer field is not seen here.
double SimEvents::event_get_double_field(EventRef event, std::uint32_t field) {
    std::lock_guard lock(state_->mutex);
    auto* e = state_->get<SimEvent>(event);
    if (e == nullptr) return 0.0;
    auto it = e->double_fields.find(field);
    return it == e->double_fields.end() ? 0.0 : it->second;
}

std::uint64_t SimEvents::event_get_flags(EventRef event) {
    std::lock_guard lock(state_->mutex);
    auto* e = state_->get<SimEvent>(event);
    return e == nullptr ? 0 : e->flags;
}

// Returns a new object that the caller must release. It holds its own copy of the sender id, so it
// outlives the event. An event without a sender id gives 0.
HidEventRef SimEvents::event_copy_hid_event(EventRef event) {
    calls_.record("CGEventCopyIOHIDEvent");
    std::lock_guard lock(state_->mutex);
    auto* e = state_->get<SimEvent>(event);
    if (e == nullptr || !e->hid_sender_id) return 0;
    return state_->make(Object{HidEventData{*e->hid_sender_id}});
}

std::uint64_t SimEvents::hid_event_get_sender_id(HidEventRef hid_event) {
    std::lock_guard lock(state_->mutex);
    auto* h = state_->get<HidEventData>(hid_event);
    return h == nullptr ? 0 : h->sender_id;
}

EventPoint SimEvents::event_get_location(EventRef event) {
    std::lock_guard lock(state_->mutex);
    auto* e = state_->get<SimEvent>(event);
    return e == nullptr ? EventPoint{} : e->location;
}

// ---------------------------------------------------------------- making and posting

EventSourceRef SimEvents::create_event_source(std::int32_t state_id) {
    calls_.record("CGEventSourceCreate", fmt::format("{}", state_id));
    if (calls_.take_failure("CGEventSourceCreate")) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->make(Object{SourceData{state_id}});
}

namespace {
// Copies the state id, so the source can be released once the event is made. A null source leaves
// source_state at its default.
SimEvent synthetic(const SourceData* source) {
    SimEvent e;
    if (source != nullptr) e.source_state = source->state_id;
    return e;
}
}  // namespace

EventRef SimEvents::create_event(EventSourceRef source) {
    calls_.record("CGEventCreate");
    if (calls_.take_failure("CGEventCreate")) return 0;
    std::lock_guard lock(state_->mutex);
    auto e = synthetic(state_->get<SourceData>(source));
    // A plain event carries the simulated pointer position, so creating one and reading its
    // location is a way to find the pointer.
    e.location = state_->pointer;
    return state_->make_event(std::move(e));
}

EventRef SimEvents::create_keyboard_event(EventSourceRef source, std::uint16_t key_code, bool key_down) {
    calls_.record("CGEventCreateKeyboardEvent", fmt::format("{} {}", key_code, key_down));
    if (calls_.take_failure("CGEventCreateKeyboardEvent")) return 0;
    std::lock_guard lock(state_->mutex);
    auto e = synthetic(state_->get<SourceData>(source));
    e.type = key_down ? kCGEventKeyDown : kCGEventKeyUp;
    e.key_code = key_code;
    e.key_down = key_down;
    // The key code is stored twice: callbacks read it as an integer field, tests can read
    // key_code. A later write to field 9 changes only the field.
    e.integer_fields[9] = key_code;
    return state_->make_event(std::move(e));
}

EventRef SimEvents::create_mouse_event(EventSourceRef source, std::uint32_t type, EventPoint position,
                                       std::uint32_t button) {
    calls_.record("CGEventCreateMouseEvent", fmt::format("{} {}", type, button));
    if (calls_.take_failure("CGEventCreateMouseEvent")) return 0;
    std::lock_guard lock(state_->mutex);
    auto e = synthetic(state_->get<SourceData>(source));
    e.type = type;
    e.location = position;
    e.mouse_button = button;
    e.integer_fields[3] = button;
    return state_->make_event(std::move(e));
}

EventRef SimEvents::create_scroll_wheel_event2(EventSourceRef source, std::uint32_t unit, std::uint32_t wheel_count,
                                               std::int32_t wheel1, std::int32_t wheel2, std::int32_t wheel3) {
    calls_.record("CGEventCreateScrollWheelEvent2", fmt::format("{} {} {} {} {}", unit, wheel_count, wheel1, wheel2, wheel3));
    if (calls_.take_failure("CGEventCreateScrollWheelEvent2")) return 0;
    std::lock_guard lock(state_->mutex);
    auto e = synthetic(state_->get<SourceData>(source));
    e.type = kCGEventScrollWheel;
    e.scroll_unit = unit;
    e.wheel_count = wheel_count;
    e.wheels[0] = wheel1;
    e.wheels[1] = wheel2;
    e.wheels[2] = wheel3;
    // The unit decides which fields carry the amounts. With wheel1 = -3, the line unit stores -3
    // in field 11 and leaves field 88 to read as 0; another unit sets field 88 to 1 and stores -3
    // in field 96. The third wheel is kept only in wheels.
    if (unit == kCGScrollEventUnitLine) {
        e.integer_fields[11] = wheel1;
        e.integer_fields[12] = wheel2;
    } else {
        e.integer_fields[88] = 1;
        e.integer_fields[96] = wheel1;
        e.integer_fields[97] = wheel2;
    }
    e.location = state_->pointer;
    return state_->make_event(std::move(e));
}

void SimEvents::event_set_flags(EventRef event, std::uint64_t flags) {
    std::lock_guard lock(state_->mutex);
    if (auto* e = state_->get<SimEvent>(event)) e->flags = flags;
}

void SimEvents::event_set_integer_field(EventRef event, std::uint32_t field, std::int64_t value) {
    std::lock_guard lock(state_->mutex);
    if (auto* e = state_->get<SimEvent>(event)) {
        e->integer_fields[field] = value;
        // Logs explicit writes in order, repeats included. Fields filled in by the create methods
        // don't appear here.
        e->field_writes.emplace_back(field, value);
    }
}

void SimEvents::keyboard_set_unicode_string(EventRef event, std::span<const std::uint16_t> units) {
    std::lock_guard lock(state_->mutex);
    if (auto* e = state_->get<SimEvent>(event)) e->unicode.assign(units.begin(), units.end());
}

// Logs a snapshot of the event, so later changes to it don't reach the log. The caller still owns
// the ref and must release it.
void SimEvents::post(std::uint32_t location, EventRef event) {
    calls_.record("CGEventPost", fmt::format("{}", location));
    std::function<void(std::uint32_t, const SimEvent&)> observer;
    SimEvent copy;
    {
        std::lock_guard lock(state_->mutex);
        auto* e = state_->get<SimEvent>(event);
        if (e == nullptr) return;
        state_->posted.push_back({location, *e, std::string(runtime::current_thread_name())});
        // With loopback on, the posted event joins the queue like a delivered one, and the taps
        // see it on a later turn.
        if (state_->loopback) {
            state_->queue.push_back({state_->next_seq++, *e, 0});
            state_->cv.notify_all();
        }
        observer = state_->post_observer;
        if (observer) copy = *e;
    }
    // Called on the posting thread after the lock is gone, so the observer may call back into this
    // object.
    if (observer) observer(location, copy);
}

void SimEvents::event_set_type(EventRef event, std::uint32_t type) {
    std::lock_guard lock(state_->mutex);
    if (auto* e = state_->get<SimEvent>(event)) e->type = type;
}

void SimEvents::event_set_double_field(EventRef event, std::uint32_t field, double value) {
    std::lock_guard lock(state_->mutex);
    if (auto* e = state_->get<SimEvent>(event)) e->double_fields[field] = value;
}

std::int32_t SimEvents::get_displays_with_point(EventPoint point, std::uint32_t max_displays, DisplayId* displays,
                                                std::uint32_t* count) {
    calls_.record("CGGetDisplaysWithPoint", fmt::format("{},{} max={}", point.x, point.y, max_displays));
    *count = 0;
    if (auto failure = calls_.take_failure("CGGetDisplaysWithPoint")) return static_cast<std::int32_t>(*failure);
    std::lock_guard lock(state_->mutex);
    for (const auto& d : state_->displays) {
        if (*count >= max_displays) break;
        // Left and top edges belong to the display, right and bottom edges don't. On a 1920 wide
        // display at x = 0, 1919.5 is inside and 1920 is not, so a point on a shared edge matches
        // one display of two side by side.
        if (point.x >= d.x && point.x < d.x + d.width && point.y >= d.y && point.y < d.y + d.height) {
            displays[(*count)++] = d.id;
        }
    }
    return kCGErrorSuccess;
}

void SimEvents::set_displays(std::vector<SimDisplay> displays) {
    std::lock_guard lock(state_->mutex);
    state_->displays = std::move(displays);
}

void SimEvents::set_post_observer(std::function<void(std::uint32_t, const SimEvent&)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->post_observer = std::move(observer);
}

void SimEvents::attach_hid_event(EventRef event, SimHidEvent hid_event) {
    std::lock_guard lock(state_->mutex);
    if (auto* e = state_->get<SimEvent>(event)) e->attached_hid_event = std::move(hid_event);
}

}  // namespace quilmet::platform::sim
