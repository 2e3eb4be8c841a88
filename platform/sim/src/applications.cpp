/*
 * Simulates the application side of AppKit in memory: running apps, the frontmost app, activation
 * notifications, menu items and NSEvents. Test code sets the state up through the setters; the
 * code under test then queries it through calls named after the AppKit ones, which are recorded in
 * calls_. Objects are handed out as plain numbers from the shared counter next_ref_ and looked up
 * in maps guarded by mutex_. Observer blocks, the destructors of observer blocks being dropped,
 * and calls into events_ run without that mutex, so they may come back into this class.
 */
#include "quilmet/platform/sim/applications.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quilmet::platform::sim {

SimApplications::SimApplications(std::shared_ptr<SimEvents> events) : events_(std::move(events)) {}

// Gives back the events behind NSEvents that were never passed to release(). A cg of 0 means the
// NSEvent was made without events_ and owns nothing.
SimApplications::~SimApplications() {
    if (!events_) return;
    for (auto& [ref, cg] : ns_events_) {
        if (cg != 0) events_->release(cg);
    }
}

void SimApplications::add_app(SimRunningApp app) {
    std::lock_guard lock(mutex_);
    // std::move is only a cast here, so app.pid is still intact when it is read as the key. A
    // second app with the same pid replaces the first.
    apps_[app.pid] = std::move(app);
}

void SimApplications::set_frontmost(std::optional<std::int32_t> pid) {
    std::lock_guard lock(mutex_);
    frontmost_ = pid;
    // An explicit choice cancels a change scheduled by change_frontmost_after(), which would
    // otherwise overwrite it some queries later.
    pending_change_.reset();
}

// Schedules a change that frontmost_application() carries out itself. With queries = 2, the next
// two queries still see the old app and the third sees the new one; with 0 the very next query
// switches. A later call replaces the schedule.
void SimApplications::change_frontmost_after(unsigned queries, std::optional<std::int32_t> pid) {
    std::lock_guard lock(mutex_);
    pending_change_ = {queries, pid};
}

// The frontmost app is set before the notification goes out, so a block that asks for the
// frontmost app gets the one just activated.
void SimApplications::activate(std::int32_t pid) {
    set_frontmost(pid);
    post_activation(SimActivationInfo::App, pid);
}

// Calls the observers on the calling thread and returns when they are done. The notification can
// be looked up only while the blocks run; afterwards its number resolves to nothing, so a block
// must not keep it.
void SimApplications::post_activation(SimActivationInfo info, std::int32_t pid) {
    std::vector<std::function<void(NotificationRef)>> blocks;
    NotificationRef ref = 0;
    {
        std::lock_guard lock(mutex_);
        ref = next_ref_++;
        notifications_[ref] = {info, pid};
        // The blocks are copied under the lock and called after it is dropped, so a block may add
        // or remove observers or query apps. A block removed after this copy is still called for
        // this notification.
        for (auto& [token, block] : observers_) {
            if (block) blocks.push_back(block);
        }
    }
    calls_.record("sim.activation", std::to_string(pid));
    for (auto& block : blocks) block(ref);
    std::lock_guard lock(mutex_);
    notifications_.erase(ref);
}

MenuItemRef SimApplications::make_menu_item(std::string key_equivalent, std::uint64_t mask) {
    std::lock_guard lock(mutex_);
    auto ref = next_ref_++;
    menu_items_[ref] = {std::move(key_equivalent), mask};
    return ref;
}

void SimApplications::set_menu_item_key_equivalent(MenuItemRef item, std::string key_equivalent,
                                                   std::uint64_t mask) {
    std::lock_guard lock(mutex_);
    menu_items_[item] = {std::move(key_equivalent), mask};
}

// Counts from zero: 0 fails the next create_other_event(), 2 lets two succeed and fails the third.
// The failure happens once and then clears itself.
void SimApplications::fail_other_event(unsigned nth) {
    std::lock_guard lock(mutex_);
    other_event_failure_ = nth;
}

// Counts observers that still have a block. Entries emptied by release_observer_blocks() stay in
// the map but are left out.
std::size_t SimApplications::observers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(observers_.begin(), observers_.end(),
                                                  [](const auto& entry) { return entry.second != nullptr; }));
}

void SimApplications::release_observer_blocks() {
    std::vector<std::function<void(NotificationRef)>> released;  // destroyed outside the lock
    {
        std::lock_guard lock(mutex_);
        for (auto& [token, block] : observers_) {
            // Only the block is taken; the token stays registered with a null block, so a later
            // remove_observer() still finds it and post_activation() skips it.
            if (block) released.push_back(std::exchange(block, nullptr));
        }
    }
    calls_.record("sim.release_observer_blocks", std::to_string(released.size()));
}

