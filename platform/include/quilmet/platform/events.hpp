#pragma once
// What the agent needs of the system's input events: the event tap with its run loop, reading the
// fields of a tapped event and the HID event behind it, and making and posting synthetic events.
// References are opaque numbers (0 is none); what a create or copy call returns is released once
// with `release`, what a get call returns is borrowed.

#include <cstdint>
#include <span>

namespace quilmet::platform {

using EventRef = std::uint64_t;
using EventSourceRef = std::uint64_t;
using MachPortRef = std::uint64_t;
using RunLoopSourceRef = std::uint64_t;
using RunLoopRef = std::uint64_t;
using HidEventRef = std::uint64_t;
using EventTapProxy = std::uint64_t;

// The tap's callback: answers the event itself (pass), 0 (drop) or another event (replace).
using EventTapCallback = EventRef (*)(EventTapProxy proxy, std::uint32_t type, EventRef event, void* user_info);

// CFRunLoopRunInMode results.
inline constexpr std::int32_t kCFRunLoopRunFinished = 1;
inline constexpr std::int32_t kCFRunLoopRunStopped = 2;
inline constexpr std::int32_t kCFRunLoopRunTimedOut = 3;
inline constexpr std::int32_t kCFRunLoopRunHandledSource = 4;

// Event types the agent names.
inline constexpr std::uint32_t kCGEventNull = 0;
inline constexpr std::uint32_t kCGEventLeftMouseDown = 1;
inline constexpr std::uint32_t kCGEventLeftMouseUp = 2;
inline constexpr std::uint32_t kCGEventRightMouseDown = 3;
inline constexpr std::uint32_t kCGEventRightMouseUp = 4;
inline constexpr std::uint32_t kCGEventMouseMoved = 5;
inline constexpr std::uint32_t kCGEventLeftMouseDragged = 6;
inline constexpr std::uint32_t kCGEventRightMouseDragged = 7;
inline constexpr std::uint32_t kCGEventKeyDown = 10;
inline constexpr std::uint32_t kCGEventKeyUp = 11;
inline constexpr std::uint32_t kCGEventFlagsChanged = 12;
inline constexpr std::uint32_t kCGEventScrollWheel = 22;
inline constexpr std::uint32_t kCGEventOtherMouseDown = 25;
inline constexpr std::uint32_t kCGEventOtherMouseUp = 26;
inline constexpr std::uint32_t kCGEventOtherMouseDragged = 27;
inline constexpr std::uint32_t kCGEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kCGEventTapDisabledByUserInput = 0xFFFFFFFF;

// Event fields the agent reads and writes.
inline constexpr std::uint32_t kCGMouseEventButtonNumber = 3;
inline constexpr std::uint32_t kCGMouseEventDeltaX = 4;
inline constexpr std::uint32_t kCGMouseEventDeltaY = 5;
inline constexpr std::uint32_t kCGKeyboardEventKeycode = 9;
inline constexpr std::uint32_t kCGScrollWheelEventDeltaAxis1 = 11;
inline constexpr std::uint32_t kCGScrollWheelEventDeltaAxis2 = 12;
inline constexpr std::uint32_t kCGEventSourceUserData = 42;
inline constexpr std::uint32_t kCGScrollWheelEventIsContinuous = 88;
inline constexpr std::uint32_t kCGScrollWheelEventFixedPtDeltaAxis1 = 93;
inline constexpr std::uint32_t kCGScrollWheelEventFixedPtDeltaAxis2 = 94;
inline constexpr std::uint32_t kCGScrollWheelEventPointDeltaAxis1 = 96;
inline constexpr std::uint32_t kCGScrollWheelEventPointDeltaAxis2 = 97;
inline constexpr std::uint32_t kCGScrollWheelEventScrollPhase = 99;
inline constexpr std::uint32_t kCGScrollWheelEventScrollCount = 100;
inline constexpr std::uint32_t kCGScrollWheelEventMomentumPhase = 123;

// Modifier flags of an event.
inline constexpr std::uint64_t kCGEventFlagMaskShift = 0x20000;
inline constexpr std::uint64_t kCGEventFlagMaskControl = 0x40000;
inline constexpr std::uint64_t kCGEventFlagMaskAlternate = 0x80000;
inline constexpr std::uint64_t kCGEventFlagMaskCommand = 0x100000;

// Tap locations and the event-source state of synthetic events.
inline constexpr std::uint32_t kCGHIDEventTap = 0;
inline constexpr std::uint32_t kCGSessionEventTap = 1;
inline constexpr std::int32_t kCGEventSourceStateHIDSystemState = 1;

// Scroll units of CGEventCreateScrollWheelEvent2.
inline constexpr std::uint32_t kCGScrollEventUnitPixel = 0;
inline constexpr std::uint32_t kCGScrollEventUnitLine = 1;

// A CGDirectDisplayID (0 is none) and the CoreGraphics error of display calls.
using DisplayId = std::uint32_t;
inline constexpr std::int32_t kCGErrorSuccess = 0;

struct EventPoint {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const EventPoint&, const EventPoint&) = default;
};

