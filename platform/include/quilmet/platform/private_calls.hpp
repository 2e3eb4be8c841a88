#pragma once
// What the agent needs of the system's private calls: opening a framework by path and looking up a
// function in it by name. Either may miss (the calls are not part of the public system), so every
// caller copes with none. The function types are those the system exports.

#include <cstdint>

#include "quilmet/platform/core_foundation.hpp"
#include "quilmet/platform/events.hpp"

namespace quilmet::platform {

using LibraryHandle = std::uint64_t;  // 0 is none
// An Objective-C class or object (nil is 0). Objects made here are released once with objc_release.
using ObjcClass = std::uint64_t;
using ObjcObject = std::uint64_t;

// dlopen's lazy binding.
inline constexpr int kRtldLazy = 0x1;
// dlsym's RTLD_DEFAULT: every image loaded in the process.
inline constexpr LibraryHandle kRtldDefault = static_cast<LibraryHandle>(-2);

class PrivateCalls {
public:
    virtual ~PrivateCalls() = default;
    // dlopen: 0 when the framework cannot be opened.
    virtual LibraryHandle dl_open(const char* path, int mode) = 0;
    // dlsym: nullptr when the framework exports no such symbol.
    virtual void* dl_sym(LibraryHandle handle, const char* name) = 0;

    // objc_getClass: 0 when the runtime has no such class.
    virtual ObjcClass objc_get_class(const char* name) = 0;
    // The system's "HIDEvent" class: alloc and initWithType:timestamp:senderID: (0 on failure),
    // setOptions:, setIntegerValue:forField:, setDoubleValue:forField:, appendEvent:.
    virtual ObjcObject hid_event_create(ObjcClass cls, std::uint32_t type, std::uint64_t timestamp,
                                        std::uint64_t sender_id) = 0;
    virtual void hid_event_set_options(ObjcObject event, std::uint32_t options) = 0;
    virtual void hid_event_set_integer_value(ObjcObject event, std::int64_t value, std::uint32_t field) = 0;
    virtual void hid_event_set_double_value(ObjcObject event, double value, std::uint32_t field) = 0;
    virtual void hid_event_append_event(ObjcObject event, ObjcObject child) = 0;
    virtual void objc_release(ObjcObject object) = 0;
};

// Dock and symbolic hot keys (ApplicationServices).
using CoreDockSendNotificationFn = std::int32_t (*)(CFStringRef name, std::int32_t unused);
using CGSGetSymbolicHotKeyValueFn = std::int32_t (*)(std::uint32_t hotkey, std::uint16_t* key_equivalent,
                                                     std::uint16_t* virtual_key, std::uint32_t* modifiers);
using CGSIsSymbolicHotKeyEnabledFn = bool (*)(std::uint32_t hotkey);
using CGSSetSymbolicHotKeyEnabledFn = std::int32_t (*)(std::uint32_t hotkey, bool enabled);

// Spaces (SkyLight) and display identity (ApplicationServices).
using SLSMainConnectionIDFn = std::uint32_t (*)();
using SLSCopyManagedDisplaySpacesFn = CFArrayRef (*)(std::uint32_t connection);
using SLSManagedDisplayGetCurrentSpaceFn = std::uint64_t (*)(std::uint32_t connection, CFStringRef display);
using CGDisplayCreateUUIDFromDisplayIDFn = CFUUIDRef (*)(DisplayId display);
// Attaches a "HIDEvent" to a CGEvent (SkyLight).
using SLEventSetIOHIDEventFn = void (*)(EventRef event, ObjcObject hid_event);

}  // namespace quilmet::platform