// While held, frontmost_application() parks its callers. Releasing wakes them all, and they then
// read the state as it is at that moment.
void SimApplications::hold_frontmost_queries(bool held) {
    {
        std::lock_guard lock(mutex_);
        hold_queries_ = held;
    }
    hold_changed_.notify_all();
}

// Blocks, without a timeout, until at least count callers are parked in frontmost_application().
// This lets a test change state at a point where a query is known to be in progress.
void SimApplications::wait_for_held_queries(std::size_t count) const {
    std::unique_lock lock(mutex_);
    hold_changed_.wait(lock, [&] { return held_queries_ >= count; });
}

// Counts references that still await release(). Menu items and notifications are not included, as
// release() does not deal with them.
std::size_t SimApplications::live_objects() const {
    std::lock_guard lock(mutex_);
    return app_refs_.size() + ns_events_.size();
}

// The caller must hold mutex_ and may use the pointer only while holding it. An owned reference is
// tried first, then a notification number; the two cannot collide because both come from
// next_ref_.
const SimRunningApp* SimApplications::app_of(RunningAppRef ref) {
    auto it = app_refs_.find(ref);
    if (it == app_refs_.end()) {
        // A borrowed application of a notification.
        auto n = notifications_.find(ref);
        if (n == notifications_.end()) return nullptr;
        auto a = apps_.find(n->second.pid);
        return a == apps_.end() ? nullptr : &a->second;
    }
    auto a = apps_.find(it->second);
    return a == apps_.end() ? nullptr : &a->second;
}

RunningAppRef SimApplications::frontmost_application() {
    calls_.record("NSWorkspace.frontmostApplication");
    std::unique_lock lock(mutex_);
    // The call is already recorded when it parks here. Waiting gives up the mutex, so setters can
    // run meanwhile, and frontmost_ is read only after the wait.
    if (hold_queries_) {
        ++held_queries_;
        hold_changed_.notify_all();
        hold_changed_.wait(lock, [&] { return !hold_queries_; });
        --held_queries_;
    }
    auto pid = frontmost_;
    if (pending_change_) {
        if (pending_change_->first == 0) {
            frontmost_ = pending_change_->second;
            pid = frontmost_;
            pending_change_.reset();
        } else {
            --pending_change_->first;
        }
    }
    // Returns 0 if nothing is frontmost or the pid was never added. The query has still counted
    // towards a scheduled change.
    if (!pid || !apps_.contains(*pid)) return 0;
    auto ref = next_ref_++;
    app_refs_[ref] = *pid;
    return ref;
}

RunningAppRef SimApplications::running_application_with_pid(std::int32_t pid) {
    calls_.record("NSRunningApplication.runningApplicationWithProcessIdentifier", std::to_string(pid));
    std::lock_guard lock(mutex_);
    if (!apps_.contains(pid)) return 0;
    // A new reference is made even if the app already has one, so the caller owes one release()
    // for each successful call.
    auto ref = next_ref_++;
    app_refs_[ref] = pid;
    return ref;
}

std::vector<RunningAppRef> SimApplications::running_applications_with_bundle_identifier(
    std::string_view bundle_id) {
    calls_.record("NSRunningApplication.runningApplicationsWithBundleIdentifier", std::string(bundle_id));
    std::lock_guard lock(mutex_);
    std::vector<RunningAppRef> refs;
    for (const auto& [pid, app] : apps_) {
        // An app without a bundle identifier holds an empty optional, which is unequal to any
        // string, so it is never matched, not even by an empty bundle_id.
        if (app.bundle_identifier != bundle_id) continue;
        auto ref = next_ref_++;
        app_refs_[ref] = pid;
        refs.push_back(ref);
    }
    return refs;
}

std::optional<std::string> SimApplications::bundle_identifier(RunningAppRef app) {
    std::lock_guard lock(mutex_);
    const auto* a = app_of(app);
    return a ? a->bundle_identifier : std::nullopt;
}

std::optional<std::string> SimApplications::executable_path(RunningAppRef app) {
    std::lock_guard lock(mutex_);
    const auto* a = app_of(app);
    return a ? a->executable_path : std::nullopt;
}

std::optional<std::string> SimApplications::localized_name(RunningAppRef app) {
    std::lock_guard lock(mutex_);
    const auto* a = app_of(app);
    return a ? a->localized_name : std::nullopt;
}

std::int32_t SimApplications::process_identifier(RunningAppRef app) {
    std::lock_guard lock(mutex_);
    const auto* a = app_of(app);
    return a ? a->pid : -1;
}

