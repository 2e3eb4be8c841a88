#pragma once
// The stand-in event area: simulated input events, event taps serviced by per-thread run loops,
// and a recorder of posted events.
//
// Drive: deliver(event) queues a user event for the tap; the thread running its run loop hands it
// to the tap's callback inside run_loop_run_in_default_mode. disable_taps() makes the system
// "disable" every tap (is_enabled false) and sends the 0xFFFFFFFE notice. Slices of the run loop
// last the time asked for (or the override), or, in manual mode, until end_slice().
// Observe: what each delivered event came to (deliveries()), every posted event (posted()), every
// call in calls(), references still alive (live_objects()).
// Failures by call name: "CGEventTapCreate", "CFMachPortCreateRunLoopSource", "CGEventSourceCreate",
// "CGEventCreate", "CGEventCreateKeyboardEvent", "CGEventCreateMouseEvent",
// "CGEventCreateScrollWheelEvent2", "CGGetDisplaysWithPoint" (its code as the error). A tap cannot be made while the Accessibility stand-in given at
// construction is untrusted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/platform/events.hpp"
#include "quilmet/platform/sim/call_log.hpp"

namespace quilmet::platform::sim {

class SimAccessibility;

// A "HIDEvent" object as the private-calls stand-in keeps it; attached to an event it shows in the
// recorder.
struct SimHidEvent {
    std::uint32_t type = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t sender_id = 0;
    std::uint32_t options = 0;
    std::map<std::uint32_t, std::int64_t> integer_fields;
    std::map<std::uint32_t, double> double_fields;
    std::vector<SimHidEvent> children;
};

// A display of the geometry model: its id and frame in global coordinates.
struct SimDisplay {
    DisplayId id = 0;
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

// One event as the stand-in keeps it: what tests deliver and what the agent makes and posts.
struct SimEvent {
    std::uint32_t type = kCGEventNull;
    std::map<std::uint32_t, std::int64_t> integer_fields;
    std::map<std::uint32_t, double> double_fields;
    std::uint64_t flags = 0;
    std::optional<std::uint64_t> hid_sender_id;  // the HID event behind it, if any
    EventPoint location;
    // What the agent set, in call order.
    std::vector<std::pair<std::uint32_t, std::int64_t>> field_writes;
    std::vector<std::uint16_t> unicode;
    // Creation details of synthetic events.
    std::optional<std::int32_t> source_state;
    std::optional<std::uint16_t> key_code;
    std::optional<bool> key_down;
    std::optional<std::uint32_t> mouse_button;
    std::optional<std::uint32_t> scroll_unit;
    std::uint32_t wheel_count = 0;
    std::int32_t wheels[3] = {0, 0, 0};
    // The "HIDEvent" attached with SLEventSetIOHIDEvent, if any.
    std::optional<SimHidEvent> attached_hid_event;

    std::int64_t integer(std::uint32_t field) const;
};

struct PostedEvent {
    std::uint32_t location = 0;
    SimEvent event;
    std::string thread;
};

enum class DeliveryOutcome : std::uint8_t { Passed, Dropped, Replaced, Bypassed };

struct Delivery {
    std::uint32_t type = 0;
    DeliveryOutcome outcome = DeliveryOutcome::Bypassed;
};

enum class SliceMode : std::uint8_t { Timed, Manual };

class SimEvents final : public Events {
public:
    explicit SimEvents(std::shared_ptr<SimAccessibility> accessibility = nullptr);
    ~SimEvents() override;
    SimEvents(const SimEvents&) = delete;
    SimEvents& operator=(const SimEvents&) = delete;

