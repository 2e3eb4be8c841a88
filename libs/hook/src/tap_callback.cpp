/*
 * Turns raw events from the system's event tap into HookEvents and asks the handler whether each
 * one passes. handle_tap_event runs on the tap thread: it stamps its entry for the callback
 * watchdog, classifies the event, calls the handler and clears the stamp on the way out.
 * Classification drops the program's own injected clicks, scrolls and keys, and attaches the
 * sending device to clicks and scrolls by looking up the sender id in a per-thread cache backed by
 * the HID registry. Whenever no decision can be reached, the event passes.
 */
#include "quilmet/hook/tap_callback.hpp"

#include <unicode/unistr.h>

#include <limits>
#include <unordered_map>

#include "quilmet/platform/hid.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::hook {

namespace {

constexpr std::string_view kTarget = "quilmet_hook::macos";
constexpr std::string_view kTranslateTarget = "quilmet_hook::macos::translate";

using core::binding::Button;
using core::binding::ButtonKind;

// Clears the entry stamp on every way out.
struct EntryGuard {
    std::atomic<std::uint64_t>& cell;
    ~EntryGuard() { cell.store(0, std::memory_order_release); }
};

bool not_zero(double v) { return v != 0.0; }  // NaN counts as not zero

// Searches the service and, through the parent and recursive options, the entries around it.
// Values that are missing, not numeric, negative or above 32 bits all come back as nullopt, so a
// caller can simply try the next key.
std::optional<std::uint32_t> id_property(platform::Hid& hid, platform::ServiceRef service, std::string_view key) {
    auto value = hid.search_property(service, "IOService", key,
                                     platform::kIORegistryIterateRecursively | platform::kIORegistryIterateParents);
    if (!value) return std::nullopt;
    auto* number = std::get_if<platform::PropertyNumber>(&*value);
    if (number == nullptr || number->value < 0 || number->value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number->value);
}

bool contains_trackpad(const std::string& name) {
    std::string lower;
    // Case is folded first, so a product named "USB TrackPad" matches too.
    icu::UnicodeString::fromUTF8(name).toLower().toUTF8String(lower);
    return lower.find("trackpad") != std::string::npos;
}

// The bool tells whether the product name marks a trackpad. An empty device with false stands for
// a missing HID service or an unknown sender.
std::pair<EventSourceDevice, bool> registry_lookup(std::uint64_t sender_id) {
    auto hid = platform::Installed<platform::Hid>::get();
    if (!hid) return {};
    auto service = hid->get_matching_service(sender_id);
    if (service == 0) return {};
    EventSourceDevice device;
    bool trackpad = false;
    auto product = hid->search_property(service, "IOService", "Product",
                                        platform::kIORegistryIterateRecursively | platform::kIORegistryIterateParents);
    if (auto name = platform::string_value(product)) {
        // Has to read the name before the next line moves it away.
        trackpad = contains_trackpad(*name);
        device.product_name = std::move(*name);
    }
    device.vendor_id = id_property(*hid, service, "VendorID");
    // Registry entries may carry the id under the USB-style key instead, so that one is tried only
    // when the first gave nothing.
    if (!device.vendor_id) device.vendor_id = id_property(*hid, service, "idVendor");
    device.product_id = id_property(*hid, service, "ProductID");
    if (!device.product_id) device.product_id = id_property(*hid, service, "idProduct");
    hid->release_object(service);
    return {std::move(device), trackpad};
}

// The HID event's sender, looked up; nullopt when no HID event lies behind the event.
std::optional<std::pair<EventSourceDevice, bool>> source_of(platform::Events& events, platform::EventRef event) {
    auto hid_event = events.event_copy_hid_event(event);
    if (hid_event == 0) return std::nullopt;
    auto sender = events.hid_event_get_sender_id(hid_event);
    // The copied HID event is owned here; once its sender id has been read, nothing else needs it.
    events.release(hid_event);
    return lookup_event_source_device(sender);
}

// Axis 2 is horizontal and axis 1 vertical throughout. Each axis falls back on its own when its
// preferred field is zero, so dx and dy may come from different fields of the same event.
std::optional<HookEvent> classify_scroll(platform::Events& events, platform::EventRef event) {
    hook_event::Scroll scroll;
    // A continuous device reports pixels: the point delta is preferred and the fixed-point delta
    // fills in for a zero.
    if (events.event_get_integer_field(event, platform::kCGScrollWheelEventIsContinuous) != 0) {
        double dx = events.event_get_double_field(event, platform::kCGScrollWheelEventPointDeltaAxis2);
        if (!not_zero(dx)) dx = events.event_get_double_field(event, platform::kCGScrollWheelEventFixedPtDeltaAxis2);
        double dy = events.event_get_double_field(event, platform::kCGScrollWheelEventPointDeltaAxis1);
        if (!not_zero(dy)) dy = events.event_get_double_field(event, platform::kCGScrollWheelEventFixedPtDeltaAxis1);
        scroll.delta = {ScrollUnit::Pixel, dx, dy};
    } else {
        // A stepped wheel reports lines, from the fixed-point field or else the integer one. With
        // fixed-point deltas of 0 and integer deltas of 0 and -3, the result is Line with dx 0 and
        // dy -3.
        double dx = events.event_get_double_field(event, platform::kCGScrollWheelEventFixedPtDeltaAxis2);
        if (!not_zero(dx)) dx = static_cast<double>(events.event_get_integer_field(event, platform::kCGScrollWheelEventDeltaAxis2));
        double dy = events.event_get_double_field(event, platform::kCGScrollWheelEventFixedPtDeltaAxis1);
        if (!not_zero(dy)) dy = static_cast<double>(events.event_get_integer_field(event, platform::kCGScrollWheelEventDeltaAxis1));
        if (not_zero(dx) || not_zero(dy)) {
            scroll.delta = {ScrollUnit::Line, dx, dy};
        } else {
            // Both line fields were zero on both axes, so whatever movement the point deltas hold
            // is reported as pixels instead.
            scroll.delta = {ScrollUnit::Pixel, events.event_get_double_field(event, platform::kCGScrollWheelEventPointDeltaAxis2),
                            events.event_get_double_field(event, platform::kCGScrollWheelEventPointDeltaAxis1)};
        }
    }
    // Any one of the three fields being non-zero is enough to count the scroll as part of a
    // gesture.
    const bool phase_seen = events.event_get_integer_field(event, platform::kCGScrollWheelEventScrollPhase) != 0 ||
                            events.event_get_integer_field(event, platform::kCGScrollWheelEventMomentumPhase) != 0 ||
                            events.event_get_integer_field(event, platform::kCGScrollWheelEventScrollCount) != 0;
    scroll.phased = phase_seen;
    if (auto source = source_of(events, event)) {
        scroll.source = std::move(source->first);
        scroll.trackpad = source->second;
    } else {
        // With no sender to ask, the gesture fields decide: a non-zero momentum phase alone makes
        // this a trackpad scroll. When a sender is known, its product name decides instead.
        scroll.trackpad = phase_seen;
    }
    return scroll;
}

// The HookEvent of a tapped event, or nullopt when it passes without the handler.
std::optional<HookEvent> classify(platform::Events& events, std::uint32_t type, platform::EventRef event) {
    switch (type) {
        case platform::kCGEventLeftMouseDown:
        case platform::kCGEventLeftMouseUp:
        case platform::kCGEventRightMouseDown:
        case platform::kCGEventRightMouseUp:
        case platform::kCGEventOtherMouseDown:
        case platform::kCGEventOtherMouseUp:
        case platform::kCGEventScrollWheel: {
            // Events carrying the program's own marker skip the handler; otherwise a click it
            // injected could trigger itself again.
            if (is_injected_event(events, event)) return std::nullopt;
            if (type == platform::kCGEventScrollWheel) return classify_scroll(events, event);
            Button button;
            bool pressed = false;
            switch (type) {
                case platform::kCGEventLeftMouseDown:
                    button = ButtonKind::LeftClick;
                    pressed = true;
                    break;
                case platform::kCGEventLeftMouseUp: button = ButtonKind::LeftClick; break;
                case platform::kCGEventRightMouseDown:
                    button = ButtonKind::RightClick;
                    pressed = true;
                    break;
                case platform::kCGEventRightMouseUp: button = ButtonKind::RightClick; break;
                default: {
                    // The unsigned cast lets one comparison reject both ends: -1 becomes 2^64 - 1
                    // and fails the test just as 5 does.
                    auto n = static_cast<std::uint64_t>(events.event_get_integer_field(event, platform::kCGMouseEventButtonNumber));
                    if (n >= 5) return std::nullopt;
                    // Relies on ButtonKind's values 0 to 4 following the system's button numbers;
                    // reordering that enum would silently remap buttons.
                    button = static_cast<ButtonKind>(n);
                    pressed = type == platform::kCGEventOtherMouseDown;
                }
            }
            std::optional<EventSourceDevice> source;
            if (auto found = source_of(events, event)) source = std::move(found->first);
            return hook_event::Button{std::move(source), button, pressed};
        }
        case platform::kCGEventMouseMoved:
        case platform::kCGEventLeftMouseDragged:
        case platform::kCGEventRightMouseDragged:
        case platform::kCGEventOtherMouseDragged:
            // Motion carries no source and is not checked for the injection marker, which spares
            // these frequent events the device lookup.
            return hook_event::Motion{static_cast<std::int32_t>(events.event_get_integer_field(event, platform::kCGMouseEventDeltaX)),
                                      static_cast<std::int32_t>(events.event_get_integer_field(event, platform::kCGMouseEventDeltaY))};
        case platform::kCGEventKeyDown:
        case platform::kCGEventKeyUp: {
            if (is_injected_event(events, event)) return std::nullopt;
            auto code = static_cast<std::uint64_t>(events.event_get_integer_field(event, platform::kCGKeyboardEventKeycode));
            // The key code must fit the 16-bit field below; a negative value has become huge
            // through the cast and is dropped too.
            if (code >= 65536) return std::nullopt;
            auto flags = events.event_get_flags(event);
            return hook_event::Key{static_cast<std::uint16_t>(code), type == platform::kCGEventKeyDown,
                                   (flags & platform::kCGEventFlagMaskShift) != 0,  (flags & platform::kCGEventFlagMaskControl) != 0,
                                   (flags & platform::kCGEventFlagMaskAlternate) != 0, (flags & platform::kCGEventFlagMaskCommand) != 0};
        }
        case platform::kCGEventTapDisabledByTimeout:
        case platform::kCGEventTapDisabledByUserInput:
            if (log::enabled(log::Level::Debug, kTranslateTarget)) {
                log::debug(kTranslateTarget,
                           fmt::format("CGEventTap disabled by OS (type={}); re-enabling, cancelling any hold",
                                       type == platform::kCGEventTapDisabledByTimeout ? "TapDisabledByTimeout"
                                                                                      : "TapDisabledByUserInput"));
            }
            // The handler hears about the disable so that it can cancel a hold whose release it
            // may never see. Re-enabling is left to the tap thread.
            return hook_event::TapDisabled{};
        default:
            return std::nullopt;
    }
}

}  // namespace

