/*
 * Reads which Spaces a display has and which one is current, and posts the synthetic dock swipe
 * that changes it. Private functions are looked up at run time, so a missing one becomes an error
 * value. A reading goes from a display to its UUID text and on to the matching entry in the
 * system's list, with the references it owns held by CFOwned. A swipe is a pair of events, both
 * built first and posted only once the handshake has moved to Committed.
 */
#include "quilmet/inject/spaces.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "quilmet/hook/event.hpp"
#include "quilmet/inject/private_symbols.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/workspace.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::inject {
namespace {

constexpr std::string_view kTarget = "quilmet_inject::inject::macos::spaces";

using platform::CFKind;
using platform::CFTypeRef;

// One owned CoreFoundation reference, released on every way out.
class CFOwned {
public:
    // Takes over a reference the caller already owns, without retaining it, so a borrowed value
    // must not be wrapped. cf is kept by address and must outlive this object.
    CFOwned(platform::CoreFoundation& cf, CFTypeRef ref) : cf_(&cf), ref_(ref) {}
    ~CFOwned() {
        if (ref_ != 0) cf_->release(ref_);
    }
    CFOwned(const CFOwned&) = delete;
    CFOwned& operator=(const CFOwned&) = delete;
    // Borrowed: the reference is good only as long as this object holds it.
    CFTypeRef get() const { return ref_; }
    explicit operator bool() const { return ref_ != 0; }

private:
    platform::CoreFoundation* cf_;
    CFTypeRef ref_;
};

// The "Spaces" array, one Space id per step. The first entry that fails its checks sets the shared
// failure flag and ends the walk.
class SpaceIdCursor {
public:
    SpaceIdCursor(platform::CoreFoundation& cf, platform::CFArrayRef spaces, bool& failed)
        : cf_(cf), spaces_(spaces), count_(cf.array_get_count(spaces)), failed_(failed) {}

    std::optional<std::uint64_t> next_space_id() {
        if (failed_ || index_ >= count_) return std::nullopt;
        const auto entry = cf_.array_get_value_at_index(spaces_, index_++);
        if (entry != 0 && cf_.get_kind(entry) == CFKind::Dictionary) {
            const auto type = dictionary_i64(cf_, entry, "type");
            const auto id = dictionary_i64(cf_, entry, "id64");
            // Only types 0 and 4 are taken. Another type fails the list instead of being skipped,
            // since a gap would make neighbours of Spaces that are not. Types 0, 4, 0 with ids 3,
            // 8, 5 yield 3, 8, 5; with types 0, 2, 0 the walk yields 3 and then stops with the
            // failure flag set.
            if (type && (*type == 0 || *type == 4) && id) return id;
        }
        failed_ = true;
        return std::nullopt;
    }

private:
    platform::CoreFoundation& cf_;
    platform::CFArrayRef spaces_;
    platform::CFIndex index_ = 0;
    const platform::CFIndex count_;
    // Belongs to the caller, because an empty result alone does not tell the end of the array from
    // a bad entry.
    bool& failed_;
};

struct SymbolCell {
    std::mutex mutex;
    // Outer empty means not looked up yet. Inner empty means a lookup found something missing,
    // which is remembered and not retried.
    std::optional<std::optional<SkyLightSymbols>> value;
};

SymbolCell& symbol_cell() {
    static SymbolCell cell;
    return cell;
}

// All or nothing: the first missing symbol ends the lookup, so code that gets a SkyLightSymbols
// from here calls its pointers without checking them.
std::optional<SkyLightSymbols> look_up_symbols() {
    SkyLightSymbols s;
    s.main_connection_id = load_private_function<platform::SLSMainConnectionIDFn>(SKYLIGHT_FRAMEWORK, skylight_cell(),
                                                                                   "SLSMainConnectionID");
    if (s.main_connection_id == nullptr) return std::nullopt;
    s.copy_managed_display_spaces = load_private_function<platform::SLSCopyManagedDisplaySpacesFn>(
        SKYLIGHT_FRAMEWORK, skylight_cell(), "SLSCopyManagedDisplaySpaces");
    if (s.copy_managed_display_spaces == nullptr) return std::nullopt;
    s.managed_display_get_current_space = load_private_function<platform::SLSManagedDisplayGetCurrentSpaceFn>(
        SKYLIGHT_FRAMEWORK, skylight_cell(), "SLSManagedDisplayGetCurrentSpace");
    if (s.managed_display_get_current_space == nullptr) return std::nullopt;
    s.display_create_uuid = load_private_function<platform::CGDisplayCreateUUIDFromDisplayIDFn>(
        APPLICATION_SERVICES_FRAMEWORK, application_services_cell(), "CGDisplayCreateUUIDFromDisplayID");
    if (s.display_create_uuid == nullptr) return std::nullopt;
    return s;
}

struct Candidate {
    std::string identifier;
    bool matched;
};

std::string candidates_text(const std::vector<Candidate>& candidates) {
    std::string out = "[";
    for (const auto& c : candidates) {
        // The opening bracket is already one character, so a longer text means that an entry comes
        // before this one.
        if (out.size() > 1) out += ", ";
        out += fmt::format("({:?}, {})", c.identifier, c.matched);
    }
    return out + "]";
}

}  // namespace

