/*
 * Simulates system functions that are looked up at run time: dl_open and dl_sym search a table of
 * frameworks and symbols, whose default entries are free functions that forward to the current
 * SimPrivateCalls. Behind them sit hot keys, Spaces and reference-counted HID events. Posted dock
 * swipes reach on_posted_event, which moves the current Space at once or leaves that to
 * finish_deferred_swipe; the workspace then announces the change. mutex_ guards the state and is
 * released before that announcement. Two gates can park Space reads and swipe posts until
 * release_gates.
 */
#include "quilmet/platform/sim/private_calls.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"

namespace quilmet::platform::sim {
namespace {

// The exported symbols are plain function pointers and cannot carry an object, so they find their
// simulator here. The instance constructed last wins; null means the forwarding functions return
// their fallback values.
std::atomic<SimPrivateCalls*> g_current{nullptr};

// A hot-key id that the table does not know.
constexpr std::int32_t kUnknownHotKey = 1000;

std::int32_t fake_dock_send_notification(CFStringRef name, std::int32_t /*unused*/) {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? -1 : sim->dock_send(name);
}
std::int32_t fake_get_symbolic_hotkey_value(std::uint32_t id, std::uint16_t* key_equivalent, std::uint16_t* virtual_key,
                                            std::uint32_t* modifiers) {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? -1 : sim->hotkey_value(id, key_equivalent, virtual_key, modifiers);
}
bool fake_is_symbolic_hotkey_enabled(std::uint32_t id) {
    auto* sim = SimPrivateCalls::current();
    return sim != nullptr && sim->hotkey_is_enabled(id);
}
std::int32_t fake_set_symbolic_hotkey_enabled(std::uint32_t id, bool enabled) {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? -1 : sim->hotkey_set_enabled(id, enabled);
}

// Callers first static_cast the function to the pointer type its users expect, so a signature that
// does not match fails to compile instead of being hidden by this cast.
template <class Fn>
void* as_symbol(Fn function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace

SimPrivateCalls::SimPrivateCalls() {
    export_default_symbols();
    // Published last, once the symbol table is filled.
    g_current.store(this);
}

// Takes the lock for both groups of symbols, because export_space_symbols_locked expects it to be
// held already.
void SimPrivateCalls::export_default_symbols() {
    std::lock_guard lock(mutex_);
    auto& services = frameworks_[kApplicationServicesPath];
    services["CoreDockSendNotification"] =
        as_symbol(static_cast<CoreDockSendNotificationFn>(&fake_dock_send_notification));
    services["CGSGetSymbolicHotKeyValue"] =
        as_symbol(static_cast<CGSGetSymbolicHotKeyValueFn>(&fake_get_symbolic_hotkey_value));
    services["CGSIsSymbolicHotKeyEnabled"] =
        as_symbol(static_cast<CGSIsSymbolicHotKeyEnabledFn>(&fake_is_symbolic_hotkey_enabled));
    services["CGSSetSymbolicHotKeyEnabled"] =
        as_symbol(static_cast<CGSSetSymbolicHotKeyEnabledFn>(&fake_set_symbolic_hotkey_enabled));
    export_space_symbols_locked();
}

SimPrivateCalls::~SimPrivateCalls() {
    auto* self = this;
    // Clears the pointer only if it still names this object. If A and then B are constructed,
    // destroying A leaves B current.
    g_current.compare_exchange_strong(self, nullptr);
}

SimPrivateCalls* SimPrivateCalls::current() { return g_current.load(); }

void SimPrivateCalls::export_symbol(const std::string& framework, const std::string& name, void* function) {
    std::lock_guard lock(mutex_);
    frameworks_[framework][name] = function;
}

void SimPrivateCalls::remove_framework(const std::string& framework) {
    std::lock_guard lock(mutex_);
    frameworks_.erase(framework);
}

void SimPrivateCalls::remove_symbol(const std::string& framework, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (auto it = frameworks_.find(framework); it != frameworks_.end()) it->second.erase(name);
}

void SimPrivateCalls::set_dock_result(std::int32_t result) {
    std::lock_guard lock(mutex_);
    dock_result_ = result;
}

std::vector<std::string> SimPrivateCalls::dock_notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

void SimPrivateCalls::set_hotkey(std::uint32_t id, SimHotKey hotkey) {
    std::lock_guard lock(mutex_);
    hotkeys_[id] = hotkey;
}

// Reads the state without leaving a record in calls_; an unknown id counts as disabled.
bool SimPrivateCalls::hotkey_enabled(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = hotkeys_.find(id);
    return it != hotkeys_.end() && it->second.enabled;
}

std::vector<bool> SimPrivateCalls::hotkey_enable_history(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = enable_history_.find(id);
    return it == enable_history_.end() ? std::vector<bool>{} : it->second;
}

// The path must match a framework key exactly, otherwise the result is 0. Opening the same path
// twice gives two different handles.
LibraryHandle SimPrivateCalls::dl_open(const char* path, int mode) {
    calls_.record("dlopen", std::string(path) + " mode=" + std::to_string(mode));
    std::lock_guard lock(mutex_);
    if (!frameworks_.contains(path)) return 0;
    const auto handle = next_handle_++;
    handles_.emplace(handle, path);
    return handle;
}

void* SimPrivateCalls::dl_sym(LibraryHandle handle, const char* name) {
    calls_.record("dlsym", name);
    std::lock_guard lock(mutex_);
    // If several frameworks export the name, the first one in the table's iteration order is used.
    if (handle == kRtldDefault) {
        // The default scope: every framework the process has.
        for (auto& [path, symbols] : frameworks_) {
            if (auto symbol = symbols.find(name); symbol != symbols.end()) return symbol->second;
        }
        return nullptr;
    }
    auto opened = handles_.find(handle);
    if (opened == handles_.end()) return nullptr;
    // The handle stores only the path, so the framework is looked up again on each call. Removing
    // a framework or symbol after dl_open makes later lookups return null, while pointers already
    // handed out keep working.
    auto framework = frameworks_.find(opened->second);
    if (framework == frameworks_.end()) return nullptr;
    auto symbol = framework->second.find(name);
    return symbol == framework->second.end() ? nullptr : symbol->second;
}

std::int32_t SimPrivateCalls::dock_send(CFStringRef name) {
    // The cast gives null when the installed CoreFoundation is not the simulated one; the name is
    // then treated as not being a string.
    auto cf = std::dynamic_pointer_cast<SimCoreFoundation>(Installed<CoreFoundation>::get());
    auto text = cf ? cf->string_value(name) : std::nullopt;
    calls_.record("CoreDockSendNotification", text.value_or("<not a string>"));
    std::lock_guard lock(mutex_);
    // A name that cannot be read still adds an empty entry, so the list keeps one entry per call.
    notifications_.push_back(text.value_or(""));
    return dock_result_;
}

std::int32_t SimPrivateCalls::hotkey_value(std::uint32_t id, std::uint16_t* key_equivalent, std::uint16_t* virtual_key,
                                           std::uint32_t* modifiers) {
    calls_.record("CGSGetSymbolicHotKeyValue", std::to_string(id));
    // On a failure, as for an unknown id, the three output values are left unwritten.
    if (auto failure = calls_.take_failure("CGSGetSymbolicHotKeyValue")) return static_cast<std::int32_t>(*failure);
    std::lock_guard lock(mutex_);
    auto it = hotkeys_.find(id);
    if (it == hotkeys_.end()) return kUnknownHotKey;
    *key_equivalent = it->second.key_equivalent;
    *virtual_key = it->second.virtual_key;
    *modifiers = it->second.modifiers;
    return 0;
}

bool SimPrivateCalls::hotkey_is_enabled(std::uint32_t id) {
    calls_.record("CGSIsSymbolicHotKeyEnabled", std::to_string(id));
    return hotkey_enabled(id);
}

std::int32_t SimPrivateCalls::hotkey_set_enabled(std::uint32_t id, bool enabled) {
    calls_.record("CGSSetSymbolicHotKeyEnabled", std::to_string(id) + (enabled ? " true" : " false"));
    std::lock_guard lock(mutex_);
    // Noted before the failure and lookup checks, so the history holds attempts, not successes:
    // disabling an unknown id returns 1000 and still appends false.
    enable_history_[id].push_back(enabled);
    if (auto failure = calls_.take_failure("CGSSetSymbolicHotKeyEnabled")) return static_cast<std::int32_t>(*failure);
    auto it = hotkeys_.find(id);
    if (it == hotkeys_.end()) return kUnknownHotKey;
    it->second.enabled = enabled;
    return 0;
}

}  // namespace quilmet::platform::sim

// ---------------------------------------------------------------- Spaces and HIDEvent

namespace quilmet::platform::sim {
namespace {

constexpr ObjcClass kHidEventClass = 0xC1A55;
constexpr std::uint32_t kDockSwipeType = 30;
constexpr std::uint32_t kDockSwipePhaseField = 132;
constexpr std::uint32_t kDockSwipeProgressField = 124;
constexpr std::uint32_t kHidProgressField = 0x170002;

// Without a current simulator the Space functions answer 0, where the dock and hot-key functions
// that return a status answer -1.
std::uint32_t fake_main_connection_id() {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? 0 : sim->main_connection_id();
}
CFArrayRef fake_copy_managed_display_spaces(std::uint32_t connection) {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? 0 : sim->copy_managed_display_spaces(connection);
}
std::uint64_t fake_managed_display_get_current_space(std::uint32_t connection, CFStringRef display) {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? 0 : sim->current_space(connection, display);
}
CFUUIDRef fake_display_create_uuid(DisplayId display) {
    auto* sim = SimPrivateCalls::current();
    return sim == nullptr ? 0 : sim->display_create_uuid(display);
}
void fake_set_iohid_event(EventRef event, ObjcObject hid_event) {
    if (auto* sim = SimPrivateCalls::current()) sim->set_hid_event(event, hid_event);
}

std::shared_ptr<SimCoreFoundation> sim_core_foundation() {
    return std::dynamic_pointer_cast<SimCoreFoundation>(Installed<CoreFoundation>::get());
}

// Both the Space listing and current_space use this name, so an identifier read from the listing
// finds its display again. The uuid stands in when no identifier is set.
const std::string& identifier_of(const SimSpaceDisplay& d) { return d.identifier.empty() ? d.uuid : d.identifier; }

}  // namespace

// The caller must hold mutex_; this writes to frameworks_ without locking.
void SimPrivateCalls::export_space_symbols_locked() {
    auto& skylight = frameworks_[kSkyLightPath];
    skylight["SLSMainConnectionID"] = as_symbol(static_cast<SLSMainConnectionIDFn>(&fake_main_connection_id));
    skylight["SLSCopyManagedDisplaySpaces"] =
        as_symbol(static_cast<SLSCopyManagedDisplaySpacesFn>(&fake_copy_managed_display_spaces));
    skylight["SLSManagedDisplayGetCurrentSpace"] =
        as_symbol(static_cast<SLSManagedDisplayGetCurrentSpaceFn>(&fake_managed_display_get_current_space));
    skylight["SLEventSetIOHIDEvent"] = as_symbol(static_cast<SLEventSetIOHIDEventFn>(&fake_set_iohid_event));
    frameworks_[kApplicationServicesPath]["CGDisplayCreateUUIDFromDisplayID"] =
        as_symbol(static_cast<CGDisplayCreateUUIDFromDisplayIDFn>(&fake_display_create_uuid));
}

void SimPrivateCalls::set_space_displays(std::vector<SimSpaceDisplay> displays) {
    std::lock_guard lock(mutex_);
    space_displays_ = std::move(displays);
}

std::vector<SimSpaceDisplay> SimPrivateCalls::space_displays() const {
    std::lock_guard lock(mutex_);
    return space_displays_;
}

void SimPrivateCalls::set_connection_id(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    connection_id_ = id;
}

// Overrides the listing built from space_displays_. A value is returned as given, and nullopt
// makes the read return 0, which differs from no override at all; hence the separate
// raw_spaces_set_ flag.
void SimPrivateCalls::set_managed_display_spaces(std::optional<CFValue> value) {
    std::lock_guard lock(mutex_);
    raw_spaces_set_ = true;
    raw_spaces_ = std::move(value);
}

void SimPrivateCalls::reset_managed_display_spaces() {
    std::lock_guard lock(mutex_);
    raw_spaces_set_ = false;
    raw_spaces_.reset();
}

void SimPrivateCalls::set_swipe_display(DisplayId id) {
    std::lock_guard lock(mutex_);
    swipe_display_ = id;
}

// A land_on value replaces the neighbour that a swipe would normally reach, even at the end of the
// list. Passing nullopt restores the neighbour rule.
void SimPrivateCalls::set_swipe_reaction(SwipeReaction reaction, std::optional<std::uint64_t> land_on) {
    std::lock_guard lock(mutex_);
    reaction_ = reaction;
    land_on_ = land_on;
}

// The caller must hold mutex_. The swipe moves the display chosen by set_swipe_display, or the
// first one if none was chosen, and the result is false when no display matches. The target is not
// checked against the display's list of Spaces.
bool SimPrivateCalls::apply_swipe_locked(std::uint64_t target) {
    for (auto& d : space_displays_) {
        if (swipe_display_ ? d.id == *swipe_display_ : &d == &space_displays_.front()) {
            d.current = target;
            return true;
        }
    }
    return false;
}

// Call it without mutex_ held, so that whoever handles the notification can read the Spaces back.
void SimPrivateCalls::notify_space_changed() {
    if (auto workspace = std::dynamic_pointer_cast<SimWorkspace>(Installed<Workspace>::get())) {
        workspace->post_workspace_notification(NS_WORKSPACE_ACTIVE_SPACE_DID_CHANGE);
    }
}

bool SimPrivateCalls::finish_deferred_swipe() {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        if (!deferred_target_) return false;
        // The exchange empties the slot as it reads it, so a second call returns false. The method
        // returns true for a pending swipe even if its display has gone, but then no notification
        // is sent.
        notify = apply_swipe_locked(*std::exchange(deferred_target_, std::nullopt));
    }
    if (notify) notify_space_changed();
    return true;
}

// The notification is posted even when no display has this id or the Space was already current.
void SimPrivateCalls::move_to_space(DisplayId display, std::uint64_t space) {
    {
        std::lock_guard lock(mutex_);
        for (auto& d : space_displays_) {
            if (d.id == display) d.current = space;
        }
    }
    notify_space_changed();
}

std::vector<SimSwipe> SimPrivateCalls::swipes() const {
    std::lock_guard lock(mutex_);
    return swipes_;
}

void SimPrivateCalls::clear_swipes() {
    std::lock_guard lock(mutex_);
    swipes_.clear();
}

// Accepts two forms of dock swipe: one with an attached HID event, whose phase and progress come
// from that event, and one that carries them in its own fields. Both are reduced to a phase and a
// direction before the lock is taken, and only phase 4 counts as a swipe.
void SimPrivateCalls::on_posted_event(std::uint32_t location, const SimEvent& event) {
    if (location != kCGSessionEventTap || event.type != kDockSwipeType) return;
    const bool hid_form = event.attached_hid_event.has_value();
    std::int64_t phase = 0;
    bool next = false;
    if (hid_form) {
        // The phase is the top byte of the options: 0x04000000 gives 4.
        phase = event.attached_hid_event->options >> 24;
        auto progress = event.attached_hid_event->double_fields.find(kHidProgressField);
        const bool positive = progress != event.attached_hid_event->double_fields.end() && progress->second > 0;
        auto workspace = std::dynamic_pointer_cast<SimWorkspace>(Installed<Workspace>::get());
        // Without a simulated workspace, or with the setting absent, natural scrolling is assumed.
        const bool natural = !workspace || workspace->user_default("com.apple.swipescrolldirection").value_or(true);
        // Natural scrolling flips the sign: positive progress means previous when it is on and
        // next when it is off. Zero or missing progress counts as not positive, so with natural
        // scrolling it means next.
        next = positive != natural;
    } else {
        phase = event.integer(kDockSwipePhaseField);
        auto progress = event.double_fields.find(kDockSwipeProgressField);
        next = progress != event.double_fields.end() && progress->second > 0;
    }
    bool notify = false;
    {
        std::unique_lock lock(mutex_);
        // The held count is raised before notifying so that wait_for_held_post sees its condition
        // met. The wait gives up mutex_, which lets release_gates and other calls run while this
        // post is parked.
        if (phase == 1 && hold_posts_) {
            ++held_posts_;
            gate_cv_.notify_all();
            gate_cv_.wait(lock, [&] { return !hold_posts_; });
        }
        if (phase != 4) return;
        // Recorded before a target is sought, so a swipe that moves nothing still appears in
        // swipes().
        swipes_.push_back({next, hid_form});
        const SimSpaceDisplay* display = nullptr;
        for (const auto& d : space_displays_) {
            if (swipe_display_ ? d.id == *swipe_display_ : &d == &space_displays_.front()) display = &d;
        }
        if (display == nullptr) return;
        std::optional<std::uint64_t> target = land_on_;
        auto at = std::find(display->spaces.begin(), display->spaces.end(), display->current);
        // With Spaces 1, 2, 3 and current 2, next gives 3 and previous gives 1. From 3, next finds
        // no neighbour, so nothing moves and no notification follows. A current Space outside the
        // list gives no target either.
        if (!target && at != display->spaces.end()) {
            if (next && at + 1 != display->spaces.end()) target = *(at + 1);
            if (!next && at != display->spaces.begin()) target = *(at - 1);
        }
        if (!target) return;
        if (reaction_ == SwipeReaction::Immediate) notify = apply_swipe_locked(*target);
        // Only the latest deferred target is kept. Since current has not moved yet, two deferred
        // next swipes from 1 both aim at 2.
        if (reaction_ == SwipeReaction::Deferred) deferred_target_ = target;
    }
    if (notify) notify_space_changed();
}

// The first reads pass and later ones block: with after = 2, reads one and two return and the
// third waits. Counting restarts at each call.
void SimPrivateCalls::hold_space_reads(std::size_t after) {
    std::lock_guard lock(mutex_);
    hold_reads_after_ = after;
    reads_ = 0;
}

void SimPrivateCalls::hold_swipe_posts() {
    std::lock_guard lock(mutex_);
    hold_posts_ = true;
}

void SimPrivateCalls::release_gates() {
    std::lock_guard lock(mutex_);
    hold_reads_after_.reset();
    hold_posts_ = false;
    // One condition variable serves parked reads, parked posts and the threads waiting for them,
    // so all are woken and each checks its own condition.
    gate_cv_.notify_all();
}

void SimPrivateCalls::wait_for_held_read() const {
    std::unique_lock lock(mutex_);
    gate_cv_.wait(lock, [&] { return held_reads_ > 0; });
}

void SimPrivateCalls::wait_for_held_post() const {
    std::unique_lock lock(mutex_);
    gate_cv_.wait(lock, [&] { return held_posts_ > 0; });
}

std::uint32_t SimPrivateCalls::main_connection_id() {
    calls_.record("SLSMainConnectionID");
    std::lock_guard lock(mutex_);
    return connection_id_;
}

CFArrayRef SimPrivateCalls::copy_managed_display_spaces(std::uint32_t connection) {
    calls_.record("SLSCopyManagedDisplaySpaces", std::to_string(connection));
    auto cf = sim_core_foundation();
    std::unique_lock lock(mutex_);
    ++reads_;
    if (hold_reads_after_ && reads_ > *hold_reads_after_) {
        ++held_reads_;
        gate_cv_.notify_all();
        // The data is read after this wait, so a held read returns the Spaces as they are on
        // release, not as they were when the call began.
        gate_cv_.wait(lock, [&] { return !hold_reads_after_; });
    }
    if (!cf) return 0;
    if (raw_spaces_set_) return raw_spaces_ ? cf->make_value(*raw_spaces_) : 0;
    CFValueArray displays;
    for (const auto& d : space_displays_) {
        CFValueArray spaces;
        // Each Space id is written under both id keys as a signed 64-bit number.
        for (auto id : d.spaces) {
            spaces.push_back({CFValueDictionary{{"type", {std::int64_t{0}}},
                                                {"id64", {static_cast<std::int64_t>(id)}},
                                                {"ManagedSpaceID", {static_cast<std::int64_t>(id)}}}});
        }
        // Current Space is left as an empty dictionary; the current id is available through
        // current_space instead.
        displays.push_back({CFValueDictionary{{"Display Identifier", {identifier_of(d)}},
                                              {"Current Space", {CFValueDictionary{}}},
                                              {"Spaces", {std::move(spaces)}}}});
    }
    return cf->make_value({std::move(displays)});
}

std::uint64_t SimPrivateCalls::current_space(std::uint32_t connection, CFStringRef display) {
    auto cf = sim_core_foundation();
    auto text = cf ? cf->string_value(display) : std::nullopt;
    calls_.record("SLSManagedDisplayGetCurrentSpace", std::to_string(connection) + " " + text.value_or("<none>"));
    std::lock_guard lock(mutex_);
    for (const auto& d : space_displays_) {
        // An unreadable display string or an unknown identifier falls through to 0.
        if (text && identifier_of(d) == *text) return d.current;
    }
    return 0;
}

CFUUIDRef SimPrivateCalls::display_create_uuid(DisplayId display) {
    calls_.record("CGDisplayCreateUUIDFromDisplayID", std::to_string(display));
    if (calls_.take_failure("CGDisplayCreateUUIDFromDisplayID")) return 0;
    auto cf = sim_core_foundation();
    std::string uuid;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : space_displays_) {
            if (d.id == display) uuid = d.uuid;
        }
    }
    // An unknown display and one with an empty uuid both give 0.
    if (!cf || uuid.empty()) return 0;
    return cf->make_value({CFUuidValue{uuid}});
}

