#pragma once
// The stand-in private-calls area: frameworks by path, each exporting named C functions. By default
// ApplicationServices exports the fake Dock and symbolic hot-key services below; a test can make a
// framework or a symbol missing. Every dlopen and dlsym is recorded, so a test can count the opens.
//
// The fake functions are plain C function pointers, so they answer for the stand-in made last (one
// per test). The Dock records the names it is sent and answers with a configurable result; the
// hot-key table keeps each key's value, its enabled state and every change of it. Failures:
// "CGSGetSymbolicHotKeyValue" and "CGSSetSymbolicHotKeyEnabled" return the failure code as error.
//
// SkyLight exports the Spaces calls and SLEventSetIOHIDEvent, ApplicationServices also
// CGDisplayCreateUUIDFromDisplayID. They answer from a Spaces model: displays with a UUID, the
// identifier the Space data names them by, their Spaces in order and the current one. A dock-swipe
// ended event posted at the session tap moves the swipe display one Space (at once, when a test says
// so, or never, or onto another Space) and posts the active-Space notification of the installed
// workspace stand-in. The class "HIDEvent" makes objects kept here until released; attached to an
// event they show in the event recorder. Failures: "HIDEvent initWithType" gives nil.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/private_calls.hpp"
#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"
#include "quilmet/platform/sim/events.hpp"
#include "quilmet/platform/sim/workspace.hpp"

namespace quilmet::platform::sim {

inline constexpr const char* kApplicationServicesPath =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
inline constexpr const char* kSkyLightPath = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

struct SimHotKey {
    std::uint16_t key_equivalent = 0;
    std::uint16_t virtual_key = 0;
    std::uint32_t modifiers = 0;
    bool enabled = true;
};

struct SimSpaceDisplay {
    DisplayId id = 0;
    std::string uuid;        // what CGDisplayCreateUUIDFromDisplayID and CFUUIDCreateString give
    std::string identifier;  // its "Display Identifier" in the Space data ("" means the UUID)
    std::vector<std::uint64_t> spaces;
    std::uint64_t current = 0;
};

enum class SwipeReaction : std::uint8_t { Immediate, Deferred, Never };

// One dock-swipe ended event the model saw.
struct SimSwipe {
    bool next = false;
    bool hid_form = false;
};

class SimPrivateCalls final : public PrivateCalls {
public:
    SimPrivateCalls();
    ~SimPrivateCalls() override;
    SimPrivateCalls(const SimPrivateCalls&) = delete;
    SimPrivateCalls& operator=(const SimPrivateCalls&) = delete;

    // --- test controls
    void export_symbol(const std::string& framework, const std::string& name, void* function);
    void remove_framework(const std::string& framework);
    void remove_symbol(const std::string& framework, const std::string& name);
    // Exports every fake function again (as after construction).
    void export_default_symbols();

    // The Dock: the result of every notification, and the names received.
    void set_dock_result(std::int32_t result);
    std::vector<std::string> dock_notifications() const;

    void set_hotkey(std::uint32_t id, SimHotKey hotkey);
    bool hotkey_enabled(std::uint32_t id) const;
    // Every CGSSetSymbolicHotKeyEnabled call for the key, in order (also those that failed).
    std::vector<bool> hotkey_enable_history(std::uint32_t id) const;

    // The Spaces model.
    void set_space_displays(std::vector<SimSpaceDisplay> displays);
    std::vector<SimSpaceDisplay> space_displays() const;
    void set_connection_id(std::uint32_t id);
    // The array SLSCopyManagedDisplaySpaces returns instead of the model's (nullopt: NULL), for
    // malformed shapes; reset_managed_display_spaces() goes back to the model.
    void set_managed_display_spaces(std::optional<CFValue> value);
    void reset_managed_display_spaces();
    // The swipe display: the first display unless set.
    void set_swipe_display(DisplayId id);
    // How an ended swipe is answered; `land_on` sends it to that Space instead of the neighbour.
    void set_swipe_reaction(SwipeReaction reaction, std::optional<std::uint64_t> land_on = std::nullopt);
    // Applies a deferred swipe; false when none waits.
    bool finish_deferred_swipe();
    // Makes the Space current and posts the notification (the user or the system moved).
    void move_to_space(DisplayId display, std::uint64_t space);
    std::vector<SimSwipe> swipes() const;
    void clear_swipes();
    // What the model does with a posted event (the scoped fixture routes posts here).
    void on_posted_event(std::uint32_t location, const SimEvent& event);

    // Gates: the managed-display reads after the first `after` ones, and the posts of dock-swipe
    // began events, wait until released. wait_for_held_* blocks until a call waits at the gate.
    void hold_space_reads(std::size_t after);
    void hold_swipe_posts();
    void release_gates();
    void wait_for_held_read() const;
    void wait_for_held_post() const;