// ---------------------------------------------------------------- reading

std::optional<platform::DisplayId> cursor_display() {
    auto events = platform::Installed<platform::Events>::get();
    if (!events) return std::nullopt;
    // An event created without a source carries the current cursor position.
    const auto event = events->create_event(0);
    if (event == 0) return std::nullopt;
    const auto location = events->event_get_location(event);
    // Room for two makes a shared point visible: a count of 2 is refused below, where a single
    // slot could hide the second display.
    platform::DisplayId displays[2] = {0, 0};
    std::uint32_t count = 0;
    const auto err = events->get_displays_with_point(location, 2, displays, &count);
    events->release(event);
    if (err != platform::kCGErrorSuccess || count != 1 || displays[0] == 0) return std::nullopt;
    return displays[0];
}

std::optional<SkyLightSymbols> skylight_symbols() {
    auto& cell = symbol_cell();
    std::lock_guard lock(cell.mutex);
    // Done under the lock, so that concurrent first callers share one lookup.
    if (!cell.value) cell.value = look_up_symbols();
    return *cell.value;
}

void reset_skylight_symbols_for_tests() {
    auto& cell = symbol_cell();
    std::lock_guard lock(cell.mutex);
    cell.value.reset();
}

std::optional<std::string> display_uuid_text(const SkyLightSymbols& symbols, platform::DisplayId display) {
    auto cf = platform::Installed<platform::CoreFoundation>::get();
    if (!cf) return std::nullopt;
    CFOwned uuid(*cf, symbols.display_create_uuid(display));
    if (!uuid) return std::nullopt;
    CFOwned text(*cf, cf->uuid_create_string(uuid.get()));
    if (!text) return std::nullopt;
    return platform::string_to_utf8(*cf, text.get());
}

// Returns a reference the caller must release, or 0 when there is no value. The dictionary only
// lends its value, so it is retained to outlast the dictionary. The key's bytes are not copied, so
// key must stay alive until name is released at the end of this function.
CFTypeRef dictionary_value(platform::CoreFoundation& cf, platform::CFDictionaryRef dictionary, std::string_view key) {
    CFOwned name(cf, cf.string_create_with_bytes_no_copy(key.data(), static_cast<platform::CFIndex>(key.size())));
    if (!name) return 0;
    const auto value = cf.dictionary_get_value(dictionary, name.get());
    return value == 0 ? 0 : cf.retain(value);
}