bool is_injected_event(platform::Events& events, platform::EventRef event) {
    // The marker travels in the event's source user data field, which the sender of a synthetic
    // event can set.
    return static_cast<std::uint64_t>(events.event_get_integer_field(event, platform::kCGEventSourceUserData)) ==
           INJECTED_EVENT_MARKER;
}

std::pair<EventSourceDevice, bool> lookup_event_source_device(std::uint64_t sender_id) {
    // Being thread_local, the cache needs no lock. It holds the answer for a sender, including an
    // empty one, so later events from that sender skip the registry walk inside the time-critical
    // callback.
    thread_local std::unordered_map<std::uint64_t, std::pair<EventSourceDevice, bool>> source_device_cache;
    if (auto it = source_device_cache.find(sender_id); it != source_device_cache.end()) return it->second;
    auto found = registry_lookup(sender_id);
    source_device_cache.emplace(sender_id, found);
    return found;
}

// Uses the calling thread's own cache, so a first call from another thread looks the sender up
// again.
std::optional<EventSourceDevice> event_source_device(platform::EventRef event) {
    auto events = platform::Installed<platform::Events>::get();
    if (!events) return std::nullopt;
    auto found = source_of(*events, event);
    if (!found) return std::nullopt;
    return std::move(found->first);
}