// Builds a deep copy by following the child handles; an unknown handle yields a default event. The
// caller must hold mutex_, and the children must form no cycle, or the recursion would not end.
SimHidEvent SimPrivateCalls::hid_tree_locked(ObjcObject object) const {
    auto it = hid_objects_.find(object);
    if (it == hid_objects_.end()) return {};
    auto tree = it->second.event;
    for (auto child : it->second.children) tree.children.push_back(hid_tree_locked(child));
    return tree;
}

void SimPrivateCalls::set_hid_event(EventRef event, ObjcObject hid_event) {
    calls_.record("SLEventSetIOHIDEvent");
    SimHidEvent tree;
    {
        std::lock_guard lock(mutex_);
        // The event gets a copy of the tree, so changing or releasing the HID objects afterwards
        // does not alter it. The lock ends before SimEvents is called.
        tree = hid_tree_locked(hid_event);
    }
    if (auto events = std::dynamic_pointer_cast<SimEvents>(Installed<Events>::get())) {
        events->attach_hid_event(event, std::move(tree));
    }
}

void SimPrivateCalls::set_hid_event_class_available(bool available) {
    std::lock_guard lock(mutex_);
    hid_class_available_ = available;
}

std::size_t SimPrivateCalls::live_hid_events() const {
    std::lock_guard lock(mutex_);
    return hid_objects_.size();
}