std::optional<std::uint64_t> dictionary_i64(platform::CoreFoundation& cf, platform::CFDictionaryRef dictionary,
                                            std::string_view key) {
    CFOwned value(cf, dictionary_value(cf, dictionary, key));
    if (!value || cf.get_kind(value.get()) != CFKind::Number) return std::nullopt;
    std::int64_t number = 0;
    // A negative number is refused because the cast would turn -1 into 18446744073709551615, which
    // would pass for an id.
    if (!cf.number_get_sint64(value.get(), &number) || number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

// Takes a fresh snapshot for the display whose UUID text is given; display itself serves only the
// log. A malformed entry fails the whole reading, even after a match was found. The snapshot may
// still have an empty list, or a current Space that is 0 or not listed, so switch_spaces puts its
// first one through valid_reading.
Result<SpaceState, SpaceSwitchError> read_space_state(const SkyLightSymbols& symbols, const std::string& uuid,
                                                      platform::DisplayId display,
                                                      runtime::Receiver<SpaceChanged>& space_changes) {
    // A change before this reading is not a change after it.
    (void)space_changes.try_recv();
    const auto unavailable = err(SpaceSwitchError::Unavailable);
    auto cf = platform::Installed<platform::CoreFoundation>::get();
    if (!cf) return unavailable;
    const auto connection = symbols.main_connection_id();
    if (connection == 0) return unavailable;
    CFOwned displays(*cf, symbols.copy_managed_display_spaces(connection));
    if (!displays || cf->get_kind(displays.get()) != CFKind::Array) return unavailable;

    const auto count = cf->array_get_count(displays.get());
    const bool single_display = count == 1;
    std::vector<Candidate> candidates;
    std::optional<SpaceState> matched;
    for (platform::CFIndex i = 0; i < count; ++i) {
        const auto entry = cf->array_get_value_at_index(displays.get(), i);
        if (entry == 0 || cf->get_kind(entry) != CFKind::Dictionary) return unavailable;
        CFOwned identifier(*cf, dictionary_value(*cf, entry, "Display Identifier"));
        if (!identifier || cf->get_kind(identifier.get()) != CFKind::String) return unavailable;
        auto text = platform::string_to_utf8(*cf, identifier.get());
        if (!text) return unavailable;
        // A lone display may be listed as "Main" instead of by its UUID. With one entry that name
        // is accepted; with two it is not, since it would not tell which display is meant.
        const bool matches = *text == uuid || (single_display && *text == "Main");
        candidates.push_back({*text, matches});
        if (!matches) continue;
        if (matched) return unavailable;  // two displays claim the cursor's
        CFOwned spaces(*cf, dictionary_value(*cf, entry, "Spaces"));
        if (!spaces || cf->get_kind(spaces.get()) != CFKind::Array) return unavailable;
        bool failed = false;
        SpaceIdCursor cursor(*cf, spaces.get(), failed);
        SpaceState state;
        state.display = std::move(*text);
        while (auto id = cursor.next_space_id()) state.ordered.push_back(*id);
        if (failed) return unavailable;
        // Asked apart from the copied list, so a change between the two calls can give a current
        // Space newer than the list.
        state.current = symbols.managed_display_get_current_space(connection, identifier.get());
        matched = std::move(state);
    }
    if (!matched) {
        log::debug(kTarget, "Space state: no display matched the cursor's UUID",
                   {{"uuid", uuid}, {"single_display", single_display}, {"candidates", candidates_text(candidates)}});
        return unavailable;
    }
    log::debug(kTarget, "Space state observed",
               {{"display_id", display}, {"current", matched->current}, {"spaces", fmt::format("{}", matched->ordered)}});
    return std::move(*matched);
}

// ---------------------------------------------------------------- the gesture

namespace {

constexpr std::uint32_t kDockSwipeEventType = 30;
constexpr std::uint32_t kGestureHidTypeField = 110;
constexpr std::uint32_t kGestureMotionField = 123;
constexpr std::uint32_t kGesturePhaseField = 132;
constexpr std::uint32_t kGestureProgressField = 124;
constexpr std::uint32_t kGestureVelocityField = 129;
constexpr std::int64_t kDockSwipeHidType = 23;
constexpr std::uint32_t kVelocityHidType = 9;
constexpr std::uint32_t kDockSwipeMotionField = 0x170001;
constexpr std::uint32_t kDockSwipeProgressField = 0x170002;
constexpr std::uint32_t kDockSwipeFlavorField = 0x170005;
constexpr std::uint32_t kVelocityXField = 0x90000;
constexpr std::uint32_t kVelocityYField = 0x90001;
constexpr double kVelocityScale = 9999.0;
constexpr std::string_view kNaturalScrollingKey = "com.apple.swipescrolldirection";

// The two events of one gesture, released on every way out.
struct SwipeEvents {
    // Both events start at 0, so if only one of them gets built, only that one is released. The
    // shared pointer keeps the service alive for those release calls.
    explicit SwipeEvents(std::shared_ptr<platform::Events> e) : events(std::move(e)) {}
    ~SwipeEvents() {
        if (began != 0) events->release(began);
        if (ended != 0) events->release(ended);
    }
    SwipeEvents(const SwipeEvents&) = delete;
    SwipeEvents& operator=(const SwipeEvents&) = delete;
    std::shared_ptr<platform::Events> events;
    platform::EventRef began = 0;
    platform::EventRef ended = 0;
};

}  // namespace

// Settles the race between requester and worker: only one exchange can take the state out of
// Pending, and the loser learns the winner's state through found. If the requester has set
// Abandoned, the worker's attempt at Committed returns false and it must not post. On success
// found receives Pending.
bool SwitchHandshake::leave_pending(State to, State* found) {
    std::uint8_t expected = Pending;
    const bool changed = state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
    if (found != nullptr) *found = static_cast<State>(expected);
    return changed;
}

// Returns an event the caller must release, or 0 on failure. The direction lies in the sign alone:
// Next gives progress 1.0 and velocity 9999.0, the other direction -1.0 and -9999.0.
platform::EventRef new_dock_swipe_event(SpaceDirection direction, std::int64_t phase) {
    auto events = platform::Installed<platform::Events>::get();
    if (!events) return 0;
    const auto event = events->create_event(0);
    if (event == 0) return 0;
    const double sign = direction == SpaceDirection::Next ? 1.0 : -1.0;
    events->event_set_type(event, kDockSwipeEventType);
    events->event_set_integer_field(event, kGestureHidTypeField, kDockSwipeHidType);
    events->event_set_integer_field(event, kGestureMotionField, 1);
    events->event_set_integer_field(event, kGesturePhaseField, phase);
    events->event_set_integer_field(event, platform::kCGEventSourceUserData, hook::INJECTED_EVENT_MARKER);
    events->event_set_double_field(event, kGestureProgressField, sign);
    events->event_set_double_field(event, kGestureVelocityField, sign * kVelocityScale);
    return event;
}

// Builds an inner HID event and attaches it to an outer session event, which the caller must
// release. Every failure returns 0 after releasing what was made so far. progress already carries
// the sign chosen by post_dock_swipe.
platform::EventRef new_hid_dock_swipe_event(platform::ObjcClass hid_event_class, double progress,
                                            platform::SLEventSetIOHIDEventFn set_hid_event, std::int64_t phase) {
    auto objc = platform::Installed<platform::PrivateCalls>::get();
    auto events = platform::Installed<platform::Events>::get();
    if (!objc || !events) return 0;
    const auto inner = objc->hid_event_create(hid_event_class, kDockSwipeHidType, 0, 0);
    if (inner == 0) return 0;
    // The phase goes into the top byte of the options: a phase of 4, for example, would give
    // 0x04000000.
    objc->hid_event_set_options(inner, static_cast<std::uint32_t>(phase) << 24);
    objc->hid_event_set_integer_value(inner, 1, kDockSwipeMotionField);
    objc->hid_event_set_integer_value(inner, 3, kDockSwipeFlavorField);
    objc->hid_event_set_double_value(inner, progress, kDockSwipeProgressField);
    // Only the closing event carries a velocity. A progress of -1.0 makes it -9999.0 on both axes.
    if (phase == DOCK_SWIPE_ENDED) {
        const auto velocity = objc->hid_event_create(hid_event_class, kVelocityHidType, 0, 0);
        if (velocity == 0) {
            objc->objc_release(inner);
            return 0;
        }
        objc->hid_event_set_double_value(velocity, progress * kVelocityScale, kVelocityXField);
        objc->hid_event_set_double_value(velocity, progress * kVelocityScale, kVelocityYField);
        objc->hid_event_append_event(inner, velocity);
        objc->objc_release(velocity);
    }
    const auto outer = events->create_event(0);
    if (outer == 0) {
        objc->objc_release(inner);
        return 0;
    }
    events->event_set_type(outer, kDockSwipeEventType);
    set_hid_event(outer, inner);
    events->event_set_integer_field(outer, platform::kCGEventSourceUserData, hook::INJECTED_EVENT_MARKER);
    objc->objc_release(inner);
    return outer;
}

// Builds the pair, repeats the checks that may have gone stale, then commits and posts. A failure
// while building leaves the handshake alone: the dropped sender closes the channel, and that wakes
// the requester.
Result<void, SpaceSwitchError> post_dock_swipe(platform::DisplayId display, SpaceDirection direction,
                                               runtime::UnboundedSender<SwipePosted> answer,
                                               std::shared_ptr<SwitchHandshake> handshake,
                                               const runtime::Clock& clock) {
    // Consumed here on every path: released when this returns.
    auto sender = std::move(answer);
    auto state = std::move(handshake);
    auto events_area = platform::Installed<platform::Events>::get();
    if (!events_area) return err(SpaceSwitchError::PostFailed);
    SwipeEvents swipe(events_area);

    auto workspace = platform::Installed<platform::Workspace>::get();
    // Without a workspace the version counts as 0 and takes the first branch, so the second can
    // use workspace without a null check.
    const auto major = workspace ? workspace->operating_system_version().major : 0;
    if (major <= 26) {
        swipe.began = new_dock_swipe_event(direction, DOCK_SWIPE_BEGAN);
        swipe.ended = new_dock_swipe_event(direction, DOCK_SWIPE_ENDED);
    } else {
        // Unset counts as natural scrolling on, as the system's own default.
        const bool natural = !workspace->user_default_exists(kNaturalScrollingKey) ||
                             workspace->user_default_bool(kNaturalScrollingKey);
        auto objc = platform::Installed<platform::PrivateCalls>::get();
        const auto cls = objc ? objc->objc_get_class("HIDEvent") : 0;
        if (cls == 0) return err(SpaceSwitchError::PostFailed);
        auto set_hid_event = load_private_function<platform::SLEventSetIOHIDEventFn>(SKYLIGHT_FRAMEWORK, skylight_cell(),
                                                                                      "SLEventSetIOHIDEvent");
        if (set_hid_event == nullptr) return err(SpaceSwitchError::PostFailed);
        // Natural scrolling flips the sign: Next gives -1.0 with it on and 1.0 with it off, and
        // the other direction gives the reverse.
        const double progress = (direction == SpaceDirection::Next) != natural ? 1.0 : -1.0;
        swipe.began = new_hid_dock_swipe_event(cls, progress, set_hid_event, DOCK_SWIPE_BEGAN);
        swipe.ended = new_hid_dock_swipe_event(cls, progress, set_hid_event, DOCK_SWIPE_ENDED);
    }
    // Both must exist before either is posted, or a gesture could begin and never end.
    if (swipe.began == 0 || swipe.ended == 0) return err(SpaceSwitchError::PostFailed);

    // The last checks, right before posting.
    if (cursor_display() != display) return err(SpaceSwitchError::ContextChanged);
    if (clock.now() >= state->deadline) {
        // The result is not needed: if the requester abandoned the switch first, nothing is posted
        // either way.
        state->leave_pending(SwitchHandshake::Abandoned);
        return err(SpaceSwitchError::TimedOut);
    }
    // The point of no return. A requester that finds Committed waits for the answer without a time
    // limit, so no early return may come between here and the send.
    if (!state->leave_pending(SwitchHandshake::Committed)) return err(SpaceSwitchError::TimedOut);
    events_area->post(platform::kCGSessionEventTap, swipe.began);
    events_area->post(platform::kCGSessionEventTap, swipe.ended);
    (void)sender.send(SwipePosted{});  // a requester that is gone does not matter
    return {};
}

}  // namespace quilmet::inject