    // --- test controls
    // Queues a user event for the taps; returns its sequence number.
    std::uint64_t deliver(SimEvent event);
    // Delivers and waits until a run loop has handled it.
    DeliveryOutcome deliver_and_wait(SimEvent event);
    // The system disables every live tap and sends the notice of that type to each.
    void disable_taps(std::uint32_t notice = kCGEventTapDisabledByTimeout);
    void set_slice_mode(SliceMode mode);
    // Timed slices last this long instead of the time asked for.
    void set_slice_length(std::optional<std::chrono::milliseconds> length);
    // Ends the running (or the next) slice as timed out.
    void end_slice();
    // Blocks until `count` slices have begun waiting since construction.
    void wait_for_slices(std::uint64_t count) const;
    std::uint64_t slices_waiting() const;
    // Posted events are also delivered to the taps.
    void set_loopback(bool loopback);
    void set_pointer_location(EventPoint location);
    // The displays that CGGetDisplaysWithPoint finds (one 1920x1080 display with id 1 by default).
    void set_displays(std::vector<SimDisplay> displays);
    // Called on the posting thread, without the stand-in's lock, after each post is recorded.
    void set_post_observer(std::function<void(std::uint32_t location, const SimEvent& event)> observer);
    // What the fake SLEventSetIOHIDEvent does.
    void attach_hid_event(EventRef event, SimHidEvent hid_event);
    // A reference to a new event with that content (released with release()), for calling event code
    // directly.
    EventRef make_event(SimEvent event);

    // --- observation
    std::vector<Delivery> deliveries() const;
    std::vector<PostedEvent> posted() const;
    void clear_posted();
    // Taps made and not yet invalidated.
    std::size_t live_taps() const;
    // References handed out (events, sources, taps, run-loop sources, HID events, retained run loops)
    // and not yet released.
    std::size_t live_objects() const;
    CallLog& calls() { return calls_; }

    // --- Events
    MachPortRef create_event_tap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                 std::uint64_t event_mask, EventTapCallback callback, void* user_info) override;
    void tap_enable(MachPortRef tap, bool enable) override;
    bool tap_is_enabled(MachPortRef tap) override;
    RunLoopSourceRef create_run_loop_source(MachPortRef tap, std::int64_t order) override;
    void mach_port_invalidate(MachPortRef port) override;
    RunLoopRef current_run_loop() override;
    void run_loop_add_source(RunLoopRef run_loop, RunLoopSourceRef source) override;
    void run_loop_remove_source(RunLoopRef run_loop, RunLoopSourceRef source) override;
    std::int32_t run_loop_run_in_default_mode(double seconds, bool return_after_source_handled) override;
    void run_loop_stop(RunLoopRef run_loop) override;
    void retain(std::uint64_t ref) override;
    void release(std::uint64_t ref) override;
    std::int64_t event_get_integer_field(EventRef event, std::uint32_t field) override;
    double event_get_double_field(EventRef event, std::uint32_t field) override;
    std::uint64_t event_get_flags(EventRef event) override;
    HidEventRef event_copy_hid_event(EventRef event) override;
    std::uint64_t hid_event_get_sender_id(HidEventRef hid_event) override;
    EventPoint event_get_location(EventRef event) override;
    EventSourceRef create_event_source(std::int32_t state_id) override;
    EventRef create_event(EventSourceRef source) override;
    EventRef create_keyboard_event(EventSourceRef source, std::uint16_t key_code, bool key_down) override;
    EventRef create_mouse_event(EventSourceRef source, std::uint32_t type, EventPoint position,
                                std::uint32_t button) override;
    EventRef create_scroll_wheel_event2(EventSourceRef source, std::uint32_t unit, std::uint32_t wheel_count,
                                        std::int32_t wheel1, std::int32_t wheel2, std::int32_t wheel3) override;
    void event_set_flags(EventRef event, std::uint64_t flags) override;
    void event_set_integer_field(EventRef event, std::uint32_t field, std::int64_t value) override;
    void keyboard_set_unicode_string(EventRef event, std::span<const std::uint16_t> units) override;
    void post(std::uint32_t location, EventRef event) override;
    void event_set_type(EventRef event, std::uint32_t type) override;
    void event_set_double_field(EventRef event, std::uint32_t field, double value) override;
    std::int32_t get_displays_with_point(EventPoint point, std::uint32_t max_displays, DisplayId* displays,
                                         std::uint32_t* count) override;

private:
    struct State;
    std::shared_ptr<SimAccessibility> accessibility_;
    std::unique_ptr<State> state_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