ObjcClass SimPrivateCalls::objc_get_class(const char* name) {
    calls_.record("objc_getClass", name);
    std::lock_guard lock(mutex_);
    // Availability affects only this lookup; a class value obtained earlier still creates events.
    return std::string_view(name) == "HIDEvent" && hid_class_available_ ? kHidEventClass : 0;
}

ObjcObject SimPrivateCalls::hid_event_create(ObjcClass cls, std::uint32_t type, std::uint64_t timestamp,
                                             std::uint64_t sender_id) {
    calls_.record("HIDEvent initWithType", std::to_string(type));
    // The class is checked first, so a call with a wrong class does not use up a pending failure.
    if (cls != kHidEventClass || calls_.take_failure("HIDEvent initWithType")) return 0;
    std::lock_guard lock(mutex_);
    const auto object = next_object_++;
    HidObject h;
    h.event.type = type;
    h.event.timestamp = timestamp;
    h.event.sender_id = sender_id;
    hid_objects_.emplace(object, std::move(h));
    return object;
}

void SimPrivateCalls::hid_event_set_options(ObjcObject event, std::uint32_t options) {
    std::lock_guard lock(mutex_);
    if (auto it = hid_objects_.find(event); it != hid_objects_.end()) it->second.event.options = options;
}

void SimPrivateCalls::hid_event_set_integer_value(ObjcObject event, std::int64_t value, std::uint32_t field) {
    std::lock_guard lock(mutex_);
    if (auto it = hid_objects_.find(event); it != hid_objects_.end()) it->second.event.integer_fields[field] = value;
}