// Takes app references and NSEvents alike, since their numbers never overlap. An unknown number,
// one already released or a borrowed notification number changes nothing.
void SimApplications::release(std::uint64_t ref) {
    EventRef cg = 0;
    {
        std::lock_guard lock(mutex_);
        app_refs_.erase(ref);
        if (auto it = ns_events_.find(ref); it != ns_events_.end()) {
            cg = it->second;
            ns_events_.erase(it);
        }
    }
    // Done after the lock is dropped, so mutex_ is never held during a call into events_.
    if (cg != 0 && events_) events_->release(cg);
}

RunningAppRef SimApplications::notification_application(NotificationRef notification) {
    std::lock_guard lock(mutex_);
    auto it = notifications_.find(notification);
    if (it == notifications_.end() || it->second.info != SimActivationInfo::App) return 0;
    // The notification's own number doubles as a borrowed app reference, which app_of() resolves.
    // It needs no release() and ends with the notification.
    return apps_.contains(it->second.pid) ? notification : 0;
}

ObserverToken SimApplications::add_activation_observer(std::function<void(NotificationRef)> block) {
    calls_.record("NSNotificationCenter.addObserverForName");
    std::lock_guard lock(mutex_);
    auto token = next_ref_++;
    observers_[token] = std::move(block);
    return token;
}

void SimApplications::remove_observer(ObserverToken token) {
    calls_.record("NSNotificationCenter.removeObserver");
    std::function<void(NotificationRef)> removed;  // destroyed outside the lock
    // Must stay below the declaration of removed: locals are destroyed in reverse order, so the
    // mutex is unlocked before the block and its captures go.
    std::lock_guard lock(mutex_);
    if (auto it = observers_.find(token); it != observers_.end()) {
        removed = std::move(it->second);
        observers_.erase(it);
    }
}

std::string SimApplications::menu_item_key_equivalent(MenuItemRef item) {
    calls_.record("NSMenuItem.keyEquivalent");
    std::lock_guard lock(mutex_);
    auto it = menu_items_.find(item);
    return it == menu_items_.end() ? std::string() : it->second.first;
}

std::uint64_t SimApplications::menu_item_key_equivalent_modifier_mask(MenuItemRef item) {
    calls_.record("NSMenuItem.keyEquivalentModifierMask");
    std::lock_guard lock(mutex_);
    auto it = menu_items_.find(item);
    return it == menu_items_.end() ? 0 : it->second.second;
}

// The call is recorded in full even if it then fails. Timestamp, window number and data2 appear
// only in that record; the event itself carries type, flags, location, subtype and data1.
NSEventRef SimApplications::create_other_event(std::uint32_t type, EventPoint location,
                                               std::uint64_t modifier_flags, double timestamp,
                                               std::int64_t window_number, std::int16_t subtype,
                                               std::int64_t data1, std::int64_t data2) {
    calls_.record(
        "NSEvent.otherEventWithType",
        fmt::format(
            "type={} location=({},{}) flags={} timestamp={} window={} subtype={} data1={:#x} data2={}", type,
            location.x, location.y, modifier_flags, timestamp, window_number, subtype, data1, data2));
    {
        std::lock_guard lock(mutex_);
        if (other_event_failure_) {
            if (*other_event_failure_ == 0) {
                other_event_failure_.reset();
                return 0;
            }
            --*other_event_failure_;
        }
    }
    EventRef cg = 0;
    // Without events_ the NSEvent is still created, but ns_event_cg_event() then gives 0 for it.
    // The event is made between two locked sections, not under the mutex.
    if (events_) {
        SimEvent event;
        event.type = type;
        event.flags = modifier_flags;
        event.location = location;
        event.integer_fields[kSimSystemDefinedSubtypeField] = subtype;
        event.integer_fields[kSimSystemDefinedData1Field] = data1;
        cg = events_->make_event(std::move(event));
    }
    std::lock_guard lock(mutex_);
    auto ref = next_ref_++;
    ns_events_[ref] = cg;
    return ref;
}

EventRef SimApplications::ns_event_cg_event(NSEventRef event) {
    calls_.record("NSEvent.CGEvent");
    // Only the presence of an injected failure matters here; its code is dropped and the caller
    // sees 0. Otherwise the result is borrowed: release() of the NSEvent gives the event back.
    if (calls_.take_failure("NSEvent.CGEvent")) return 0;
    std::lock_guard lock(mutex_);
    auto it = ns_events_.find(event);
    return it == ns_events_.end() ? 0 : it->second;
}

}  // namespace quilmet::platform::sim