TapDecision handle_tap_event(TapCallbackContext& context, platform::EventTapProxy /*proxy*/, std::uint32_t event_type,
                             platform::EventRef event) noexcept {
    if (event_type == platform::kCGEventTapDisabledByTimeout || event_type == platform::kCGEventTapDisabledByUserInput) {
        // Raised before anything that could fail, so the request survives even if the handler
        // throws or is missing. The tap thread consumes it after its current run loop slice.
        context.reenable_requested->store(true, std::memory_order_release);
    }
    // stamp() is at least 1, so a non-zero cell means a callback is running, and its value says
    // since when. The release store pairs with the watchdog's acquire load.
    context.callback_entered_ms->store(context.lifecycle->stamp(), std::memory_order_release);
    // Declared outside the try block, so the stamp still covers the handler and the logging in the
    // catch block; a hang in either is seen by the watchdog.
    EntryGuard clear{*context.callback_entered_ms};
    try {
        auto events = context.events ? context.events : platform::Installed<platform::Events>::get();
        if (!events) return TapDecision::Pass;
        auto hook_event = classify(*events, event_type, event);
        if (!hook_event) return TapDecision::Pass;
        // Covers both a null handler and one that holds no callable.
        if (!context.handler || !*context.handler) return TapDecision::Pass;
        return (*context.handler)(std::move(*hook_event));
    } catch (...) {
        // Logging can throw as well, and an exception leaving this noexcept function would end the
        // process.
        try {
            log::error(kTarget, "OS mouse-hook callback panicked — passing event through to avoid wedging system input");
        } catch (...) {
        }
        return TapDecision::Pass;
    }
}

}  // namespace quilmet::hook