void SimPrivateCalls::hid_event_set_double_value(ObjcObject event, double value, std::uint32_t field) {
    std::lock_guard lock(mutex_);
    if (auto it = hid_objects_.find(event); it != hid_objects_.end()) it->second.event.double_fields[field] = value;
}

void SimPrivateCalls::hid_event_append_event(ObjcObject event, ObjcObject child) {
    std::lock_guard lock(mutex_);
    auto parent = hid_objects_.find(event);
    auto appended = hid_objects_.find(child);
    if (parent == hid_objects_.end() || appended == hid_objects_.end()) return;
    // Appending the same child twice adds two counts and two entries, which objc_release later
    // undoes one by one.
    ++appended->second.retain;  // the parent keeps its children
    parent->second.children.push_back(child);
}

// Drops one count, and when an object reaches zero, drops one from each of its children too. A
// work list replaces recursion, so mutex_ is taken once. A child that something else still holds
// outlives its parent, and unknown handles are skipped.
void SimPrivateCalls::objc_release(ObjcObject object) {
    std::lock_guard lock(mutex_);
    std::vector<ObjcObject> pending{object};
    while (!pending.empty()) {
        const auto current = pending.back();
        pending.pop_back();
        auto it = hid_objects_.find(current);
        if (it == hid_objects_.end() || --it->second.retain > 0) continue;
        // The child handles must be copied out before erase destroys the list that holds them.
        pending.insert(pending.end(), it->second.children.begin(), it->second.children.end());
        hid_objects_.erase(it);
    }
}

// The observer keeps a raw pointer to the simulator owned through calls, so it must be removed
// before calls is destroyed.
ScopedSimSpaces::ScopedSimSpaces(std::shared_ptr<SimEvents> posted_to) : events(std::move(posted_to)) {
    events->set_post_observer([model = calls.private_calls.get()](std::uint32_t location, const SimEvent& event) {
        model->on_posted_event(location, event);
    });
}

ScopedSimSpaces::~ScopedSimSpaces() {
    // Threads parked at a gate are let go first, since they are still waiting on the simulator's
    // mutex and condition variable. Members are destroyed only after this body, so the observer is
    // gone by then.
    calls.private_calls->release_gates();
    events->set_post_observer(nullptr);
}

}  // namespace quilmet::platform::sim
