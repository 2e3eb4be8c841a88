#pragma once
// What the agent needs of running applications (AppKit): the frontmost and running applications with their
// names, the workspace's application-activation notifications, the key equivalents of the agent's
// own menu items, and system-defined (media-key) events. References are opaque numbers (0 is none);
// what a frontmost/with-pid/create call returns is released once with `release`, what a
// notification or an event hands out is borrowed from it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilmet/platform/events.hpp"
#include "quilmet/platform/workspace.hpp"

namespace quilmet::platform {

using RunningAppRef = std::uint64_t;    // NSRunningApplication
using NotificationRef = std::uint64_t;  // NSNotification, valid while its observer block runs
using MenuItemRef = std::uint64_t;      // NSMenuItem
using NSEventRef = std::uint64_t;

// NSEventModifierFlags of a menu item's key equivalent.
inline constexpr std::uint64_t NSEventModifierFlagShift = 1ull << 17;
inline constexpr std::uint64_t NSEventModifierFlagControl = 1ull << 18;
inline constexpr std::uint64_t NSEventModifierFlagOption = 1ull << 19;
inline constexpr std::uint64_t NSEventModifierFlagCommand = 1ull << 20;

// NSEventTypeSystemDefined and the subtype of auxiliary control keys.
inline constexpr std::uint32_t NSEventTypeSystemDefined = 14;
inline constexpr std::int16_t NX_SUBTYPE_AUX_CONTROL_BUTTONS = 8;

class Applications {
  public:
    virtual ~Applications() = default;

    // --- applications
    // NSWorkspace.sharedWorkspace.frontmostApplication.
    virtual RunningAppRef frontmost_application() = 0;
    // NSRunningApplication runningApplicationWithProcessIdentifier:.
    virtual RunningAppRef running_application_with_pid(std::int32_t pid) = 0;
    // NSRunningApplication runningApplicationsWithBundleIdentifier:, each released by the caller.
    virtual std::vector<RunningAppRef> running_applications_with_bundle_identifier(
        std::string_view bundle_id) = 0;
    virtual std::optional<std::string> bundle_identifier(RunningAppRef app) = 0;
    // executableURL.path
    virtual std::optional<std::string> executable_path(RunningAppRef app) = 0;
    virtual std::optional<std::string> localized_name(RunningAppRef app) = 0;
    virtual std::int32_t process_identifier(RunningAppRef app) = 0;
    virtual void release(std::uint64_t ref) = 0;

    // --- activation notifications
    // userInfo[NSWorkspaceApplicationKey], only when it isKindOfClass: NSRunningApplication.
    virtual RunningAppRef notification_application(NotificationRef notification) = 0;
    // addObserverForName: NSWorkspaceDidActivateApplicationNotification on the shared workspace's
    // notification centre with no queue: the block runs on the posting thread.
    virtual ObserverToken add_activation_observer(std::function<void(NotificationRef)> block) = 0;
    virtual void remove_observer(ObserverToken token) = 0;

    // --- menu items
    virtual std::string menu_item_key_equivalent(MenuItemRef item) = 0;
    virtual std::uint64_t menu_item_key_equivalent_modifier_mask(MenuItemRef item) = 0;

    // --- events
    // NSEvent otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:
    // with no context; 0 when none is made.
    virtual NSEventRef create_other_event(std::uint32_t type, EventPoint location,
                                          std::uint64_t modifier_flags, double timestamp,
                                          std::int64_t window_number, std::int16_t subtype,
                                          std::int64_t data1, std::int64_t data2) = 0;
    // Its CGEvent (of the events area), borrowed from the NSEvent; 0 when it has none.
    virtual EventRef ns_event_cg_event(NSEventRef event) = 0;
};

}  // namespace quilmet::platform