    // The "HIDEvent" class.
    void set_hid_event_class_available(bool available);
    std::size_t live_hid_events() const;

    CallLog& calls() { return calls_; }

    // --- PrivateCalls
    LibraryHandle dl_open(const char* path, int mode) override;
    void* dl_sym(LibraryHandle handle, const char* name) override;
    ObjcClass objc_get_class(const char* name) override;
    ObjcObject hid_event_create(ObjcClass cls, std::uint32_t type, std::uint64_t timestamp,
                                std::uint64_t sender_id) override;
    void hid_event_set_options(ObjcObject event, std::uint32_t options) override;
    void hid_event_set_integer_value(ObjcObject event, std::int64_t value, std::uint32_t field) override;
    void hid_event_set_double_value(ObjcObject event, double value, std::uint32_t field) override;
    void hid_event_append_event(ObjcObject event, ObjcObject child) override;
    void objc_release(ObjcObject object) override;

    // What the fake functions reach.
    static SimPrivateCalls* current();
    std::int32_t dock_send(CFStringRef name);
    std::int32_t hotkey_value(std::uint32_t id, std::uint16_t* key_equivalent, std::uint16_t* virtual_key,
                              std::uint32_t* modifiers);
    bool hotkey_is_enabled(std::uint32_t id);
    std::int32_t hotkey_set_enabled(std::uint32_t id, bool enabled);
    std::uint32_t main_connection_id();
    CFArrayRef copy_managed_display_spaces(std::uint32_t connection);
    std::uint64_t current_space(std::uint32_t connection, CFStringRef display);
    CFUUIDRef display_create_uuid(DisplayId display);
    void set_hid_event(EventRef event, ObjcObject hid_event);

private:
    void export_space_symbols_locked();
    SimHidEvent hid_tree_locked(ObjcObject object) const;
    // Moves the swipe display (when it can) and returns whether the notification is due.
    bool apply_swipe_locked(std::uint64_t target);
    void notify_space_changed();

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, void*>> frameworks_;
    std::map<LibraryHandle, std::string> handles_;
    LibraryHandle next_handle_ = 0x5000;
    std::int32_t dock_result_ = 0;
    std::vector<std::string> notifications_;
    std::map<std::uint32_t, SimHotKey> hotkeys_;
    std::map<std::uint32_t, std::vector<bool>> enable_history_;

    std::vector<SimSpaceDisplay> space_displays_{
        SimSpaceDisplay{1, "37D8832A-2D66-02CA-B9F7-8F30A301B230", "", {101, 102, 103}, 101}};
    std::uint32_t connection_id_ = 0x3203;
    bool raw_spaces_set_ = false;
    std::optional<CFValue> raw_spaces_;
    std::optional<DisplayId> swipe_display_;
    SwipeReaction reaction_ = SwipeReaction::Immediate;
    std::optional<std::uint64_t> land_on_;
    std::optional<std::uint64_t> deferred_target_;
    std::vector<SimSwipe> swipes_;
    mutable std::condition_variable gate_cv_;
    std::optional<std::size_t> hold_reads_after_;
    std::size_t reads_ = 0;
    bool hold_posts_ = false;
    std::size_t held_reads_ = 0;
    std::size_t held_posts_ = 0;

    struct HidObject {
        SimHidEvent event;  // without children
        std::vector<ObjcObject> children;
        std::int64_t retain = 1;
    };
    bool hid_class_available_ = true;
    std::map<ObjcObject, HidObject> hid_objects_;
    ObjcObject next_object_ = 0xB000;
    CallLog calls_;
};

// Fresh private calls and the CoreFoundation they take their strings from, for one scope (a test).
struct ScopedSimPrivateCalls {
    std::shared_ptr<SimCoreFoundation> core_foundation = std::make_shared<SimCoreFoundation>();
    std::shared_ptr<SimPrivateCalls> private_calls = std::make_shared<SimPrivateCalls>();

    ScopedInstall<CoreFoundation> install_core_foundation{core_foundation};
    ScopedInstall<PrivateCalls> install_private_calls{private_calls};
};

// The Spaces model wired for one scope: a workspace stand-in installed, and the posts of `events`
// routed to the model.
struct ScopedSimSpaces {
    explicit ScopedSimSpaces(std::shared_ptr<SimEvents> posted_to);
    ~ScopedSimSpaces();
    ScopedSimSpaces(const ScopedSimSpaces&) = delete;
    ScopedSimSpaces& operator=(const ScopedSimSpaces&) = delete;

    ScopedSimPrivateCalls calls;
    std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
    ScopedInstall<Workspace> install_workspace{workspace};
    std::shared_ptr<SimEvents> events;
};

}  // namespace quilmet::platform::sim