class Events {
public:
    virtual ~Events() = default;

    // --- the tap and its run loop
    // CGEventTapCreate: 0 when the tap cannot be made.
    virtual MachPortRef create_event_tap(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                                         std::uint64_t event_mask, EventTapCallback callback, void* user_info) = 0;
    virtual void tap_enable(MachPortRef tap, bool enable) = 0;
    virtual bool tap_is_enabled(MachPortRef tap) = 0;
    // CFMachPortCreateRunLoopSource: 0 on failure.
    virtual RunLoopSourceRef create_run_loop_source(MachPortRef tap, std::int64_t order) = 0;
    virtual void mach_port_invalidate(MachPortRef port) = 0;
    // CFRunLoopGetCurrent: borrowed; retain it to keep it.
    virtual RunLoopRef current_run_loop() = 0;
    // In the common modes.
    virtual void run_loop_add_source(RunLoopRef run_loop, RunLoopSourceRef source) = 0;
    virtual void run_loop_remove_source(RunLoopRef run_loop, RunLoopSourceRef source) = 0;
    // CFRunLoopRunInMode in the default mode on the calling thread's run loop; one of the results above.
    virtual std::int32_t run_loop_run_in_default_mode(double seconds, bool return_after_source_handled) = 0;
    virtual void run_loop_stop(RunLoopRef run_loop) = 0;
    // CFRetain / CFRelease of any reference above.
    virtual void retain(std::uint64_t ref) = 0;
    virtual void release(std::uint64_t ref) = 0;

    // --- reading an event
    virtual std::int64_t event_get_integer_field(EventRef event, std::uint32_t field) = 0;
    virtual double event_get_double_field(EventRef event, std::uint32_t field) = 0;
    virtual std::uint64_t event_get_flags(EventRef event) = 0;
    // CGEventCopyIOHIDEvent: 0 when no HID event lies behind the event.
    virtual HidEventRef event_copy_hid_event(EventRef event) = 0;
    // IOHIDEventGetSenderID: the registry entry id of the sending service.
    virtual std::uint64_t hid_event_get_sender_id(HidEventRef hid_event) = 0;
    virtual EventPoint event_get_location(EventRef event) = 0;

    // --- making and posting events (0 on failure)
    virtual EventSourceRef create_event_source(std::int32_t state_id) = 0;
    // CGEventCreate: a null event, for reading the pointer's location.
    virtual EventRef create_event(EventSourceRef source) = 0;
    virtual EventRef create_keyboard_event(EventSourceRef source, std::uint16_t key_code, bool key_down) = 0;
    virtual EventRef create_mouse_event(EventSourceRef source, std::uint32_t type, EventPoint position,
                                        std::uint32_t button) = 0;
    virtual EventRef create_scroll_wheel_event2(EventSourceRef source, std::uint32_t unit, std::uint32_t wheel_count,
                                                std::int32_t wheel1, std::int32_t wheel2, std::int32_t wheel3) = 0;
    virtual void event_set_flags(EventRef event, std::uint64_t flags) = 0;
    virtual void event_set_integer_field(EventRef event, std::uint32_t field, std::int64_t value) = 0;
    virtual void keyboard_set_unicode_string(EventRef event, std::span<const std::uint16_t> units) = 0;
    virtual void post(std::uint32_t location, EventRef event) = 0;
    // CGEventSetType and CGEventSetDoubleValueField.
    virtual void event_set_type(EventRef event, std::uint32_t type) = 0;
    virtual void event_set_double_field(EventRef event, std::uint32_t field, double value) = 0;

    // --- displays
    // CGGetDisplaysWithPoint: at most `max_displays` ids into `displays`, their number into `count`;
    // kCGErrorSuccess or the error.
    virtual std::int32_t get_displays_with_point(EventPoint point, std::uint32_t max_displays, DisplayId* displays,
                                                 std::uint32_t* count) = 0;
};

}  // namespace quilmet::platform
